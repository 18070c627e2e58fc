"""Keyboard actions and rotation keys, and the edge that keeps Qt from seeing
an error raised in a slot, a key handler or a timer tick."""
import os
import re
import subprocess
import sys
import textwrap

import pytest
from PyQt5 import QtCore
from PyQt5.QtTest import QTest

from Vesk.Utils import liveplot as lp
from rtp_window import abc_win, win  # noqa: F401  (fixtures)

K = QtCore.Qt


def test_key_table():
    assert {k: f.__name__ for k, f in lp.RTP.actions.items()} == {
        87: "move_y_down", 16777235: "move_y_down", 83: "move_y_up", 16777237: "move_y_up",
        65: "move_x_down", 16777234: "move_x_down", 68: "move_x_up", 16777236: "move_x_up",
        80: "point_click", 84: "trace_click", 82: "move_fx", 86: "move_fy",
        81: "rxminus", 90: "ryminus", 69: "rxplus", 67: "ryplus"}
    assert lp.RTP.actions[80] is lp.RTP.point_click


def state(w):
    W = w.snp()
    return (w.mode, W.curr_xy, w.fx.currentText(), w.fy.currentText(), w.angX.value(), w.angY.value())


@pytest.mark.parametrize("keys, pair", [
    ([K.Key_D], ("b", "b")),
    ([K.Key_Right, K.Key_D], ("c", "b")),
    ([K.Key_D, K.Key_D, K.Key_D], ("a", "b")),
    ([K.Key_A], ("c", "b")),
    ([K.Key_Left, K.Key_Left], ("b", "b")),
    ([K.Key_W], ("a", "a")),
    ([K.Key_Up, K.Key_Up], ("a", "c")),
    ([K.Key_S], ("a", "c")),
    ([K.Key_Down, K.Key_S, K.Key_S], ("a", "b")),
    ([K.Key_X, K.Key_Escape, K.Key_Return], ("a", "b")),
])
def test_channel_keys(abc_win, keys, pair):
    for key in keys:
        QTest.keyClick(abc_win.w, key)
    assert abc_win.w.P.curr_xy == pair
    assert (abc_win.w.xcb.currentText(), abc_win.w.ycb.currentText()) == pair


@pytest.mark.parametrize("modifier", [K.NoModifier, K.ShiftModifier, K.ControlModifier, K.AltModifier])
def test_modifiers_make_no_difference(abc_win, modifier):
    QTest.keyClick(abc_win.w, K.Key_D, modifier)
    assert abc_win.w.P.curr_xy == ("b", "b")


@pytest.mark.parametrize("keys, expected", [
    ([K.Key_R], ("P", ("a", "b"), "imag", "mag", 0, 0)),
    ([K.Key_R] * 5, ("P", ("a", "b"), "real", "mag", 0, 0)),
    ([K.Key_R] * 4, ("P", ("a", "b"), "phase", "mag", 0, 0)),
    ([K.Key_V, K.Key_V], ("P", ("a", "b"), "real", "real", 0, 0)),
    ([K.Key_Q], ("P", ("a", "b"), "real", "mag", 3500, 0)),
    ([K.Key_E, K.Key_E], ("P", ("a", "b"), "real", "mag", 200, 0)),
    ([K.Key_Z], ("P", ("a", "b"), "real", "mag", 0, 3500)),
    ([K.Key_C, K.Key_Z, K.Key_Z], ("P", ("a", "b"), "real", "mag", 0, 3500)),
    ([K.Key_T], ("T", ("t", "t"), "real", "mag", 0, 0)),
    ([K.Key_T, K.Key_E, K.Key_P], ("P", ("a", "b"), "real", "mag", 0, 0)),
    ([K.Key_Q, K.Key_T, K.Key_D, K.Key_P], ("P", ("a", "b"), "real", "mag", 3500, 0)),
])
def test_form_angle_and_set_keys(abc_win, keys, expected):
    abc_win.feed(lp.CN("T", ["t"]))
    for key in keys:
        QTest.keyClick(abc_win.w, key)
    assert state(abc_win.w) == expected


