"""Choosing the shown data set, channel pair, display forms and angles."""
import numpy as np
import pytest

from Vesk.Utils import liveplot as lp
from rtp_window import abc_win, win  # noqa: F401  (fixtures)


def items(box):
    return [box.itemText(k) for k in range(box.count())]


def shown(w):
    return (w.xcb.currentText(), w.ycb.currentText(), w.fx.currentText(), w.fy.currentText(),
            w.angX.value(), w.angY.value())


def test_switching_to_an_empty_data_set(abc_win):
    w = abc_win.w
    w.trace_click()
    assert items(w.xcb) == [] and items(w.ycb) == []
    assert w.T.curr_xy == (None, None) and (None, None) in w.T.xyfm
    assert shown(w)[2:] == ("real", "mag", 0, 0)
    assert all(abc_win.curve(i) == ([], []) for i in range(7))
    w.point_click()
    assert shown(w) == ("a", "b", "real", "mag", 0, 0)
    assert abc_win.curve(0) == ([1.0, 2.0], [10.0, 20.0])


def test_one_channel_pairs_with_itself(win):
    win.feed(lp.CN("P", ["solo"]), lp.Points([3.0]))
    assert win.w.P.curr_xy == ("solo", "solo") and shown(win.w)[:2] == ("solo", "solo")
    assert win.curve(0) == ([3.0], [3.0])


def test_new_names_keep_a_present_y(abc_win):
    abc_win.w.ycbOnChanged("c")
    abc_win.feed(lp.CN("P", ["q", "c"]))
    assert abc_win.w.P.curr_xy == ("q", "c") and shown(abc_win.w)[:2] == ("q", "c")


def test_pairs_keep_their_own_settings(abc_win, capsys):
    w = abc_win.w
    w.fxOnChanged("phase")
    w.XangOnChanged(450)
    assert capsys.readouterr().out == "12\n"
    w.xcbOnChanged("c")
    assert w.P.curr_xy == ("c", "b") and shown(w)[2:] == ("real", "mag", 0, 0)
    w.fyOnChanged("imag")
    assert capsys.readouterr().out == ""
    w.xcbOnChanged("a")
    assert shown(w)[2:] == ("phase", "mag", 450, 0)
    assert w.P.getf() == {"fx": "phase", "fy": "mag", "rx": 2 * np.pi * 450 / 3600, "ry": 0}
    np.testing.assert_allclose(abc_win.curve(0)[0], [0, 0])


def test_program_changes_call_no_combo_slot(abc_win, monkeypatch):
    called = []
    for name in ("xcbOnChanged", "ycbOnChanged", "fxOnChanged", "fyOnChanged"):
        monkeypatch.setattr(abc_win.w, name, lambda *a, n=name: called.append(n))
    abc_win.w.P.setfx("rot")
    abc_win.w.P.setfy("imag")
    abc_win.w.trace_click()
    abc_win.w.point_click()
    abc_win.w.move_x_up()
    abc_win.feed(lp.CN("P", ["c", "b"]))
    assert called == []
    assert shown(abc_win.w)[:4] == ("b", "b", "real", "mag")


def test_user_choice_reaches_the_slots(abc_win):
    abc_win.w.xcb.activated[str].emit("c")
    abc_win.w.fy.activated[str].emit("real")
    assert abc_win.w.P.curr_xy == ("c", "b") and abc_win.w.P.getf()["fy"] == "real"
    assert abc_win.curve(0) == ([100.0, 200.0], [10.0, 20.0])


# 11, 15, 22, 500 and 1799 come back one lower when the position is truncated
@pytest.mark.parametrize("position", [1, 11, 15, 22, 500, 1799, 1800, 3599, 3600])
def test_slider_positions_survive_the_round_trip(abc_win, monkeypatch, position):
    w = abc_win.w
    slots = []
    real = lp.RTP.XangOnChanged
    monkeypatch.setattr(w, "XangOnChanged", lambda v: (slots.append(v), real(w, v)))
    w.angX.setValue(position)
    assert slots == [position]
    assert w.P.getf()["rx"] == 2 * np.pi * position / 3600
    assert w.angX.value() == position
    w.xcbOnChanged("c")
    assert w.angX.value() == 0 and slots == [position, 0]
    w.xcbOnChanged("a")
    assert w.angX.value() == position and slots == [position, 0, position]


def test_angles_turn_only_rot_forms(abc_win):
    w = abc_win.w
    before = abc_win.curve(0)
    w.angX.setValue(900)
    assert abc_win.curve(0) == before
    w.fxOnChanged("rot")
    np.testing.assert_allclose(abc_win.curve(0)[0], [0, 0], atol=1e-12)
    w.angX.setValue(1800)
    np.testing.assert_allclose(abc_win.curve(0)[0], [-1, -2])
