"""The 50 ms tick: messages taken in order, applied to their data sets and
redrawn; bad messages reported in one line and dropped."""
import numpy as np
import pytest

from Vesk.Utils import liveplot as lp
from rtp_window import abc_win, win  # noqa: F401  (fixtures)


def test_empty_queue_changes_nothing(win, monkeypatch):
    drawn = []
    monkeypatch.setattr(win.w, "updatePlot", drawn.append)
    win.feed()
    assert drawn == []


class Foreign(lp.Points):
    pass


@pytest.mark.parametrize("messages, drawn", [
    # a CN draws inside its own selection refresh; the tick's one redraw follows
    ([lp.CN("P", ["a", "b"]), lp.Points([1, 2]), lp.Points([3, 4])], [True, True]),
    ([lp.CN("P", ["a", "b"]), lp.Points([1, 2]), lp.Angle(9), Foreign([5, 6]), lp.PRoll(), lp.Points([7, 8]),
      lp.Clear()], [True, False]),
    ([lp.Points([1, 2]), lp.CN("P", ["a", "b"])], [True, False]),
    ([lp.Clear(), lp.Points([]), lp.Angle(0)], [True]),
    ([lp.Angle(0), Foreign([1]), None], [False]),
])
def test_one_redraw_per_tick(win, monkeypatch, messages, drawn):
    got = []
    real = lp.RTP.updatePlot
    monkeypatch.setattr(win.w, "updatePlot", lambda f: (got.append(f), real(win.w, f)))
    win.feed(*messages)
    assert got == drawn
    assert win.w.fifo.empty()


def test_a_tick_draws_what_all_its_messages_left(win):
    win.feed(lp.CN("P", ["a", "b"]), lp.Points([1, 2]), lp.Points([3, 4]), lp.PRoll(), lp.Points([5, 6]),
             lp.Angle(1), Foreign([0, 0]), lp.Points([7, 8]), lp.Clear(), lp.Points([9, 10]))
    assert win.w.P.D[0] == [[9], [10]] and win.w.P.D[1] == [[], []]
    assert win.curve(0) == ([9], [10]) and all(win.curve(i) == ([], []) for i in range(1, 7))


def test_points_draw_the_current_pair(abc_win):
    assert abc_win.w.P.curr_xy == ("a", "b")
    assert abc_win.curve(0) == ([1.0, 2.0], [10.0, 20.0])
    abc_win.feed(lp.PRoll())
    assert abc_win.curve(0) == ([], []) and abc_win.curve(1) == ([1.0, 2.0], [10.0, 20.0])


def test_points_while_traces_shown(abc_win):
    abc_win.w.trace_click()
    abc_win.feed(lp.CN("T", ["t1", "t2"]), lp.Traces([[1, 2, 3], [4, 5]]), lp.Points([3.0, 30.0, 300.0]))
    assert abc_win.w.P.D[0][0] == [1.0, 2.0, 3.0]
    # traces of unequal length are cut to the shorter one
    assert abc_win.curve(0) == ([1, 2], [4, 5])


def test_cn_for_the_other_set_refills_from_the_shown_one(abc_win):
    abc_win.feed(lp.CN("T", ["u", "v", "w"]))
    assert abc_win.w.T.CN == ["u", "v", "w"]
    assert [abc_win.w.xcb.itemText(k) for k in range(abc_win.w.xcb.count())] == ["a", "b", "c"]
    assert abc_win.w.P.D[0][0] == [1.0, 2.0]


def test_cn_repeated_keeps_data_and_selection(abc_win):
    abc_win.w.ycbOnChanged("c")
    abc_win.feed(lp.CN("P", ["a", "b", "c"]), lp.CN("X", ["zz"]))
    assert abc_win.w.P.D[0][2] == [100.0, 200.0]
    assert (abc_win.w.xcb.currentText(), abc_win.w.ycb.currentText()) == ("a", "c")
    assert abc_win.curve(0) == ([1.0, 2.0], [100.0, 200.0])


