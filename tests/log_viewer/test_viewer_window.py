import os

import numpy as np
import pytest
from PyQt5 import QtWidgets

from Vesk.DataView import log_viewer as lv
from Vesk.Utils import datafile as df

from viewer_support import texts
from viewer_support import lab, viewer  # noqa: F401  (fixtures)


def grid_cell(layout, widget):
    return layout.getItemPosition(layout.indexOf(widget))


@pytest.mark.parametrize("args,kwargs,title", [((), {}, "Log Viewer"), (("mine",), {}, "mine"),
                                               ((), {"title_": "kw"}, "kw")])
def test_title_is_stored_not_shown(viewer, args, kwargs, title):
    w = viewer(*args, **kwargs)
    assert w.title == title and w.windowTitle() != title


@pytest.mark.parametrize("args,kwargs", [(("a", "b"), {}), ((), {"title": "x"})])
def test_constructor_argument_errors(qapp, lab, args, kwargs):
    with pytest.raises(TypeError):
        lv.LogViewer(*args, **kwargs)


def test_construction(viewer, lab):
    w = viewer()
    assert w.exec_id == 0 and w.data_path is None and w.log_path == lab and isinstance(w.log_path, lv.Path)
    assert w.centralWidget() is w._main_ and w._main_.layout() is w.layout
    g = w.layout
    assert grid_cell(g, w.canvas) == (1, 0, 1, 1)
    assert grid_cell(g, w.log_list) == (1, 1, 1, 1)
    assert grid_cell(g, w.tabBar) == (2, 0, 1, 2)
    assert [g.columnStretch(i) for i in range(2)] == [3, 1]
    assert [g.rowStretch(i) for i in range(3)] == [0, 3, 1]
    pages = [(w.tabBar.tabText(i), w.tabBar.widget(i)) for i in range(w.tabBar.count())]
    assert pages == [("info", w.info), ("1d-quick-plot", w.dim1plot), ("2d-quick-plot", w.dim2plot),
                     ("editor", w.editor), ("console", w.console)]
    assert w.tabBar.currentIndex() == 0
    for widget, font in ((w.tabBar, lv.FontNormal), (w.info, lv.FontNormal), (w.editor, lv.FontNormal),
                         (w.dim1plot, lv.FontVisible), (w.dim2plot, lv.FontVisible)):
        assert widget.font().pointSize() == font.pointSize()
    assert isinstance(w.info, QtWidgets.QPlainTextEdit) and not w.info.isReadOnly()
    assert isinstance(w.editor, QtWidgets.QTextEdit) and w.editor.tabStopWidth() == 20
    assert w.findChildren(lv.NavigationToolbar) == [w.bar] and w.toolBarArea(w.bar) is not None
    assert w.canvas.figure.axes == [w.plt]
    assert tuple(w.canvas.figure.get_size_inches()) == (5.0, 3.0)
    assert w.dim1plot.executer == w.exec_console_plain and w.dim2plot.executer is None


def test_console_namespace(viewer, lab, tmp_path):
    w = viewer()
    ns = w.console.globals()
    assert list(ns)[:6] == ["self", "canvas", "plt", "np", "pwd", "datafile"]
    assert set(ns) - {"__builtins__", "__console__"} == {"self", "canvas", "plt", "np", "pwd", "datafile"}
    assert ns["self"] is w and ns["canvas"] is w.canvas and ns["plt"] is w.plt and ns["np"] is np
    assert ns["pwd"] is os.getcwd and ns["datafile"] is df
    os.chdir(tmp_path)
    w.console.execSingle("here = pwd()")
    assert ns["here"] == str(tmp_path) and w.log_path == lab


def test_highlighter_is_held_and_colours_the_editor(viewer):
    w = viewer()
    assert isinstance(w.highlighter, lv.PythonHighlighter) and w.highlighter.document() is w.editor.document()
    w.editor.setPlainText("def f():\n    return 1\n")
    block = w.editor.document().firstBlock()
    assert block.layout().formats(), "nothing highlighted"


def shortcuts(w):
    return {sc.key().toString(): sc for sc in w.findChildren(QtWidgets.QShortcut)
            if sc.parent() in (w, w.editor)}


def test_shortcut_keys_and_parents(viewer):
    w = viewer()
    found = shortcuts(w)
    assert {k: sc.parent() for k, sc in found.items()} == {
        "Ctrl+R": w.editor, "Ctrl+T": w, "F5": w, "F4": w, "Ctrl+S": w.editor}
    assert w.exec_file_short_cut is found["Ctrl+T"] and w.exec_refresh is found["F4"]
    assert w.save_file_short_cut is found["Ctrl+S"]


@pytest.mark.parametrize("key,method", [("Ctrl+R", "exec_code"), ("F5", "fresh_log_list"),
                                        ("F4", "log_list_left_double_click"), ("Ctrl+S", "save_code")])
def test_shortcuts_reach_their_methods_at_call_time(viewer, monkeypatch, key, method):
    w = viewer()
    calls = []
    monkeypatch.setattr(w, method, lambda *args: calls.append(args), raising=False)
    shortcuts(w)[key].activated.emit()
    assert calls == [()]


def test_ctrl_t_focuses_the_editor(viewer, qtbot):
    w = viewer()
    w.show()
    qtbot.waitExposed(w)
    w.activateWindow()
    w.tabBar.setCurrentWidget(w.editor)
    w.exec_file_short_cut.activated.emit()
    qtbot.waitUntil(lambda: w.editor.hasFocus())


def test_errors_of_slots_are_printed_and_the_window_lives(viewer, capsys):
    w = viewer()
    shortcuts(w)["Ctrl+S"].activated.emit()       # no run open yet
    out, err = capsys.readouterr()
    assert out == "save code\n" and err.startswith("-log_viewer- save_code failed:\n") and "AssertionError" in err
    with pytest.raises(AssertionError):
        w.save_code()
    shortcuts(w)["F5"].activated.emit()
    assert texts(w.log_list) == [".."]
