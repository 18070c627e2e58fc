import numpy as np
import pytest

from multiview_support import Clock, Costly, Fifo, quiet_window
from screen_support import WAVE, assert_same_at_screen_resolution, paint_seconds, picture

from Vesk.Utils.multigrapher import grapher
from Vesk.Utils.multigrapher import multiview as mv

RED = "\x1b[31m"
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
    """The points last given to the curve of a generation (before log axes)."""
    curve = pw.plots[gen]
    return tuple([] if d is None else list(d) for d in (curve.xData, curve.yData))


class FittedPW(mv.PW):
    fits = []

    def ar(self):
        FittedPW.fits.append(self)
        super().ar()


def test_first_tick_with_an_empty_queue(win):
    win.update()
    assert win.pws == []
    assert (win.ab.xypairs_dirty, win.ab.link_dirty, win.new_pws_flag, win.p.dirty) == (False,) * 4


def test_a_tick_before_init_boxes_does_nothing(qapp):
    w = quiet_window(mv)
    w.update()
    w.timer.timeout.emit()
    assert w.pws == [] and w.new_pws_flag is True and w.ab.xypairs_dirty is True


def test_names_pairs_and_a_point_in_one_tick(win, monkeypatch):
    monkeypatch.setattr(mv, "PW", FittedPW)
    FittedPW.fits = []
    win.ab.ps.ly.setChecked(True)
    tick(win, ("PN", ["f", "s"]), ("PXY", "(f,s)"), ("PD", (2.0, 5.0)))
    assert len(win.pws) == 1
    pw = win.pws[0]
    assert (pw.xname, pw.yname) == ("f", "s")
    assert drawn(pw, 0) == ([2.0], [5.0])
    assert all(drawn(pw, g) == ([], []) for g in range(1, 6))
    assert pw.plotItem.ctrl.logYCheck.isChecked() and not pw.plotItem.ctrl.logXCheck.isChecked()
    assert FittedPW.fits == [pw] and win.new_pws_flag is False
    tick(win, ("PD", (3.0, 6.0)))
    assert drawn(pw, 0) == ([2.0, 3.0], [5.0, 6.0])
    assert FittedPW.fits == [pw]


@pytest.mark.parametrize("follow", [True, False])
def test_fifty_channels_make_their_plots_a_few_per_tick_each_fitted_once(win, monkeypatch, follow):
    # the lab's 50 channels, 49 plots of one X against the others; making a
    # plot costs 50 ms (on a stub clock): each tick makes plots while it is
    # within a share of the reader's budget, and each plot is fitted once, by
    # the redraw of the tick that made it. A launcher that lets the views
    # follow the data after the tick that took the names ("AR") has the
    # plots made later follow too.
    import time

    clock = Clock()
    monkeypatch.setattr(time, "monotonic", clock)
    monkeypatch.setattr(mv, "PW", FittedPW)
    FittedPW.fits = []

    def costly(pairs):
        clock.now += 0.05 * len(pairs)
        mv.MainWindow.gen_pws(win, pairs)

    win.gen_pws = costly
    names = ["f/Hz"] + ["ch{}/V".format(k) for k in range(49)]
    tick(win, ("PN", names), ("PXY", "(f/Hz,{})".format(";".join(names[1:]))), ("PD", tuple(range(50))))
    ticks = [clock.now - 1024.0]
    assert 0 < len(win.pws) < 49
    if follow:
        win.all_enable_auto_range()
    while len(win.pws) < 49:
        assert len(ticks) < 49
        start = clock.now
        win.update()
        ticks.append(clock.now - start)
    assert len(ticks) >= 8 and max(ticks) <= win.q.budget + 0.05 + 1e-9
    assert [(pw.xname, pw.yname) for pw in win.pws] == [("f/Hz", n) for n in names[1:]]
    assert FittedPW.fits == win.pws and win.new_pws_flag is False
    assert all(drawn(pw, 0) == ([0.0], [float(k + 1)]) for k, pw in enumerate(win.pws))
    assert [all(pw.plotItem.vb.autoRangeEnabled()) for pw in win.pws] == [follow] * 49
    win.update()
    assert FittedPW.fits == win.pws


