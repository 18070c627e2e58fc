"""The tick's bounded drain: messages taken in order while the budget of
about 50 ms lasts, one redraw, the rest left for the next tick; and a queue
that fails is reported once, then quietly skipped until it answers again."""
import os
import queue
import subprocess
import sys
import textwrap
import time

import pytest

from Vesk.Utils import liveplot as lp
from rtp_window import win  # noqa: F401  (fixture)

STEP = 1 / 64  # seconds each message costs on the stub clock (exact in binary)


class CostlyQueue(queue.Queue):
    """A queue whose every get() moves a stub clock on by `cost` seconds."""

    def __init__(self, clock):
        super().__init__()
        self.clock = clock
        self.cost = STEP

    def get(self, *args, **kwargs):
        self.clock.now += self.cost
        return super().get(*args, **kwargs)


class Clock:
    def __init__(self):
        self.now = 4096.0

    def __call__(self):
        return self.now


@pytest.fixture
def costly(win, monkeypatch):
    """The window on a queue whose messages cost STEP seconds each, as
    time.monotonic counts them; points channels n and v."""
    clock = Clock()
    monkeypatch.setattr(time, "monotonic", clock)
    win.w.fifo = CostlyQueue(clock)
    win.feed(lp.CN("P", ["n", "v"]))
    return win


def test_a_tick_stops_at_its_budget_and_the_next_goes_on(costly, monkeypatch):
    drawn = []
    real = lp.RTP.updatePlot
    monkeypatch.setattr(costly.w, "updatePlot", lambda f: (drawn.append(f), real(costly.w, f)))
    backlog = 5000
    for k in range(backlog):
        costly.w.fifo.put(lp.Points([k, -k]))
    per_tick = 1 + int(0.05 / STEP)  # the first message, then those that start within the budget
    for ticks in (1, 2):
        costly.w.update()
        taken = ticks * per_tick
        assert costly.w.P.D[0] == [list(range(taken)), [-k for k in range(taken)]]
        assert costly.w.fifo.qsize() == backlog - taken
        # one redraw at the end of each tick shows all it took
        assert drawn == [True] * ticks
        assert costly.curve(0) == (list(range(taken)), [k for k in range(taken)])


def test_a_message_slower_than_the_budget_ends_its_tick(costly):
    costly.w.fifo.cost = 8 * STEP  # longer than the whole budget
    costly.w.fifo.put(lp.Points([1, 2]))
    costly.w.fifo.put(lp.Points([3, 4]))
    costly.w.update()
    assert costly.w.P.D[0] == [[1], [2]] and costly.w.fifo.qsize() == 1
    costly.w.update()
    assert costly.w.P.D[0] == [[1, 3], [2, 4]] and costly.w.fifo.empty()


def test_a_fast_tick_drains_to_the_end(win):
    # a clock that never moves: the tick ends when the queue is empty
    win.feed(lp.CN("P", ["n"]), *[lp.Points([k]) for k in range(3000)], lp.PRoll(), lp.Points([7]))
    assert win.w.fifo.empty()
    assert win.w.P.D[1] == [list(range(3000))] and win.w.P.D[0] == [[7]]


class Flaky(queue.Queue):
    """A queue whose `empty` or `get` raises while `broken` holds an error."""

    def __init__(self, failing):
        super().__init__()
        self.failing = failing
        self.broken = None

    def empty(self):
        if self.broken is not None and self.failing == "empty":
            raise self.broken
        return super().empty()

    def get(self, *args, **kwargs):
        if self.broken is not None and self.failing == "get":
            raise self.broken
        return super().get(*args, **kwargs)


@pytest.mark.parametrize("failing", ["empty", "get"])
def test_a_failing_queue_is_reported_once_until_it_answers(win, capsys, failing):
    w = win.w
    w.fifo = Flaky(failing)
    w.fifo.put(lp.CN("P", ["a", "b"]))
    w.update()
    w.fifo.put(lp.Points([1, 2]))
    w.fifo.broken = OSError("handle is closed")
    for _ in range(5):
        w.update()
    assert capsys.readouterr().out == "RTP.update: queue failed: OSError: handle is closed\n"
    w.fifo.broken = None
    w.fifo.put(lp.Points([3, 4]))
    w.update()
    assert capsys.readouterr().out == ""
    assert w.P.D[0] == [[1, 3], [2, 4]] and win.curve(0) == ([1, 3], [2, 4])
    # it fails again: one more report
    w.fifo.put(lp.Points([5, 6]))
    w.fifo.broken = EOFError()
    w.update()
    w.update()
    assert capsys.readouterr().out == "RTP.update: queue failed: EOFError\n"


