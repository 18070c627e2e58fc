"""Run files that cannot be read or cannot be written: the window tells what
failed in one line and never keeps another run's plot on the canvas; a
read-only run is shown and its stored code runs."""
import contextlib
import os
import shutil
import stat
import subprocess

import numpy as np
import pytest
from PyQt5 import QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from Vesk.Utils import datafile as df

from viewer_support import make_run, select, weights
from viewer_support import lab, viewer  # noqa: F401  (fixtures)

PLOT = 'plt.plot(W["LOG_0"]["VOLS"]["y"], W["LOG_0"]["DATA_dim"]["w"][1])\n'
BLUE = np.array([0x1F, 0x77, 0xB4])  # matplotlib's first line colour


def blue_pixels(w):
    """Pixels of the canvas as last drawn that have the colour of a plotted line."""
    image = np.asarray(w.canvas.buffer_rgba())[:, :, :3].astype(int)
    return int((np.abs(image - BLUE).sum(axis=2) < 30).sum())


def shortcut(w, keys):
    (found,) = [s for s in w.findChildren(QtWidgets.QShortcut) if s.key().toString() == keys]
    return found


def damaged(fn, kind):
    data = open(fn, "rb").read()
    return {"empty": b"", "garbage": b"not a run file\n" * 40, "truncated": data[:len(data) // 2],
            "head only": data[:2048]}[kind]


@pytest.fixture
def shown_run(viewer, lab, capsys):
    """A window showing the plot of the run "good"."""
    make_run(lab / "good", attrs={"FREE_CODE": PLOT})
    w = viewer()
    select(w, "good")
    QTest.keyClick(w.log_list, Qt.Key_Return)
    assert len(w.plt.lines) == 1 and blue_pixels(w) > 0
    capsys.readouterr()
    return w


@pytest.mark.parametrize("kind", ["empty", "garbage", "truncated", "head only"])
def test_opening_a_run_file_that_cannot_be_read(shown_run, lab, capsys, kind):
    w = shown_run
    before = dict(w.console.globals())
    bad = make_run(lab / "bad")
    with open(bad, "wb") as f:
        f.write(damaged(lab / "good" / "DATA.hdf5", kind))
    w.fresh_log_list()
    assert weights(w)["bad"] == 1          # still listed as a run
    select(w, "bad")
    QTest.keyClick(w.log_list, Qt.Key_Return)
    out, err = capsys.readouterr()
    assert err == ""                       # no traceback
    lines = out.splitlines()
    assert lines[:2] == [str(int(Qt.Key_Return)), "load data"] and len(lines) == 3
    told = lines[2]
    assert told.startswith("-log_viewer- ") and bad in told and "Error" in told
    assert w.info.toPlainText() == told    # the same line in the window
    assert w.data_path == bad
    assert not w.plt.has_data() and blue_pixels(w) == 0   # the other run's plot is gone from the canvas
    assert all(w.console.globals()[k] is before[k] for k in ("W", "WK", "LG", "CN", "VN"))
    assert open(bad, "rb").read() == damaged(lab / "good" / "DATA.hdf5", kind)  # nothing written


def test_loading_still_raises_to_a_caller(shown_run, lab, capsys):
    w = shown_run
    fn = w.data_path
    with open(fn, "wb") as f:
        f.write(b"garbage")
    with pytest.raises(OSError):
        w.load_data()
    with pytest.raises(OSError):
        w.exec_console("never = 1")
    assert "never" not in w.console.globals() and not w.plt.has_data()
    assert capsys.readouterr().out.count("cannot be read") == 2


def test_running_the_editor_on_a_file_that_became_unreadable(shown_run, capsys):
    w = shown_run
    with open(w.data_path, "wb") as f:
        f.write(b"garbage")
    shortcut(w, "Ctrl+R").activated.emit()
    out, err = capsys.readouterr()
    assert err == "" and not w.plt.has_data() and blue_pixels(w) == 0
    lines = out.splitlines()
    assert lines[0] == "save code" and "could not be stored" in lines[1]
    assert lines[2] == "load data" and "cannot be read" in lines[3] and len(lines) == 4


def test_a_run_that_becomes_readable_again_opens(shown_run, lab):
    w = shown_run
    fn = make_run(lab / "later", attrs={"FREE_CODE": PLOT})
    good = open(fn, "rb").read()
    with open(fn, "wb") as f:
        f.write(good[:100])
    w.fresh_log_list()
    select(w, "later")
    QTest.keyClick(w.log_list, Qt.Key_Return)
    assert not w.plt.has_data()
    with open(fn, "wb") as f:
        f.write(good)
    QTest.keyClick(w.log_list, Qt.Key_Return)
    assert len(w.plt.lines) == 1 and w.info.toPlainText().startswith("CHANNEL NAMES: ")


@contextlib.contextmanager
def read_only(fn):
    """The run file and its directory made read-only. Where the process may write
    whatever the permissions say (root), the file is also made immutable; where
    neither stops a write, the test is skipped."""
    directory = os.path.dirname(fn)
    os.chmod(fn, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    os.chmod(directory, stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP)
    immutable = False

    def writable():
        try:
            with open(fn, "r+b"):
                return True
        except OSError:
            return False
    try:
        if writable() and shutil.which("chattr"):
            immutable = subprocess.run(["chattr", "+i", fn], capture_output=True).returncode == 0
        if writable():
            pytest.skip("nothing here stops this process from writing the file")
        yield
    finally:
        if immutable:
            subprocess.run(["chattr", "-i", fn], check=True)
        os.chmod(directory, stat.S_IRWXU)
        os.chmod(fn, stat.S_IRUSR | stat.S_IWUSR)


@pytest.fixture
def archived(lab):
    fn = make_run(lab / "archive", attrs={"FREE_CODE": PLOT})
    with read_only(fn):
        yield fn


def test_a_read_only_run_is_shown_with_its_stored_code(viewer, lab, archived, capsys):
    before = os.stat(archived)
    w = viewer()
    select(w, "archive")
    capsys.readouterr()
    QTest.keyClick(w.log_list, Qt.Key_Return)
    out, err = capsys.readouterr()
    assert err == ""
    lines = out.splitlines()
    assert lines[1:4] == ["load data", "load code", "save code"] and lines[5:] == ["load data"]
    assert lines[4].startswith("-log_viewer- the code could not be stored in ") and archived in lines[4]
    (line,) = w.plt.lines
    assert line.get_xdata().tolist() == [1.0, 2.0, 3.0] and line.get_ydata().tolist() == [103.0, 104.0, 105.0]
    assert blue_pixels(w) > 0 and w.editor.toPlainText() == PLOT
    assert w.info.toPlainText() == "CHANNEL NAMES: v , w\nVOLATILE NAMES: x , y\nLOGS: LOG_0\n"
    assert w.console.output.toPlainText().endswith("\nExecuted[0]\n")
    after = os.stat(archived)
    assert (after.st_mtime_ns, after.st_size) == (before.st_mtime_ns, before.st_size)


def test_storing_into_a_read_only_run(viewer, lab, archived, capsys):
    w = viewer()
    select(w, "archive")
    w.hit_action(w.log_list.currentItem())
    w.editor.setPlainText("edited = 1\n")
    capsys.readouterr()
    shortcut(w, "Ctrl+S").activated.emit()     # from the window: one line, no traceback
    out, err = capsys.readouterr()
    assert err == "" and out.splitlines()[0] == "save code" and len(out.splitlines()) == 2
    assert "could not be stored" in out.splitlines()[1]
    with pytest.raises(OSError):               # called by a script: the error itself
        w.save_code()
    assert df.get_attr(archived, "FREE_CODE", None) == PLOT
    w.exec_code()                              # the editor's code runs all the same
    assert w.console.globals()["edited"] == 1