def test_display_forms_and_shorter_length(win):
    tick(win, ("TN", ["x", "y"]), ("TXY", "(x,y)"))
    win.ab.tb.setChecked(True)
    win.ab.ts.fy.setCurrentIndex(2)  # "real"
    win.ab.generateXYFM()
    x = np.arange(100) * 1j
    y = np.arange(80) - 40.0 + 1j
    tick(win, ("TD", [x, y]))
    dx, dy = drawn(win.pws[0], 0)
    assert dx == list(np.arange(80.0)) and dy == list(np.arange(80) - 40.0)


def test_trace_mode_draws_the_shots(win):
    win.ab.tb.setChecked(True)
    tick(win, ("TN", ["x", "y"]), ("TXY", "(x,y)"), ("TD", [[1, 2], [3, 4]]), ("TD", [[5], [6]]))
    pw = win.pws[0]
    assert drawn(pw, 0) == ([5], [6]) and drawn(pw, 1) == ([1, 2], [3, 4])
    assert all(drawn(pw, g) == ([], []) for g in range(2, 6))


def test_clear_keeps_the_newest_generation(win):
    items = [("PN", ["a", "b"]), ("PXY", "(a,b)")]
    for k in range(4):
        items += [("PD", (k, k)), ("ROLL", None)] if k < 3 else [("PD", (k, k))]
    items += [("TN", ["x"]), ("TD", [[1]])]
    tick(win, *items)
    newest = win.p.box[0]
    assert drawn(win.pws[0], 3) == ([0], [0])
    win.ab.CR.click()
    win.update()
    assert win.ab.CR_flag is False
    assert win.p.box[0] is newest and win.p.box[1:] == [[[], []]] * 5
    assert drawn(win.pws[0], 3) == ([], []) and drawn(win.pws[0], 0) == ([3], [3])
    assert win.t.box[0] == [[1]]


def test_refresh_order(win):
    calls = []
    for name in ["clear_pw", "gen_pws", "do_link", "reshufle"]:
        real = getattr(win, name)
        setattr(win, name, lambda *a, name=name, real=real: (calls.append(name), real(*a)))
    real_drain = win.q.update
    win.q.update = lambda: (calls.append("drain"), real_drain())
    win.ncol_flag = True
    win.update()
    assert calls == ["drain", "clear_pw", "gen_pws", "do_link", "do_link", "reshufle"]
    calls.clear()
    win.update()
    assert calls == ["drain"]


def test_rebuilt_plots_take_the_log_settings(win):
    tick(win, ("PN", ["f", "a", "b"]), ("PXY", "(f,a)"))
    win.ab.ps.ly.setChecked(True)
    tick(win, ("PXY", "(f,a;b)"))
    assert len(win.pws) == 2
    assert all(pw.plotItem.ctrl.logYCheck.isChecked() for pw in win.pws)


def test_forms_and_logs_are_applied_when_the_bar_reads_them(win):
    tick(win, ("PN", ["f", "a"]), ("PXY", "(f,a)"))
    assert win.ab.xyfm_dirty is False
    own = win.pws[0].plotItem.ctrl.logXCheck
    own.setChecked(True)  # from the plot's own menu
    win.update()
    assert own.isChecked()
    win.ab.generateXYFM()
    win.update()
    assert not own.isChecked()


def test_mode_switch_redraws_from_the_other_box(win):
    tick(win, ("PN", ["x", "y"]), ("PD", (1, 2)), ("TN", ["x", "y"]), ("TD", [[7, 8], [9, 10]]), ("PXY", "(x,y)"),
         ("TXY", "(x,y)"))
    assert drawn(win.pws[0], 0) == ([1], [2])
    win.ab.tb.setChecked(True)
    win.update()
    assert drawn(win.pws[0], 0) == ([7, 8], [9, 10])


def test_a_value_that_cannot_be_drawn_is_refused_and_the_curve_goes_on(win, capsys):
    tick(win, ("PN", ["f", "a", "b"]), ("PXY", "(f,a;b)"), ("PD", (1, 1, 1)), ("PD", (2, None, 2)))
    out = capsys.readouterr().out
    assert out.count(RED) == 1 and "channel 'a'" in out
    assert win.p.box[0] == [[1], [1], [1]]
    tick(win, ("PD", (3, 4, 5)))
    assert capsys.readouterr().out == ""
    assert drawn(win.pws[0], 0) == ([1, 3], [1, 4]) and drawn(win.pws[1], 0) == ([1, 3], [1, 5])