def test_clear_keeps_names_and_settings(abc_win):
    abc_win.w.fxOnChanged("mag")
    abc_win.feed(lp.Clear())
    assert abc_win.w.P.CN == ["a", "b", "c"] and abc_win.w.xcb.count() == 3
    assert abc_win.w.P.getf()["fx"] == "mag"
    assert all(abc_win.curve(i) == ([], []) for i in range(7))
    abc_win.feed(lp.Points([-4.0, 5.0, 6.0]))
    assert abc_win.curve(0) == ([4.0], [5.0])


@pytest.mark.parametrize("bad, line", [
    (lp.Points([1.0, 2.0]), "RTP.update: Points message dropped: ValueError: 2 values for 3 channels"),
    (lp.Points(["x", 1, 2]), "RTP.update: Points message dropped: ValueError: value 0 is not a number: 'x'"),
    (lp.Points([None, 1, 2]), "RTP.update: Points message dropped: ValueError: value 0 is not a number: None"),
    (lp.Points([1, [2, 3], 4]), "RTP.update: Points message dropped: ValueError: value 1 is not a number: [2, 3]"),
    (lp.Points(5), "RTP.update: Points message dropped: TypeError: object of type 'int' has no len()"),
    (lp.Traces([[1]]), "RTP.update: Traces message dropped: ValueError: 1 traces for 0 channels"),
    (lp.CN("P", "abc"), "RTP.update: CN message dropped: ValueError: channel names must be a list, not str"),
    (lp.CN("P", ["a", 1]), "RTP.update: CN message dropped: ValueError: channel name 1 is not a text: 1"),
])
def test_bad_messages_are_reported_and_dropped(abc_win, capsys, bad, line):
    abc_win.feed(bad, lp.Points([3.0, 30.0, 300.0]))
    assert capsys.readouterr().out == line + "\n"
    assert abc_win.w.P.CN == ["a", "b", "c"]
    assert abc_win.w.P.D[0] == [[1.0, 2.0, 3.0], [10.0, 20.0, 30.0], [100.0, 200.0, 300.0]]
    assert abc_win.curve(0) == ([1.0, 2.0, 3.0], [10.0, 20.0, 30.0])


@pytest.mark.parametrize("bad", [[[1, 2], ["a", "b"]], [[1, 2], 3], [[1, 2], [[1], [2]]]])
def test_bad_traces_leave_the_history(win, capsys, bad):
    win.w.trace_click()
    win.feed(lp.CN("T", ["a", "b"]), lp.Traces([[1, 2], [3, 4]]), lp.Traces(bad), lp.Traces([[5], [np.int8(6)]]))
    assert "Traces message dropped: ValueError: trace 1 is not a one-dimensional sequence of numbers" in \
        capsys.readouterr().out
    assert [[list(e) for e in layer] for layer in win.w.T.D[:2]] == [[[5], [6]], [[1, 2], [3, 4]]]
    assert win.curve(1) == ([1, 2], [3, 4])


def test_empty_points_before_names(win, capsys):
    win.feed(lp.Points([]), lp.Points(()))
    assert capsys.readouterr().out == ""
    assert win.w.P.D == [[]] * 7
    win.feed(lp.Points([1.0]))
    assert capsys.readouterr().out == "RTP.update: Points message dropped: ValueError: 1 values for 0 channels\n"


def test_numpy_scalars_are_numbers(abc_win, capsys):
    abc_win.feed(lp.Points([np.float32(3), np.int64(30), np.complex128(300j)]))
    assert capsys.readouterr().out == ""
    assert abc_win.curve(0) == ([1.0, 2.0, 3.0], [10.0, 20.0, 30.0])


def test_internal_error_line_stays(abc_win, capsys):
    abc_win.w.mode = "?"
    abc_win.feed(lp.Points([3.0, 30.0, 300.0]), lp.Angle(0))
    out = capsys.readouterr().out.splitlines()
    # the message was taken and stored; only the tick's redraw failed
    assert out == ["========internal error========", "RTP.update: redraw failed: AssertionError: Internal Error"]
    assert abc_win.w.P.D[0][0] == [1.0, 2.0, 3.0] and abc_win.w.fifo.empty()
    with pytest.raises(AssertionError, match="Internal Error"):
        abc_win.w.updatePlot(False)
