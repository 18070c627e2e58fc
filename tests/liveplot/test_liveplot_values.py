"""Values the display forms cannot turn into finite-or-NaN floats are refused
with the tick's one-line report before anything of their message is stored;
the curve goes on with the next good message."""
import math

import numpy as np
import pytest

from Vesk.Utils import liveplot as lp
from rtp_window import abc_win, win  # noqa: F401  (fixtures)

GOOD = lp.Points([3.0, 30.0, 300.0])


class Opaque:
    def __repr__(self):
        return "<opaque>"


@pytest.mark.parametrize("value, why", [
    (2 ** 63, "is out of range: 9223372036854775808"),
    (2 ** 64, "is out of range: 18446744073709551616"),
    (-2 ** 63 - 1, "is out of range: -9223372036854775809"),
    (10 ** 400, "is out of range: " + str(10 ** 400)),
    (math.inf, "is not finite: inf"),
    (-math.inf, "is not finite: -inf"),
    (complex(1, math.inf), "is not finite: (1+infj)"),
    (np.float64(-np.inf), "is not finite: -inf"),
    (np.complex64(complex(np.inf, 0)), "is out of range: (inf+0j)"),
    (np.longdouble("1e400"), "is out of range: 1e+400"),
    (np.array(np.inf), "is out of range: array(inf)"),
    # the plot's range arithmetic overflows on values near the largest double
    (1.7e308, "is out of range: 1.7e+308"),
    (complex(0, -1e301), "is out of range: -1e+301j"),
    ("1.5", "is not a number: '1.5'"),
    (None, "is not a number: None"),
    (Opaque(), "is not a number: <opaque>"),
    (np.array([1.0]), "is not a number: array([1.])"),
    (np.datetime64("2020-01-01"), "is not a number: numpy.datetime64('2020-01-01')"),
])
def test_undrawable_values_are_refused_before_they_are_stored(abc_win, capsys, value, why):
    abc_win.feed(lp.Points([4.0, 40.0, 400.0]), lp.Points([5.0, 50.0, value]), GOOD)
    assert capsys.readouterr().out == "RTP.update: Points message dropped: ValueError: value 2 " + why + "\n"
    assert abc_win.w.P.D[0] == [[1.0, 2.0, 4.0, 3.0], [10.0, 20.0, 40.0, 30.0], [100.0, 200.0, 400.0, 300.0]]
    assert abc_win.curve(0) == ([1.0, 2.0, 4.0, 3.0], [10.0, 20.0, 40.0, 30.0])
    # the channel of the refused value draws too
    abc_win.w.ycbOnChanged("c")
    assert capsys.readouterr().out == ""
    assert abc_win.curve(0)[1] == [100.0, 200.0, 400.0, 300.0]


@pytest.mark.parametrize("value", [2 ** 63 - 1, -2 ** 63, True, math.nan, complex(math.nan, 1), np.uint64(2 ** 64 - 1),
                                   np.int64(-2 ** 63), np.float32(np.nan), np.longdouble(2.5), 1e300,
                                   complex(-1e300, 1e300), np.float32(3e38)])
def test_drawable_extremes_are_kept(abc_win, capsys, value):
    abc_win.w.ycbOnChanged("c")
    # every form of either axis takes the channel as it now is
    for form in lp.SNAP.forms_keys:
        abc_win.w.fyOnChanged(form)
        abc_win.feed(lp.Points([-1.0, 2 ** 62, value]), GOOD)
        out = capsys.readouterr().out
        assert "dropped" not in out and "failed" not in out
        x, y = abc_win.curve(0)
        assert len(x) == len(y) == len(abc_win.w.P.D[0][0])
        assert np.asarray(y).dtype.kind == "f"


@pytest.mark.parametrize("trace, why", [
    ([1.0, math.inf], "holds a value that is out of range or not finite"),
    (np.array([0, -np.inf], dtype=np.float32), "holds a value that is out of range or not finite"),
    (np.array([1j, complex(0, np.inf)]), "holds a value that is out of range or not finite"),
    (np.array([1, np.longdouble("1e400")], dtype=np.longdouble), "holds a value that is out of range or not finite"),
    ([0.0, -1e301], "holds a value that is out of range or not finite"),
    ([1, 2 ** 64], "is not a one-dimensional sequence of numbers"),
    ([1.0, None], "is not a one-dimensional sequence of numbers"),
])
def test_undrawable_traces_are_refused(win, capsys, trace, why):
    win.w.trace_click()
    win.feed(lp.CN("T", ["t", "u"]), lp.Traces([[1, 2], [3, 4]]), lp.Traces([[0, 1], trace]),
             lp.Traces([[5, 6], [np.nan, 8]]))
    assert capsys.readouterr().out == "RTP.update: Traces message dropped: ValueError: trace 1 " + why + "\n"
    assert [[list(e) for e in layer] for layer in win.w.T.D[1:3]] == [[[1, 2], [3, 4]], [[], []]]
    x, y = win.curve(0)
    assert x == [5, 6] and math.isnan(y[0]) and y[1] == 8


def test_big_unsigned_traces_are_kept(win, capsys):
    win.w.trace_click()
    win.feed(lp.CN("T", ["t", "u"]), lp.Traces([[1, 2], [2 ** 63, 2 ** 64 - 1]]))
    assert capsys.readouterr().out == ""
    assert win.curve(0) == ([1, 2], [2.0 ** 63, 2.0 ** 64])


def test_a_poisoned_history_cannot_form(abc_win, capsys):
    # once refused, the big integer never reaches a layer: later messages
    # are drawn, and none is reported as dropped
    abc_win.feed(lp.Points([2 ** 64, 1.0, 2.0]))
    capsys.readouterr()
    abc_win.feed(*[lp.Points([float(k), float(k), 0.0]) for k in range(3, 6)], lp.PRoll(), lp.Points([9.0, 9.0, 9.0]))
    assert capsys.readouterr().out == ""
    assert abc_win.curve(1) == ([1.0, 2.0, 3.0, 4.0, 5.0], [10.0, 20.0, 3.0, 4.0, 5.0])
    assert abc_win.curve(0) == ([9.0], [9.0])
