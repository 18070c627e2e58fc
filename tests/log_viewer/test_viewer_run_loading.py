import os
import warnings

import h5py
import numpy as np
import pytest

from Vesk.Utils import datafile as df

from viewer_support import make_run, select
from viewer_support import lab, viewer, opened  # noqa: F401  (fixtures)

PLOT = 'plt.plot(W["LOG_0"]["VOLS"]["y"], W["LOG_0"]["DATA_dim"]["w"][1])\n'


def open_run(w, name):
    select(w, name)
    w.hit_action(w.log_list.currentItem())


def test_console_names_after_opening(opened):
    w, fn = opened
    ns = w.console.globals()
    W = ns["W"]
    assert list(W) == ["CHANNEL_NAMES", "VOL_NAMES", "LOG_0", "LOGS"] and ns["WK"] == list(W)
    assert ns["LG"] is W["LOGS"] and ns["CN"] is W["CHANNEL_NAMES"] and ns["VN"] is W["VOL_NAMES"]
    assert ns["LG"] == ["LOG_0"] and ns["CN"] == ["v", "w"] and ns["VN"] == ["x", "y"]
    assert w.dim1plot.W is W and w.dim1plot.fn == fn


@pytest.mark.parametrize("kwargs,info", [
    ({}, "CHANNEL NAMES: v , w\nVOLATILE NAMES: x , y\nLOGS: LOG_0\n"),
    ({"channels": ("only",), "logs": 2}, "CHANNEL NAMES: only\nVOLATILE NAMES: x , y\nLOGS: LOG_0 , LOG_1\n"),
    ({"logs": 0}, "CHANNEL NAMES: v , w\nVOLATILE NAMES: x , y\nLOGS: \n"),
])
def test_info_text(viewer, lab, kwargs, info):
    make_run(lab / "runA", **kwargs)
    w = viewer()
    open_run(w, "runA")
    assert w.info.toPlainText() == info


def test_a_run_group_left_without_sweep_values_is_skipped(viewer, lab, capsys):
    """A run start cut short left LOG_1 an empty group between two complete
    runs: the window shows the other runs, with one warning naming it
    (under the interpreter's own filter, which shows a warning from the
    same place once, though an opening reads the file twice)."""
    fn = make_run(lab / "runA", logs=3)
    with h5py.File(fn, "a") as f:
        del f["LOG_1"]
        f.create_group("LOG_1")
    w = viewer()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        open_run(w, "runA")
    assert [(x.category, str(x.message)) for x in caught] == [(
        RuntimeWarning, 'the run group "LOG_1" of the run file "%s" lacks its sweep values (VOLS): a run '
        'start that was cut short left it; it is skipped' % os.path.abspath(fn))]
    assert w.info.toPlainText() == "CHANNEL NAMES: v , w\nVOLATILE NAMES: x , y\nLOGS: LOG_0 , LOG_2\n"
    W = w.console.globals()["W"]
    assert W["LOG_2"]["DATA"]["w"].tolist() == [120.0 + i for i in range(6)]
    assert "cannot be read" not in capsys.readouterr().out


@pytest.mark.parametrize("attrs,shown", [
    ({}, ""),
    ({"FREE_CODE": "", "DIM1_CODE": "a = 1\n"}, "a = 1\n"),
    ({"FREE_CODE": "\n", "DIM1_CODE": "a = 1\n"}, "\n"),
    ({"DIM2_CODE": "b = 2\n"}, "b = 2\n"),
    ({"FREE_CODE": "c = 3", "DIM1_CODE": "a = 1\n", "DIM2_CODE": "b = 2\n"}, "c = 3"),
])
def test_stored_code_precedence(viewer, lab, attrs, shown):
    fn = make_run(lab / "runA", attrs=attrs)
    w = viewer()
    open_run(w, "runA")
    assert w.editor.toPlainText() == shown
    assert df.get_attr(fn, "FREE_CODE", None) == shown       # the opening stored what it showed