def test_data_put_into_a_box_that_cannot_be_drawn_are_reported_once(win, capsys):
    tick(win, ("PN", ["f", "a", "b"]), ("PXY", "(f,a;b)"))
    win.p.ap((1, "x", 2))  # past the reader
    win.update()
    out = capsys.readouterr().out
    assert out.count(RED) == 1 and "cannot draw generation 0 of (f, a)" in out
    assert drawn(win.pws[1], 0) == ([1], [2])
    tick(win, ("PD", (2, 3, 4)))
    tick(win, ("PD", (3, 4, 5)))
    assert capsys.readouterr().out.count(RED) == 0
    assert drawn(win.pws[1], 0) == ([1, 2, 3], [2, 4, 5])
    tick(win, ("ROLL", None), ("PD", (4, 5, 6)))
    assert drawn(win.pws[0], 0) == ([4], [5])


def test_bad_items_never_stop_the_tick(win, capsys):
    tick(win, ("PN", ["f", "a"]), ("PN", 5), ("PD", 7), ("TXY", 5), ("PXY", "(f,a)"), ("PD", (1, 2)))
    assert capsys.readouterr().out.count(RED) == 3
    assert drawn(win.pws[0], 0) == ([1], [2])


class Flaky(Fifo):
    """A queue whose empty() raises while `broken` is set."""

    broken = False

    def empty(self):
        if self.broken:
            raise OSError("queue gone")
        return super().empty()


def test_a_failing_queue_is_reported_once_until_it_works_again(win, capsys):
    win.q.fifo = Flaky()
    tick(win, ("PN", ["f", "a"]), ("PXY", "(f,a)"))
    win.q.fifo.broken = True
    with pytest.raises(OSError):
        win.update()  # a script sees the error
    for _ in range(3):
        win.timer.timeout.emit()
    assert capsys.readouterr().out == ""
    win.q.fifo.broken = False
    tick(win, ("PD", (1, 2)))
    assert drawn(win.pws[0], 0) == ([1], [2])
    win.q.fifo.broken = True
    for _ in range(3):
        win.timer.timeout.emit()
    out = capsys.readouterr().out
    assert out.count(RED) == 1 and out.count("\n") == 1 and "OSError: queue gone" in out
    assert len(win.pws) == 1


def test_a_failed_rebuild_is_not_repeated(win, capsys):
    attempts = []

    def failing(pairs):
        attempts.append(pairs)
        raise RuntimeError("no room")

    win.gen_pws = failing
    with pytest.raises(RuntimeError):
        tick(win, ("PN", ["f", "a"]), ("PXY", "(f,a)"), ("PD", (1, 2)))
    assert win.ab.xypairs_dirty is False and win.new_pws_flag is False
    win.update()
    assert len(attempts) == 1


