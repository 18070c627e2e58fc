"""What a refresh tick hands to the curves: between two rolls only the
newest generation, after anything else every generation once; and curves
of one point or without finite points paint without errors."""
import numpy as np
import pytest

from multiview_support import Fifo, quiet_window

from Vesk.Utils.multigrapher import grapher
from Vesk.Utils.multigrapher import multiview as mv

NAN = float("nan")


@pytest.fixture
def win(qapp):
    w = quiet_window(mv)
    w.init_boxes(Fifo())
    return w


def tick(w, *items):
    w.q.fifo.items.extend(items)
    w.update()


def drawn(pw, gen):
    curve = pw.plots[gen]
    return tuple([] if d is None else list(d) for d in (curve.xData, curve.yData))


def watch(w):
    """Records (plot index, generation) of every setData from now on."""
    calls = []
    for k, pw in enumerate(w.pws):
        for g, curve in pw.plots.items():
            real = curve.setData

            def spy(*args, k=k, g=g, real=real, **kwargs):
                calls.append((k, g))
                return real(*args, **kwargs)

            curve.setData = spy
    return calls


def every_generation(nplots):
    return sorted((k, g) for k in range(nplots) for g in range(6))


def points_window(win):
    items = [("PN", ["f", "a", "b"]), ("PXY", "(f,a;b)")]
    for sweep in range(3):
        items += [("PD", (k, sweep + k, -k)) for k in range(4)] + [("ROLL", None)]
    tick(win, *items, ("PD", (0, 9, 9)))
    return win


def test_between_rolls_only_the_newest_generation_is_set(win):
    points_window(win)
    calls = watch(win)
    tick(win, ("PD", (1, 8, 8)), ("PD", (2, 7, 7)))
    assert sorted(calls) == [(0, 0), (1, 0)]
    assert drawn(win.pws[0], 0) == ([0, 1, 2], [9, 8, 7])
    assert drawn(win.pws[0], 1) == ([0, 1, 2, 3], [2, 3, 4, 5])
    calls.clear()
    win.update()
    assert calls == []


def roll(w):
    w.q.fifo.put(("ROLL", None))


def clear(w):
    w.ab.CR.click()


def new_form(w):
    w.ab.ps.fy.setCurrentIndex(2)
    w.ab.generateXYFM()


def log_switch(w):
    w.ab.ps.lx.setChecked(True)


def names_again(w):
    w.q.fifo.put(("PN", ["f", "a", "b"]))


@pytest.mark.parametrize("change", [roll, clear, new_form, log_switch, names_again])
def test_anything_but_new_points_redraws_every_generation_once(win, change):
    points_window(win)
    calls = watch(win)
    change(win)
    win.update()
    assert sorted(calls) == every_generation(2)
    calls.clear()
    tick(win, ("PD", (5, 5, 5)))
    assert sorted(calls) == [(0, 0), (1, 0)]


def test_a_mode_switch_redraws_every_generation_from_the_other_box(win):
    points_window(win)
    tick(win, ("TN", ["f", "a", "b"]), ("TXY", "(f,a;b)"), ("TD", [[1], [2], [3]]))
    calls = watch(win)
    win.ab.tb.setChecked(True)
    win.update()
    assert sorted(calls) == every_generation(2)
    assert drawn(win.pws[1], 0) == ([1], [3]) and drawn(win.pws[1], 1) == ([], [])
    calls.clear()
    win.ab.pb.setChecked(True)
    win.update()
    assert sorted(calls) == every_generation(2)
    assert drawn(win.pws[1], 0) == ([0], [9])
    calls.clear()
    tick(win, ("PD", (5, 5, 5)))
    assert sorted(calls) == [(0, 0), (1, 0)]


def test_a_rebuild_draws_the_new_plots_in_full(win):
    points_window(win)
    tick(win, ("PXY", "(f,a;b;f)"))
    assert len(win.pws) == 3
    assert drawn(win.pws[2], 1) == ([0, 1, 2, 3], [0, 1, 2, 3])
    assert drawn(win.pws[0], 0) == ([0], [9])


def test_a_roll_shows_at_the_next_tick(win):
    points_window(win)
    newest = drawn(win.pws[0], 0)
    tick(win, ("ROLL", None))
    assert drawn(win.pws[0], 0) == ([], []) and drawn(win.pws[0], 1) == newest
    assert drawn(win.pws[0], 2) == ([0, 1, 2, 3], [2, 3, 4, 5])


