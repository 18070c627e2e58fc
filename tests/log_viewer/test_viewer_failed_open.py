"""A run that fails to open never receives the editor's code: the window
empties the editor and tells why in one line, Ctrl+S and Ctrl+R then say that
no run is open, and a reload of the run the editor shows keeps its code."""
import h5py
import pytest
from PyQt5 import QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from Vesk.Utils import datafile as df

from viewer_support import make_run, select
from viewer_support import lab, viewer  # noqa: F401  (fixtures)

CODE_A = 'plt.plot(W["LOG_0"]["VOLS"]["y"], W["LOG_0"]["DATA_dim"]["w"][1]); ran = "A"\n'
CODE_B = 'ran = "B"\n'


def shortcut(w, keys):
    (found,) = [s for s in w.findChildren(QtWidgets.QShortcut) if s.key().toString() == keys]
    return found


def no_vols_dataset(fn):
    with h5py.File(fn, "a") as f:
        del f["LOG_0/VOLS/y"]               # valid HDF5, its own code, a dataset missing


def no_name_list(fn):
    with h5py.File(fn, "a") as f:
        del f["CHANNEL_NAMES"]


def not_hdf5(fn):
    with open(fn, "wb") as f:
        f.write(b"not a run file\n" * 100)


def code_of_no_text(fn):
    df.set_attr(fn, "FREE_CODE", 42)            # readable run, code the editor cannot show


def tab_code_of_no_text(fn):
    df.set_attr(fn, "FREE_CODE", "")
    df.set_attr(fn, "DIM1_CODE", 7)             # the 1-D tab cannot show it


FAULTS = [no_vols_dataset, no_name_list, not_hdf5, code_of_no_text, tab_code_of_no_text]


@pytest.fixture
def runs(lab):
    """Run "A", whose code plots, and run "B", holding its own code, spoilt by the test."""
    a = make_run(lab / "A", attrs={"FREE_CODE": CODE_A})
    b = make_run(lab / "B", attrs={"FREE_CODE": CODE_B, "DIM1_CODE": CODE_B})
    return a, b


def open_entry(w, name):
    select(w, name)
    QTest.keyClick(w.log_list, Qt.Key_Return)


def check_nothing_open(w, a, b, b_bytes, capsys):
    """Ctrl+S and Ctrl+R, from the window and from a script, store and run
    nothing; each says in one line that no run is open."""
    w.editor.setPlainText("typed = 1\n")
    runs_before = w.exec_id
    for keys in ("Ctrl+S", "Ctrl+R"):
        shortcut(w, keys).activated.emit()
        out, err = capsys.readouterr()
        assert err == "" and out.splitlines()[0] == "save code" and len(out.splitlines()) == 2
        assert out.splitlines()[1].startswith("-log_viewer- no run is open") and b in out
    for method in ("save_code", "exec_code"):
        with pytest.raises(AssertionError):
            getattr(w, method)()
    assert w.exec_id == runs_before and "typed" not in w.console.globals()
    assert open(b, "rb").read() == b_bytes          # nothing written into the failed file
    assert df.get_attr(a, "FREE_CODE", None) == CODE_A


@pytest.mark.parametrize("spoil", FAULTS)
def test_failed_open_after_a_shown_run(viewer, runs, capsys, spoil):
    a, b = runs
    w = viewer()
    open_entry(w, "A")
    assert w.editor.toPlainText() == CODE_A and w.console.globals()["ran"] == "A"
    spoil(b)
    b_bytes = open(b, "rb").read()
    capsys.readouterr()
    open_entry(w, "B")
    out, err = capsys.readouterr()
    told = [line for line in out.splitlines() if line.startswith("-log_viewer- ")]
    assert err == "" and len(told) == 1 and b in told[0]    # one line, no traceback
    assert w.editor.toPlainText() == ""                        # A's code is not shown for B
    assert w.console.globals()["ran"] == "A"                   # nothing of B ran
    check_nothing_open(w, a, b, b_bytes, capsys)
    tab = w.dim1plot                         # the 1-D tab stores only into the run whose code it shows
    assert tab.code.toPlainText() == df.get_attr(tab.fn, "DIM1_CODE", "")
    assert tab.fn == a or spoil is code_of_no_text             # (that run's data and tab code were read)
    open_entry(w, "A")                                         # A opens again as before
    assert w.editor.toPlainText() == CODE_A and len(w.plt.lines) == 1
    w.editor.setPlainText(CODE_A + "again = 1\n")
    shortcut(w, "Ctrl+S").activated.emit()
    assert df.get_attr(a, "FREE_CODE", None) == CODE_A + "again = 1\n"
    assert open(b, "rb").read() == b_bytes


@pytest.mark.parametrize("spoil", [no_vols_dataset, not_hdf5, code_of_no_text])
def test_failed_first_open(viewer, runs, capsys, spoil):
    a, b = runs
    spoil(b)
    b_bytes = open(b, "rb").read()
    w = viewer()
    w.editor.setPlainText("draft = 1\n")
    open_entry(w, "B")
    capsys.readouterr()
    assert w.editor.toPlainText() == "" and w.exec_id == 0
    check_nothing_open(w, a, b, b_bytes, capsys)


def test_failed_open_from_a_script(viewer, runs, capsys):
    a, b = runs
    w = viewer()
    open_entry(w, "A")
    no_vols_dataset(b)
    b_bytes = open(b, "rb").read()
    w.data_path = b
    with pytest.raises(KeyError):
        w.load_data()
    assert w.editor.toPlainText() == ""
    capsys.readouterr()
    check_nothing_open(w, a, b, b_bytes, capsys)


def test_a_spoilt_run_that_is_mended_opens(viewer, runs, capsys):
    a, b = runs
    w = viewer()
    good = open(b, "rb").read()
    not_hdf5(b)
    open_entry(w, "B")
    with open(b, "wb") as f:
        f.write(good)
    open_entry(w, "B")
    assert w.editor.toPlainText() == CODE_B and w.console.globals()["ran"] == "B"
    w.editor.setPlainText("ran = 'B2'\n")
    shortcut(w, "Ctrl+R").activated.emit()
    assert df.get_attr(b, "FREE_CODE", None) == "ran = 'B2'\n" and w.console.globals()["ran"] == "B2"


def test_reloading_the_shown_run_keeps_its_code(viewer, runs, capsys):
    """The run the editor shows became unreadable: its code stays in the
    editor and is stored into that run's own file once it can be written."""
    a, b = runs
    w = viewer()
    open_entry(w, "A")
    good = open(a, "rb").read()
    w.editor.setPlainText(CODE_A + "edited = 1\n")
    not_hdf5(a)
    with pytest.raises(OSError):
        w.load_data()
    with pytest.raises(OSError):
        w.load_code()
    assert w.editor.toPlainText() == CODE_A + "edited = 1\n"
    with open(a, "wb") as f:
        f.write(good)
    w.save_code()
    assert df.get_attr(a, "FREE_CODE", None) == CODE_A + "edited = 1\n"
    assert df.get_attr(b, "FREE_CODE", None) == CODE_B
