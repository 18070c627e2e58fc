import os
import subprocess
import sys

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets

from Vesk.DataView import log_viewer as lv
from Vesk.Utils import datafile as df

from viewer_support import WEIGHT_STYLES, style


def test_module_names():
    import matplotlib.backends.backend_qt5agg as qt5agg
    import matplotlib.figure
    import pathlib
    import pyqtgraph
    assert lv.cm is sys.modules["Vesk.Utils.common"] and lv.datafile is df
    assert (lv.QtWidgets, lv.QtGui, lv.QtCore) == (QtWidgets, QtGui, QtCore)
    assert lv.np is np and lv.os is os and lv.pathlib is pathlib and lv.Path is pathlib.Path
    assert lv.pyqtgraph is pyqtgraph and hasattr(pyqtgraph, "console")
    assert lv.FigureCanvas is qt5agg.FigureCanvas and lv.NavigationToolbar is qt5agg.NavigationToolbar2QT
    assert lv.Figure is matplotlib.figure.Figure
    assert (lv.theEnterKey, lv.leftKey, lv.rightKey) == (16777220, 16777234, 16777236)
    for cls, base in ((lv.dim1_widget, QtWidgets.QWidget), (lv.dim2_widget, QtWidgets.QWidget),
                      (lv.LogViewer, QtWidgets.QMainWindow)):
        assert cls.__module__ == "Vesk.DataView.log_viewer" and cls.__bases__ == (base,)


def test_example_app_names_come_lazily(qapp):
    from pyqtgraph.examples import ExampleApp
    assert lv.PythonHighlighter is ExampleApp.PythonHighlighter
    assert lv.unnestedDict is ExampleApp.unnestedDict
    for name in ("_private", "no_such_name"):
        with pytest.raises(AttributeError):
            getattr(lv, name)


@pytest.mark.parametrize("name,size,italic,bold", [
    ("FontVisible", 10, False, False), ("FontNormal", 12, False, False),
    ("FontValuable", 13, True, False), ("FontImportant", 14, True, True),
])
def test_fonts(name, size, italic, bold):
    f = getattr(lv, name)
    assert (f.family(), f.pointSize(), f.italic(), f.bold()) == ("Ubuntu", size, italic, bold)


def test_display_table_holds_the_module_fonts():
    assert list(lv.DispChoices) == [0, 1, 2]
    assert [entry[0] for entry in lv.DispChoices.values()] == [lv.FontImportant, lv.FontValuable, lv.FontNormal]
    assert lv.DispChoices[0][0] is lv.FontImportant
    assert [entry[1].name().upper() for entry in lv.DispChoices.values()] == ["#FF0000", "#002FAF", "#000000"]


@pytest.mark.parametrize("call,weight", [
    (lambda a: lv.weight_item(a), 2),
    (lambda a: lv.weight_item(a, 1), 1),
    (lambda a: lv.weight_item(a, 0), 0),
    (lambda a: lv.weight_item(a=a, w=1), 1),
    (lambda a: (lv.weight_item(a, 1), lv.weight_item(a, 0)), 0),   # not cumulative
    (lambda a: (lv.weight_item(a, 0), lv.weight_item(a, 1)), 1),
])
def test_weight_item_styles(qapp, call, weight):
    item = QtWidgets.QListWidgetItem("run")
    call(item)
    assert style(item) == WEIGHT_STYLES[weight]


@pytest.mark.parametrize("w,error", [(3, KeyError), (-1, KeyError), (True, TypeError), (1.0, TypeError),
                                     (None, TypeError)])
def test_weight_item_refuses(qapp, w, error):
    item = QtWidgets.QListWidgetItem("run")
    lv.weight_item(item, 1)
    with pytest.raises(error) as info:
        lv.weight_item(item, w)
    if error is TypeError:
        assert str(info.value) == "Argument 'w' has incorrect type (expected int, got {})".format(type(w).__name__)
    assert style(item) == WEIGHT_STYLES[1]


@pytest.mark.parametrize("args", [(), (1, 2, 3)])
def test_weight_item_argument_count(args):
    with pytest.raises(TypeError):
        lv.weight_item(*args)


def test_weight_item_reads_the_table_at_each_call(qapp, monkeypatch):
    big = QtGui.QFont("Ubuntu", 20)
    monkeypatch.setitem(lv.DispChoices, 0, [big, QtGui.QColor("#00FF00")])
    item = QtWidgets.QListWidgetItem("run")
    lv.weight_item(item, 0)
    assert item.font().pointSize() == 20 and item.foreground().color().name() == "#00ff00"


def test_create_new_item(qapp):
    item = lv.create_new_item(name="..")
    assert isinstance(item, QtWidgets.QListWidgetItem) and item.text() == ".." and item.listWidget() is None
    assert style(item) == WEIGHT_STYLES[2]
    assert lv.weight_item(item, 0) is None


@pytest.mark.parametrize("name", [None, b"x", __import__("pathlib").Path("x")])
def test_create_new_item_refuses_other_types(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        lv.create_new_item(name)


SCRIPT = r"""
import sys
path_before = list(sys.path)
from Vesk.DataView import log_viewer
from PyQt5 import QtWidgets
assert QtWidgets.QApplication.instance() is None
assert sys.path == path_before, sys.path
assert "utils" not in sys.modules and "exampleLoaderTemplate_generic" not in sys.modules
assert "pyqtgraph.examples.ExampleApp" not in sys.modules
sys.modules["utils"] = own = type(sys)("utils")
app = QtWidgets.QApplication([])
w = log_viewer.LogViewer("title")
assert w.highlighter.document() is w.editor.document()
assert sys.modules["utils"] is own and sys.path == path_before
assert "exampleLoaderTemplate_generic" not in sys.modules
assert QtWidgets.QApplication.instance() is app
w.show()
app.processEvents()
w.close()
app.processEvents()
print("done")
"""


@pytest.mark.parametrize("attempt", range(4))
def test_fresh_interpreter_opens_and_closes_a_window(tmp_path, attempt):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "done\n"


def test_highlighter_names_without_an_application_make_none(tmp_path):
    script = ("import sys\nfrom Vesk.DataView import log_viewer\nfrom PyQt5 import QtWidgets\n"
              "before = list(sys.path)\nlog_viewer.PythonHighlighter\n"
              "assert QtWidgets.QApplication.instance() is None and sys.path == before\nprint('ok')\n")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr


@pytest.mark.parametrize("version,backend", [("5.15.2", None), ("4.8.7", "backend_qt4agg"),
                                             ("10.0", "backend_qt4agg")])   # compared as texts
def test_backend_follows_the_qt_version_text(tmp_path, version, backend):
    script = ("from PyQt5 import QtCore\nQtCore.qVersion = lambda: {!r}\n"
              "try:\n    from Vesk.DataView import log_viewer\nexcept ModuleNotFoundError as e:\n"
              "    print(e.name)\nelse:\n    print(log_viewer.FigureCanvas.__module__)\n").format(version)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    expected = "matplotlib.backends." + backend if backend else "matplotlib.backends.backend_qtagg"
    assert proc.stdout == expected + "\n"