def test_every_shot_redraws_every_generation(win):
    win.ab.tb.setChecked(True)
    tick(win, ("TN", ["x", "y"]), ("TXY", "(x,y)"), ("TD", [[1, 2], [3, 4]]))
    calls = watch(win)
    tick(win, ("TD", [[5], [6]]))
    assert sorted(calls) == every_generation(1)
    assert drawn(win.pws[0], 0) == ([5], [6]) and drawn(win.pws[0], 1) == ([1, 2], [3, 4])


def test_plots_rebuilt_later_take_the_bar_log_switches(win):
    tick(win, ("PN", ["f", "a", "b"]), ("PXY", "(f,a)"))
    win.ab.ps.ly.setChecked(True)
    win.update()  # the bar's switches were applied and the flag lowered
    assert win.ab.xyfm_dirty is False
    tick(win, ("PXY", "(f,a;b)"))
    assert len(win.pws) == 2
    assert all(pw.plotItem.ctrl.logYCheck.isChecked() for pw in win.pws)
    assert not any(pw.plotItem.ctrl.logXCheck.isChecked() for pw in win.pws)


def test_integers_beyond_64_bits_are_drawn(win):
    tick(win, ("PN", ["f", "a"]), ("PXY", "(f,a)"), ("PD", (1, 2 ** 70)), ("PD", (2, -(2 ** 90))))
    assert drawn(win.pws[0], 0) == ([1.0, 2.0], [2.0 ** 70, 2.0 ** 90])  # "mag"


# --------------------------------------------------------------- painting

def pixels(img, rgb):
    arr = img.convertToFormat(img.Format_RGB32)
    ptr = arr.constBits()
    ptr.setsize(arr.byteCount())
    px = np.frombuffer(ptr, np.uint8).reshape(arr.height(), arr.bytesPerLine() // 4, 4)[:, :arr.width(), :3]
    return int(np.all(px == np.array(rgb[::-1], np.uint8), axis=2).sum())


def paint_errors(capfd, recwarn):
    """What pyqtgraph reported of failed paints: it turns them into warnings
    that begin with "Ignored exception"."""
    captured = capfd.readouterr()
    found = [str(w.message) for w in recwarn if "Ignored exception" in str(w.message)]
    return found + [text for text in (captured.out, captured.err) if "Ignored exception" in text]


ONE_POINT = [("PD", (1.0, 2.0))]
NO_FINITE = [("PD", (NAN, NAN)), ("PD", (NAN, NAN)), ("PD", (1.0, NAN))]
ROLLED_ONE_POINT = [("PD", (1.0, 2.0)), ("ROLL", None), ("ROLL", None), ("PD", (2.0, 3.0))]
NOT_POSITIVE = [("PD", (1.0, 0.0)), ("PD", (2.0, -1.0))]  # no finite point on a log axis


@pytest.mark.parametrize("widths", [[3, 2, 2, 2, 1, 1], [1, 4, 7, 2, 5, 9]])
@pytest.mark.parametrize("view", ["following", "fixed"])
@pytest.mark.parametrize("items,log", [
    ([], False), (ONE_POINT, False), (NO_FINITE, False), (ROLLED_ONE_POINT, False), (NOT_POSITIVE, True),
    (ONE_POINT, True),
], ids=["empty", "one point", "no finite point", "one point in older generations", "log of non-positive",
        "one point, log"])
def test_curves_paint_without_errors(qapp, capfd, recwarn, monkeypatch, widths, view, items, log):
    monkeypatch.setattr(grapher, "widths", widths)
    w = quiet_window(mv)
    w.init_boxes(Fifo())
    w.ab.ps.ly.setChecked(log)
    tick(w, ("PN", ["x", "y"]), ("PXY", "(x,y)"))
    if view == "following":  # as after the bar's "AR"
        w.all_enable_auto_range()
    tick(w, *items)
    w.resize(600, 500)
    qapp.processEvents()
    picture = w.pws[0].grab().toImage()
    assert not paint_errors(capfd, recwarn)
    if view == "following" and items in (ONE_POINT, ROLLED_ONE_POINT):
        assert pixels(picture, w.clr[0]) > 0  # the point's symbol


def test_a_curve_of_one_point_becomes_a_line_again(win, qapp, capfd, recwarn):
    tick(win, ("PN", ["x", "y"]), ("PXY", "(x,y)"), ("PD", (1.0, 1.0)))
    win.pws[0].grab()
    tick(win, *[("PD", (float(k), 1.0)) for k in range(2, 40)])
    win.resize(600, 500)
    qapp.processEvents()
    picture = win.pws[0].grab().toImage()
    assert not paint_errors(capfd, recwarn)
    assert pixels(picture, win.clr[0]) > 300  # a 3-pixel line across the plot, not 39 dots