def test_an_interrupt_in_the_queue_passes(win, capsys):
    # Ctrl-C while the tick waits on the queue is not the queue's failure
    w = win.w
    w.fifo = Flaky("empty")
    w.fifo.broken = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        w.update()
    assert capsys.readouterr().out == ""


def test_keys_and_close_are_served_while_messages_keep_coming():
    # the queue never runs dry: a tick that drained it to the end would never
    # return, and neither the key press nor the close would ever be served
    code = """
        from PyQt5 import QtCore, QtGui, QtWidgets
        from Vesk.Utils import liveplot as lp

        class Endless:
            taken = 0
            def empty(self):
                return False
            def get(self):
                self.taken += 1
                if self.taken == 1:
                    return lp.CN("P", ["a", "b", "c"])
                if self.taken == 500:
                    key = QtGui.QKeyEvent(QtCore.QEvent.KeyPress, QtCore.Qt.Key_D, QtCore.Qt.NoModifier)
                    QtWidgets.QApplication.postEvent(w, key)
                if self.taken % 1000 == 0:
                    return lp.PRoll()
                return lp.Points([self.taken, 1.0, 2.0])

        class Window(lp.RTP):
            def keyPressEvent(self, event):
                lp.RTP.keyPressEvent(self, event)
                print("pair", self.P.curr_xy, flush=True)
                self.close()

        fifo = Endless()
        w = Window()
        print("returned", w.run(fifo), fifo.taken > 500, flush=True)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["pair ('b', 'b')", "returned None True"]


# ------------------------------------------------------------------ redraws paced by their cost

class Paced:
    """The window on a stub clock: a message costs STEP / 16 seconds to take,
    a redraw `per_point` seconds per point of the newest layer, and what Qt
    does between two ticks (painting) `between` seconds. With `interval`,
    the next tick starts no sooner than that after the last one started, as
    the window's timer fires."""

    def __init__(self, win, monkeypatch, per_point, between=0.0, interval=0.0):
        self.w = win.w
        self.clock = Clock()
        monkeypatch.setattr(time, "monotonic", self.clock)
        self.w.fifo = CostlyQueue(self.clock)
        self.w.fifo.cost = STEP / 16
        self.per_point = per_point
        self.between = between
        self.interval = interval
        self.w.updatePlot = self.redraw
        self.ticks = []  # per tick: (seconds draining, seconds redrawing or None)
        self.draws = []  # per redraw: (start, end, points drawn)
        self.drawing = None

    def redraw(self, f):
        if f:
            start = self.clock.now
            points = len(self.w.P.D[0][0])
            self.clock.now += self.per_point * points
            self.drawing = (start, self.clock.now - start)
            self.draws.append((start, self.clock.now, points))

    def tick(self):
        start = self.clock.now
        self.drawing = None
        self.w.update()
        if self.drawing is None:
            self.ticks.append((self.clock.now - start, None))
        else:
            self.ticks.append((self.drawing[0] - start, self.drawing[1]))
        self.clock.now = max(self.clock.now + self.between, start + self.interval)

    def drew(self):
        return [k for k, (_, d) in enumerate(self.ticks) if d is not None]


@pytest.fixture
def paced(win, monkeypatch):
    def make(per_point, between=0.0, interval=0.0):
        p = Paced(win, monkeypatch, per_point, between, interval)
        p.w.fifo.put(lp.CN("P", ["n", "v"]))
        return p
    return make


def test_while_messages_wait_a_redraw_waits_until_the_drain_has_had_its_time(paced):
    p = paced(per_point=STEP / 64)  # 1,000 points: about 15 ticks' drain
    for k in range(5000):
        p.w.fifo.put(lp.Points([k, k]))
    for _ in range(60):
        p.tick()
    assert not p.w.fifo.empty()
    drew = p.drew()
    assert drew[0] == 0 and 3 <= len(drew) < 20
    for a, b in zip(drew, drew[1:]):
        cost = p.ticks[a][1]
        # drawing never has more than half the time: the ticks after a redraw
        # drain at least as long as it took before the next one draws ...
        assert sum(t for t, _ in p.ticks[a + 1:b + 1]) >= cost
        # ... and no longer than needed: one tick less had drained too little
        assert sum(t for t, _ in p.ticks[a + 1:b]) < cost
    # each tick drains for its 50 ms budget (the message that crosses it
    # included) and lasts at most that plus one redraw
    assert all(0.05 <= t <= 0.05 + p.w.fifo.cost for t, _ in p.ticks)