def test_opening_executes_the_stored_code_on_the_canvas(viewer, lab):
    make_run(lab / "runA", attrs={"FREE_CODE": PLOT})
    w = viewer()
    open_run(w, "runA")
    (line,) = w.plt.lines
    assert line.get_xdata().tolist() == [1.0, 2.0, 3.0]
    assert line.get_ydata().tolist() == [103.0, 104.0, 105.0]
    assert w.console.output.toPlainText().endswith("\nExecuted[0]\n") and w.exec_id == 1


def test_editor_code_is_saved_and_executed(opened, capsys):
    w, fn = opened
    w.editor.setPlainText(PLOT)
    w.exec_code()
    assert capsys.readouterr().out == "save code\nload data\n"
    assert df.get_attr(fn, "FREE_CODE", None) == PLOT and len(w.plt.lines) == 1
    assert w.exec_id == 2


def test_execution_counter_and_errors_of_the_code(opened):
    w, _ = opened
    w.plt.plot([1, 2])
    w.exec_console_plain("raise ValueError('bad plot')")
    assert len(w.plt.lines) == 0 and w.exec_id == 2
    w.exec_console_plain("z = 5")
    out = w.console.output.toPlainText()
    assert "bad plot" in out and out.endswith("\nExecuted[1]\n\nExecuted[2]\n")
    assert w.console.globals()["z"] == 5


@pytest.mark.parametrize("method,line", [("load_data", "load data"), ("load_code", "load code"),
                                         ("save_code", "save code"), ("exec_code", "save code")])
def test_no_run_open(viewer, capsys, method, line):
    w = viewer()
    with pytest.raises(AssertionError) as info:
        getattr(w, method)()
    assert str(info.value) == "" and capsys.readouterr().out == line + "\n" and w.exec_id == 0


@pytest.mark.parametrize("method", ["save_code", "exec_code"])
def test_code_is_never_stored_into_a_vanished_run_file(opened, method):
    w, fn = opened
    os.remove(fn)
    w.editor.setPlainText("executed = True")
    with pytest.raises(FileNotFoundError, match="DATA.hdf5"):
        getattr(w, method)()
    assert not os.path.exists(fn) and "executed" not in w.console.globals() and w.exec_id == 1


def test_failed_load_keeps_the_previous_names(opened):
    w, fn = opened
    before = dict(w.console.globals())
    os.remove(fn)
    with pytest.raises(Exception):
        w.load_data()
    assert all(w.console.globals()[k] is before[k] for k in ("W", "WK", "LG", "CN", "VN"))
    assert not os.path.exists(fn)


def test_exec_console_reloads_the_file(opened):
    w, fn = opened
    df.vol_write(fn, {"x": [7.0], "y": [8.0]}, "LOG_1")
    w.exec_console("n = len(LG)")
    assert w.console.globals()["n"] == 2 and "LOG_1" in w.info.toPlainText()


def test_a_run_with_names_outside_ascii_opens(viewer, lab, capsys):
    """The name lists keep ASCII only; the run still opens and its code runs
    on its datasets, found under their own names."""
    vols = {"température": [20.0, 21.0], "µx": [1.0, 2.0, 3.0]}
    code = 'plt.plot(W["LOG_0"]["VOLS"]["µx"], W["LOG_0"]["DATA_dim"]["µV"][1])\n'
    make_run(lab / "runA", vols=vols, channels=("v", "µV"), attrs={"FREE_CODE": code})
    w = viewer()
    open_run(w, "runA")
    out, err = capsys.readouterr()
    assert err == "" and "-log_viewer-" not in out
    assert w.info.toPlainText() == "CHANNEL NAMES: v , V\nVOLATILE NAMES: temprature , x\nLOGS: LOG_0\n"
    (line,) = w.plt.lines
    assert line.get_xdata().tolist() == [1.0, 2.0, 3.0]
    assert line.get_ydata().tolist() == [103.0, 104.0, 105.0]