def test_form_keys_print_for_x_only(abc_win, capsys):
    for key in (K.Key_R, K.Key_V, K.Key_V, K.Key_R):
        QTest.keyClick(abc_win.w, key)
    assert capsys.readouterr().out == "12\n12\n"


@pytest.mark.parametrize("start, key, end", [
    (0, "rxplus", 100), (0, "rxminus", 3500), (3500, "rxplus", 0), (3550, "rxplus", 50),
    (3550, "rxminus", 3450), (3600, "rxplus", 100), (50, "rxminus", 3550),
])
def test_angle_keys_wrap(abc_win, start, key, end):
    abc_win.w.angX.setValue(start)
    getattr(abc_win.w, key)()
    assert abc_win.w.angX.value() == end
    assert abc_win.w.P.getf()["rx"] == 2 * lp.np.pi * end / 3600


def test_stepping_without_names_does_nothing(win, monkeypatch):
    drawn = []
    monkeypatch.setattr(win.w, "updatePlot", drawn.append)
    for key in (K.Key_W, K.Key_A, K.Key_S, K.Key_D, K.Key_Up, K.Key_Left):
        QTest.keyClick(win.w, key)
    assert drawn == [] and win.w.P.curr_xy == (None, None)


def test_stepping_starts_from_the_first_occurrence(win):
    win.feed(lp.CN("P", ["a", "b", "a", "c"]))
    win.w.move_x(2)
    assert win.w.P.curr_xy == ("a", "b")
    win.w.move_x(-5)
    assert win.w.P.curr_xy == ("c", "b")


def test_angle_before_names_stays_with_the_empty_pair(win):
    win.w.rxplus()
    assert win.w.P.xyfm[(None, None)]["rx"] == 2 * lp.np.pi * 100 / 3600
    win.feed(lp.CN("P", ["a"]))
    assert win.w.angX.value() == 0


@pytest.mark.parametrize("call", [lambda w: w.move_x_up(), lambda w: w.XangOnChanged(5),
                                  lambda w: w.xcbOnChanged("b"), lambda w: w.move_fy()])
def test_direct_calls_raise(abc_win, call):
    abc_win.w.mode = "broken"
    with pytest.raises(AttributeError):
        call(abc_win.w)


def test_errors_never_reach_qt():
    # Python's own excepthook: an error that reached Qt would abort the process
    code = """
        import sys
        from PyQt5 import QtCore
        from PyQt5.QtTest import QTest
        from Vesk.Utils import liveplot as lp
        sys.excepthook = sys.__excepthook__

        class Fifo:
            calls = 0
            def get(self):
                return lp.CN("P", ["a", "b"])
            def empty(self):
                self.calls += 1
                if self.calls == 1:
                    return False
                if self.calls == 2:
                    w.mode = "broken"
                    QTest.keyClick(w, QtCore.Qt.Key_D)     # key handler
                    w.angX.setValue(300)                   # slider slot
                    w.xcb.activated[str].emit("b")         # combo slot
                    w.T = None
                    w.trace_click()                        # both radio buttons' slot
                    return True
                if self.calls == 4:
                    w.close()                              # ends the event loop
                raise OSError("queue gone")                # timer tick

        w = lp.RTP()
        print("returned", w.run(Fifo()))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "returned None"
    # key handler, slider, combo box, both radio buttons: no data set shown
    errors = [line for line in lines if re.match(r"[A-Za-z]+Error: ", line)]
    assert [e.split(":")[0] for e in errors] == ["AttributeError"] * 5
    # the tick's own reports: its redraw, then the failing queue once for two ticks
    reports = [line for line in lines if line.startswith("RTP.update: ")]
    assert reports == ["RTP.update: redraw failed: AssertionError: Internal Error",
                       "RTP.update: queue failed: OSError: queue gone"]