def test_a_tick_that_empties_the_queue_redraws_at_once_when_a_redraw_is_cheap(paced):
    # a redraw of at most half the 50 ms period keeps within half of the time
    p = paced(per_point=STEP / 64)  # 60 points cost 15 ms
    for k in range(3):
        for j in range(20):
            p.w.fifo.put(lp.Points([j, j]))
        p.tick()
        assert p.w.fifo.empty() and p.ticks[-1][1] is not None
    assert p.drew() == [0, 1, 2]


def test_a_costly_redraw_waits_even_when_every_tick_empties_the_queue(paced):
    # a trickle: each tick finds ten messages and empties the queue, as a
    # window does that reads a pipe faster than the producer fills it; a
    # redraw costs 0.4 s and more, far longer than a tick's drain
    p = paced(per_point=4e-4, interval=0.05)
    p.tick()  # the names
    for k in range(1000):
        p.w.P.up([k, k])
    sent = 0
    for _ in range(200):
        for _ in range(10):
            p.w.fifo.put(lp.Points([sent, sent]))
            sent += 1
        p.tick()
        assert p.w.fifo.empty()
    draws = p.draws
    assert 5 <= len(draws) <= 20
    for (s0, e0, _), (s1, e1, _) in zip(draws, draws[1:]):
        # a redraw starts once the time since the last ended is at least its cost
        assert s1 - e0 >= e0 - s0
    # the producer stops: the last points show within one redraw
    stopped = p.clock.now
    p.tick()
    start, end, points = draws[-1]
    assert points == 1000 + sent and start <= stopped + 0.05


def test_a_redraw_put_off_is_done_once_the_queue_stays_empty(paced):
    p = paced(per_point=1.0)
    for k in range(2000):
        p.w.fifo.put(lp.Points([k, k]))
    p.tick()
    p.tick()  # messages wait, the redraw that would cost 800 ticks' drain waits
    assert p.drew() == [0]
    while not p.w.fifo.empty():
        p.tick()
    assert p.ticks[-1][1] is None  # the tick that took the last message could not draw yet
    p.tick()  # the queue stayed empty for a whole tick: the redraw is done
    assert p.ticks[-1][1] is not None
    assert len(p.w.P.D[0][0]) == 2000
    p.tick()  # nothing new: nothing drawn
    assert p.ticks[-1][1] is None


def test_painting_after_a_redraw_counts_as_its_cost(paced):
    # the redraw sets its curves at no cost, Qt then paints for 0.3 s; every
    # tick is followed by 0.3 s of other work
    p = paced(per_point=0.0, between=0.3)
    for k in range(4000):
        p.w.fifo.put(lp.Points([k, k]))
    for _ in range(14):
        p.tick()
    # the 0.3 s after a redraw count as its cost: the next waits until 0.3 s
    # have passed since it ended, which the tick after the painting reaches
    assert p.drew()[:4] == [0, 2, 4, 6]


@pytest.mark.parametrize("rate, prefill", [(5000, 100_000), (2000, 30_000), (700, 1000)])
def test_a_steady_rate_into_a_long_sweep_never_leaves_a_backlog_for_good(paced, rate, prefill):
    # a redraw costs 4 microseconds a point: 0.4 s at 100,000 points; a
    # message 61 microseconds; the producer sends `rate` points a second for
    # 10 s, the window ticks as often as it can
    p = paced(per_point=4e-6, interval=0.05)
    p.w.fifo.cost = 1 / 16384
    p.w.update()
    for k in range(prefill):
        p.w.P.up([k, k])
    start, sent, backlog = p.clock.now, 0, []
    while p.clock.now - start < 10:
        due = int((p.clock.now - start) * rate)
        for k in range(sent, due):
            p.w.fifo.put(lp.Points([k, k]))
        sent = due
        p.tick()
        backlog.append(p.w.fifo.qsize())
    # the backlog never exceeds what arrives during one drain and one redraw
    longest_draw = p.per_point * (prefill + sent)
    assert max(backlog) <= rate * (2 * longest_draw + 0.1) + 1
    stopped = p.clock.now
    while p.clock.now - stopped < 1 and not p.w.fifo.empty():
        p.tick()
    assert p.w.fifo.empty() and len(p.w.P.D[0][0]) == prefill + sent
    assert all(t + (d or 0) <= 0.05 + p.w.fifo.cost + longest_draw for t, d in p.ticks)
