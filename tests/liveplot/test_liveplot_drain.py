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