def count(img, rgb):
    arr = img.convertToFormat(img.Format_RGB32)
    ptr = arr.constBits()
    ptr.setsize(arr.byteCount())
    px = np.frombuffer(ptr, np.uint8).reshape(arr.height(), arr.bytesPerLine() // 4, 4)[:, :arr.width(), :3]
    return int(np.all(px == np.array(rgb[::-1], np.uint8), axis=2).sum())


def test_newest_generation_is_drawn_on_top(win, qapp):
    line = [(float(k), 1.0) for k in range(20)]
    tick(win, ("PN", ["x", "y"]), ("PXY", "(x,y)"), *[("PD", p) for p in line], ("ROLL", None))
    qapp.processEvents()
    older = win.pws[0].grab().toImage()
    assert count(older, win.clr[1]) > 0 and count(older, win.clr[0]) == 0
    tick(win, *[("PD", p) for p in line])
    qapp.processEvents()
    newest = win.pws[0].grab().toImage()
    assert count(newest, win.clr[0]) > 0 and count(newest, win.clr[1]) == 0


# What a tick hands to the curves: between two rolls only the newest
# generation, after anything else every generation once; and curves of one
# point or without finite points paint without errors.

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
        assert count(picture, w.clr[0]) > 0  # the point's symbol


def test_a_curve_of_one_point_becomes_a_line_again(win, qapp, capfd, recwarn):
    tick(win, ("PN", ["x", "y"]), ("PXY", "(x,y)"), ("PD", (1.0, 1.0)))
    win.pws[0].grab()
    tick(win, *[("PD", (float(k), 1.0)) for k in range(2, 40)])
    win.resize(600, 500)
    qapp.processEvents()
    picture = win.pws[0].grab().toImage()
    assert not paint_errors(capfd, recwarn)
    assert count(picture, win.clr[0]) > 300  # a 3-pixel line across the plot, not 39 dots


# ------------------------------------------------------------------ redraws paced by their cost

@pytest.fixture
def flooded(win, monkeypatch):
    """One plot of b against a; every item costs 1/64 s to take from the
    queue, and drawing a generation costs `win.draw_cost` seconds, all on a
    stub clock. `win.draws` records the ticks that drew."""
    import time

    clock = Clock()
    monkeypatch.setattr(time, "monotonic", clock)
    win.q.fifo = Costly(clock, 1 / 64)
    tick(win, ("PN", ["a", "b"]), ("PXY", "(a,b)"))
    assert len(win.pws) == 1
    win.clock, win.draw_cost, win.draws = clock, 0.0, []
    real = win.p.get_data

    def get_data(*args):
        clock.now += win.draw_cost
        win.draws.append(ticks[0])
        return real(*args)

    ticks = [0]
    win.p.get_data = get_data

    def run(n):
        for _ in range(n):
            ticks[0] += 1
            start = clock.now
            win.update()
            win.tick_seconds.append(clock.now - start)
    win.run, win.tick_seconds = run, []
    return win


def test_under_a_flood_a_tick_stops_at_the_budget_and_redraws_paced(flooded):
    w = flooded
    w.draw_cost = 0.6  # a redraw (of the newest generation) costs 2.4 ticks' drain
    for k in range(2000):
        w.q.fifo.put(("PD", (k, k)))
    w.run(13)
    # each tick takes the items that start within its budget (16) and
    # leaves the rest
    assert len(w.p.box[0][0]) == 13 * 16
    assert w.q.waiting
    # the first redraw's cost is not known: it draws; then every redraw waits
    # until the ticks after it have drained 0.75 s >= 0.6 s
    assert sorted(set(w.draws)) == [1, 4, 7, 10, 13]
    # a tick lasts its budget (and the item that crosses it) plus one redraw
    assert max(w.tick_seconds) <= 0.25 + 1 / 64 + 0.6
    # what the ticks between redraws took is drawn by the next: all of it
    drawn_x = list(w.pws[0].plots[0].xData)
    assert drawn_x == list(range(13 * 16))


def test_a_tick_that_empties_the_queue_redraws_when_a_redraw_is_cheap(flooded):
    # at most half the 250 ms period: a redraw every tick keeps within half
    w = flooded
    w.draw_cost = 0.1
    for k in range(3):
        w.q.fifo.put(("PD", (k, k)))
        w.run(1)
    assert sorted(set(w.draws)) == [1, 2, 3]
    assert list(w.pws[0].plots[0].xData) == [0, 1, 2]


def test_a_costly_redraw_waits_even_when_every_tick_empties_the_queue(flooded):
    # each tick finds a few items and empties the queue; a redraw costs 1 s:
    # it waits until a second has passed since the last one ended, and the
    # tick after the producer stops (nothing taken) draws the last points
    w = flooded
    w.draw_cost = 1.0
    for k in range(40):
        w.q.fifo.put(("PD", (k, k)))
        w.q.fifo.put(("PD", (k, -k)))
        start = w.clock.now
        w.run(1)
        assert w.q.fifo.empty()
        w.clock.now = max(w.clock.now, start + 0.25)  # the timer's next tick
    assert sorted(set(w.draws)) == [1, 6, 11, 16, 21, 26, 31, 36]
    assert len(w.pws[0].plots[0].xData) == 2 * 36
    w.run(1)
    assert w.draws[-1] == 41 and len(w.pws[0].plots[0].xData) == 80
    w.run(1)
    assert w.draws[-1] == 41  # nothing new, nothing drawn


def test_a_redraw_put_off_keeps_what_asks_for_every_generation(flooded):
    # a log switch read in a tick whose redraw waits still redraws every
    # generation when the redraw comes
    w = flooded
    w.draw_cost = 0.6
    for k in range(300):
        w.q.fifo.put(("PD", (k, k)))
    w.run(1)  # draws, and learns the cost
    log_switch(w)
    w.draws.clear()
    w.run(1)
    assert w.draws == []  # items wait, the redraw waits
    w.run(40)  # the queue runs dry
    assert w.q.fifo.empty()
    assert w.draws and w.draws.count(w.draws[0]) == 6  # every generation


@pytest.mark.parametrize("follow", [True, False])
def test_new_plots_whose_redraw_is_put_off_are_fitted_as_on_the_tick_that_made_them(flooded, qapp, follow):
    # new names arrive while points wait: the tick that makes the plots puts
    # their redraw off; a launcher that lets the views follow the data once
    # the plots are made (the bar's "AR" after that tick) keeps its views
    # following the run; without it the redraw fits each view once
    w = flooded
    w.draw_cost = 0.6
    for k in range(20):
        w.q.fifo.put(("PD", (k, k)))
    w.run(1)  # draws, and learns the cost
    w.q.fifo.put(("PN", ["a", "b", "c"]))
    w.q.fifo.put(("PXY", "(a,c)"))
    for k in range(100):
        w.q.fifo.put(("PD", (k, 0, 10 * k)))
    w.draws.clear()
    w.run(1)
    assert [(pw.xname, pw.yname) for pw in w.pws] == [("a", "c")] and w.draws == []
    view = w.pws[0].plotItem.vb
    if follow:
        w.all_enable_auto_range()
    while not w.q.fifo.empty():
        w.run(1)
    w.run(1)  # nothing taken: the redraw is done
    assert w.draws and len(w.pws[0].plots[0].xData) == 100
    qapp.processEvents()
    if follow:
        assert all(view.autoRangeEnabled())
        for k in range(100, 150):
            w.q.fifo.put(("PD", (k, 0, 10 * k)))
        w.run(5)
        qapp.processEvents()
        (x0, x1), (y0, y1) = view.viewRange()
        assert x0 <= 0 and x1 >= 149 and y0 <= 0 and y1 >= 1490  # the view follows the run
    else:
        assert not any(view.autoRangeEnabled())
        (x0, x1), (y0, y1) = view.viewRange()
        # fitted once, to what its first redraw drew
        assert x0 <= 0 and 10 < x1 < 120 and y0 <= 0 and 100 < y1 < 1200


@pytest.mark.parametrize("x, thinned", [
    (np.arange(50_000) * 0.25, True),                    # a long sweep, evenly spaced
    (np.arange(1000) * 0.25, False),                     # short
    (np.abs(np.arange(50_000) - 25_000) * 0.25, True),   # down and up again
    (np.geomspace(1e3, 1e6, 50_000), True),              # over three decades
    (np.full(50_000, 5.0), True),                        # constant
])
def test_a_long_curve_of_any_x_is_thinned_and_fitted_to_all_of_it(win, qapp, x, thinned):
    # the box already holds the sweep when the plots are made: the new plot
    # is fitted to every point, and a long sweep drawn thinned to the
    # screen, never in full
    win.resize(900, 700)
    win.show()
    y = np.cos(np.arange(len(x)) / 500.0)
    win.p.set_CN(["x", "y"])
    for a, b in zip(x, y):
        win.p.ap([np.float64(a), np.float64(b)])  # as the server's decoder hands them
    tick(win, ("PN", ["x", "y"]), ("PXY", "(x,y)"))
    qapp.processEvents()
    curve = win.pws[0].plots[0]
    assert len(curve.xData) == len(x)
    shown, _ = curve.getData()
    assert (len(shown) < len(x) / 4) if thinned else len(shown) == len(x)
    (x0, x1), (y0, y1) = win.pws[0].plotItem.vb.viewRange()
    mx, my = np.abs(x), np.abs(y)  # the bar's default display form
    assert x0 <= mx.min() and x1 >= mx.max() and y0 <= my.min() and y1 >= my.max()


@pytest.mark.parametrize("x, form", [
    (np.geomspace(1e3, 1e6, 60_000), 0),          # over three decades
    (1 + np.arange(60_000) * 0.5, 1),              # its phase: one constant x
    (np.abs(np.arange(60_000) - 30_000) * 0.5, 0),  # down and up again
], ids=["log", "phase", "down-and-up"])
def test_a_thinned_sweep_looks_as_drawn_in_full(win, qapp, x, form):
    win.resize(900, 700)
    win.show()
    win.ab.ps.fx.set_idx(form)  # mag, phase
    win.p.set_CN(["x", "y"])
    for a, b in zip(x, WAVE):
        win.p.ap([np.float64(a), np.float64(b)])
    tick(win, ("PN", ["x", "y"]), ("PXY", "(x,y)"))
    pw = win.pws[0]
    curve = pw.plots[0]
    assert len(curve.xData) == len(x) and len(curve.getData()[0]) < len(x) / 4
    thinned = picture(pw, qapp)
    curve.setDownsampling(ds=1, auto=False)
    assert len(curve.getData()[0]) == len(x)
    full = picture(pw, qapp)
    assert_same_at_screen_resolution(thinned, full)


@pytest.mark.parametrize("shape", ["log", "phase"])
def test_a_long_uneven_sweep_paints_within_a_few_times_an_even_one(qapp, shape):
    # a frequency sweep over three decades, and the phase form of a real
    # sweep (one constant x), against the same points evenly spaced
    n = 100_000
    k = np.arange(n)
    y = np.cos(k / 300.0)
    sweeps = {"even": (1 + k * 0.5, 0), "log": (np.geomspace(1e3, 1e6, n), 0), "phase": (1 + k * 0.5, 1)}
    seconds = {}
    for name in ("even", shape):
        x, form = sweeps[name]
        w = quiet_window(mv)
        w.init_boxes(Fifo())
        w.resize(900, 700)
        w.show()
        w.ab.ps.fx.set_idx(form)  # mag, phase
        w.p.set_CN(["x", "y"])
        for a, b in zip(x, y):
            w.p.ap([np.float64(a), np.float64(b)])  # as the server's decoder hands them
        tick(w, ("PN", ["x", "y"]), ("PXY", "(x,y)"))
        pw = w.pws[0]
        assert len(pw.plots[0].xData) == n

        def redraw():
            w._drawn = None  # every generation again
            w.update()

        seconds[name] = paint_seconds(redraw, pw, qapp)
        w.close()
        w.deleteLater()
    assert seconds[shape] < 3 * seconds["even"] + 0.05, seconds


@pytest.mark.parametrize("log", [False, True])
def test_a_thinned_curve_tells_its_view_the_bounds_of_all_its_points(win, qapp, log):
    # the points drawn follow the view's range; the view is told the bounds
    # of every point held, whatever it shows
    win.resize(900, 700)
    win.show()
    x = 1 + np.arange(50_001) * 0.25
    y = 2 + np.cos(np.arange(len(x)) / 7.0)
    win.p.set_CN(["x", "y"])
    for a, b in zip(x, y):
        win.p.ap([np.float64(a), np.float64(b)])
    tick(win, ("PN", ["x", "y"]), ("PXY", "(x,y)"))
    pw = win.pws[0]
    if log:
        pw.plotItem.ctrl.logXCheck.setChecked(True)
        pw.plotItem.ctrl.logYCheck.setChecked(True)
    qapp.processEvents()
    curve = pw.plots[0]
    shown, _ = curve.getData()
    assert len(shown) < len(x) / 4
    f = np.log10 if log else (lambda v: v)
    assert curve.dataBounds(0) == pytest.approx((f(x).min(), f(x).max()))
    assert curve.dataBounds(1) == pytest.approx((f(y).min(), f(y).max()))


def test_plots_following_a_long_sweep_settle_after_their_first_paint(win, qapp):
    # three plots following their data, one batch of a long sweep, at a size
    # where fitting the drawn points changed the thinning at every paint and
    # the next paint fitted the view back: the event loop never got back to
    # the queue. Fitted to all points, the views settle.
    from PyQt5 import QtCore

    noise = np.random.default_rng(1).normal(size=(27_250, 3)) * [1e-3, 1, 30]
    win.resize(710, 600)
    win.show()
    tick(win, ("PN", ["f", "a", "b", "c"]), ("PXY", "(f,a;b;c)"))
    qapp.processEvents()
    win.all_enable_auto_range()
    win.q.budget = 1000  # the whole batch in one tick
    tick(win, *[("PD", (np.float64(1e9 + k * 1e3), *map(np.float64, v))) for k, v in enumerate(noise)])
    views = [pw.plotItem.vb for pw in win.pws]
    assert len(views) == 3 and all(len(pw.plots[0].getData()[0]) < 27_250 / 4 for pw in win.pws)
    changes = []
    for vb in views:
        vb.sigRangeChanged.connect(lambda *args: changes.append(args))
    qapp.processEvents(QtCore.QEventLoop.AllEvents, 500)  # the fit and its paint
    fitted = [vb.viewRange() for vb in views]
    changes.clear()
    for _ in range(3):
        qapp.processEvents(QtCore.QEventLoop.AllEvents, 300)
        assert changes == [] and [vb.viewRange() for vb in views] == fitted
