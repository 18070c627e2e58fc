"""The example lab's plot driver, written the way the server writes it (item
assignment of the run's plot keys), with plain queues as the windows. The
driver puts batches (lists of items) on a window's queue; the tests read the
items in them."""
import multiprocessing
import os
import queue
import sys
import time

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "examples", "lab", "drivers"))

import plotfeed  # noqa: E402
from Vesk.Utils import liveplot  # noqa: E402


def drain(fifo):
    """The items of the batches on a window's queue."""
    items = []
    while not fifo.empty():
        items.extend(fifo.get())
    return items


def live(items):
    return [(type(m).__name__,) + tuple(vars(m).values()) for m in items]


@pytest.fixture
def windows():
    multi, live_q = queue.Queue(), queue.Queue()
    plotfeed.attach(plotfeed.Outlet("multi", multi), plotfeed.Outlet("live", live_q))
    yield multi, live_q
    plotfeed.detach()


def run_keys(feed):
    feed["pcn"] = ["amp", "det", "freq"]
    feed["tcn"] = ["sig"]
    feed["roll"] = True
    feed["trs"] = [[1.0, 2.0]]
    feed["pts"] = [0.5, -3.0, 4.9]


def test_a_run_becomes_window_commands_and_messages(windows):
    multi, live_q = windows
    feed = plotfeed.PlotFeed()
    feed["pairs"] = "(freq,amp)"
    feed["live"] = ["freq", "amp"]
    run_keys(feed)
    feed["roll"] = False  # not a roll
    feed["pictures"] = "pics"
    assert drain(multi) == [
        ("PN", ["amp", "det", "freq"]), ("PXY", "(freq,amp)"), ("TN", ["sig"]), ("ROLL", None),
        ("TD", [[1.0, 2.0]]), ("PD", [0.5, -3.0, 4.9]), ("picture", os.path.abspath("pics"))]
    # the live window gets the chosen pair first, and the values in that order
    got = drain(live_q)
    assert live(got[:-1]) == [
        ("CN", "P", ["freq", "amp", "det"]), ("CN", "T", ["sig"]), ("PRoll",),
        ("Traces", [[1.0, 2.0]]), ("Points", [4.9, 0.5, -3.0])]
    assert all(type(m) is getattr(liveplot, type(m).__name__) for m in got[:-1])
    assert got[-1] == ("picture", os.path.abspath("pics"))
    assert feed["count"] == 1

    # a second run: the preset pair text is not sent again (the user's stays)
    run_keys(feed)
    assert kinds(take(multi, 5)) == ["PN", "TN", "ROLL", "TD", "PD"]  # the point goes on within FLUSH_WAIT
    assert feed["count"] == 2


def test_without_windows_only_points_are_counted():
    feed = plotfeed.PlotFeed()
    run_keys(feed)
    feed["pictures"] = "pics"
    assert feed["count"] == 1 and feed["windows"] == {}


@pytest.mark.parametrize("make, sent, dropped, unsent", [
    (lambda: queue.Queue(maxsize=1), 5, 0, 0),               # room for one batch: the five points in it
    (lambda: full_queue(), 0, 5, 0),                         # full: the batch is dropped
    (lambda: closed_queue(), 0, 0, 5),                       # closed: the window is gone, nothing dropped
])
def test_an_outlet_never_waits_and_counts_what_it_drops(make, sent, dropped, unsent, monkeypatch):
    monkeypatch.setattr(plotfeed, "FLUSH_WAIT", 60)  # the points wait for the run's end
    outlet = plotfeed.Outlet("multi", make())
    for k in range(5):
        outlet.send(("PD", [k]))
    assert outlet.run_report() == (dropped, 5, 0, 0)  # the run's last points are sent first
    assert (outlet.sent, outlet.dropped, outlet.unsent) == (sent, dropped, unsent)
    if sent:
        assert outlet.fifo.get_nowait() == [("PD", [k]) for k in range(5)]


def full_queue():
    fifo = queue.Queue(maxsize=1)
    fifo.put(["an earlier batch"])
    return fifo


def closed_queue():
    fifo = multiprocessing.get_context("spawn").Queue()
    fifo.close()
    return fifo


def test_an_outlet_of_an_ended_window_sends_nothing_and_drops_nothing():
    process = multiprocessing.get_context("spawn").Process(target=int)
    process.start()
    process.join()
    fifo = queue.Queue()
    outlet = plotfeed.Outlet("live", fifo, process)
    outlet.send(liveplot.PRoll())
    outlet.send(liveplot.Points([1.0]))
    assert fifo.empty() and outlet.status() == {
        "pid": process.pid, "alive": False, "closed": True, "sent": 0, "dropped": 0, "unsent": 2, "pending": 0,
        "held": 0, "run_dropped": 0, "run_points": 0, "run_traces_dropped": 0, "run_traces": 0}


def ended_process():
    process = multiprocessing.get_context("spawn").Process(target=int, name="multi-plot window")
    process.start()
    process.join()
    return process


@pytest.mark.parametrize("process, closed_at, sent", [
    (ended_process, None, []),                 # died (or was closed by the user) before the run
    (lambda: None, 3, ["PN", "PD", "PD", "PD"]),  # its queue closed after three points of the run
])
def test_a_closed_window_is_said_once_by_name_and_its_points_are_not_dropped(capsys, monkeypatch, process,
                                                                            closed_at, sent):
    monkeypatch.setattr(plotfeed, "BATCH", 1)  # each item a batch of its own
    fifo, live_q = queue.Queue(), queue.Queue(maxsize=3)  # the live window's queue fills
    outlet = plotfeed.Outlet("multi", fifo, process(), "multi-plot window")
    plotfeed.attach(outlet, plotfeed.Outlet("live", live_q))
    try:
        feed = plotfeed.PlotFeed()
        for run in range(2):
            feed["pcn"] = ["x", "v"]
            for k in range(6):
                if (run, k) == (0, closed_at):
                    fifo.put_nowait = closed_queue().put_nowait
                feed["pts"] = [np.float64(k), np.float64(-k)]
        feed["pcn"] = ["x", "v"]
        # the closed window once, and neither run blames it; the other window's losses are said
        assert said(capsys) == [
            "plot driver: the multi-plot window is closed; nothing more is sent to it",
            "plot driver: points of the run dropped, a window's queue being full: live window 4 of 6 points",
            "plot driver: points of the run dropped, a window's queue being full: live window 6 of 6 points"]
        assert kinds(drain(fifo)) == sent
        status = outlet.status()
        assert status["closed"] and (status["sent"], status["dropped"], status["unsent"]) == (
            len(sent), 0, 2 * 7 + 1 - len(sent))
    finally:
        drain(live_q)  # room again: the live window's names, held, go on
        plotfeed.detach()
    assert said(capsys) == []



def take(fifo, n):
    """The next `n` items of a window's queue, as the window takes them,
    waiting for the batches that hold them."""
    items = []
    while len(items) < n:
        items.extend(fifo.get(timeout=30))
    assert len(items) == n
    return items


def kinds(items):
    return [item[0] if type(item) is tuple else type(item).__name__ for item in items]


def said(capsys):
    """The driver's lines printed since the last call (other output, such as
    windows of earlier tests being freed, left out)."""
    return [line for line in capsys.readouterr().out.splitlines() if line.startswith("plot driver")]


def test_a_full_queue_drops_points_but_never_a_runs_control_items(capsys, monkeypatch):
    monkeypatch.setattr(plotfeed, "BATCH", 1)  # each item a batch of its own
    multi, live_q = queue.Queue(maxsize=4), queue.Queue(maxsize=4)
    plotfeed.attach(plotfeed.Outlet("multi", multi), plotfeed.Outlet("live", live_q))
    try:
        feed = plotfeed.PlotFeed()
        feed["pairs"] = "(f,a)"
        feed["pcn"] = ["a", "f"]
        for k in range(10):
            feed["pts"] = [k, -k]
        feed["roll"] = True      # the queues are full: the roll markers wait
        feed["pts"] = [10, -10]  # a point behind a waiting roll marker gives way
        assert said(capsys) == []
        feed["pcn"] = ["a", "b", "f"]  # the next run: the last one's losses in one line
        assert said(capsys) == [
            "plot driver: points of the run dropped, a window's queue being full: "
            "multi window 9 of 11 points, live window 8 of 11 points"]
        feed["pts"] = [1, 2, 3]  # behind the waiting names: dropped
        got = take(multi, 6)
        assert got == [("PN", ["a", "f"]), ("PXY", "(f,a)"), ("PD", [0, 0]), ("PD", [1, -1]), ("ROLL", None),
                       ("PN", ["a", "b", "f"])]
        got = take(live_q, 6)
        assert kinds(got) == ["CN", "Points", "Points", "Points", "PRoll", "CN"]
        assert [m.arg for m in got[1:4]] == [[0, 0], [1, -1], [2, -2]] and got[5].arg == ["a", "b", "f"]
        outlet = plotfeed.OUTLETS["multi"]
        outlet.hand_on.join(30)
        assert outlet.held == [] and (outlet.run_dropped, outlet.run_points) == (1, 1)
        # with room again, points go straight on
        feed["pts"] = [4, 5, 6]
        assert take(multi, 1) == [("PD", [4, 5, 6])] and multi.empty() and not outlet.pending
    finally:
        plotfeed.detach()
    assert said(capsys) == [
        "plot driver: points of the run dropped, a window's queue being full: "
        "multi window 1 of 2 points, live window 1 of 2 points"]


def test_batches_keep_the_order_and_the_counts_across_control_items(capsys, monkeypatch):
    # batches go by their size and their control items only (no flush by time here)
    monkeypatch.setattr(plotfeed, "BATCH", 3)
    monkeypatch.setattr(plotfeed, "FLUSH_WAIT", 60)
    fifo = queue.Queue(maxsize=3)
    outlet = plotfeed.Outlet("multi", fifo)
    plotfeed.attach(outlet)
    try:
        sent = [("PN", ["a"])] + [("PD", [k]) for k in range(4)] + [("ROLL", None)]
        for item in sent:
            outlet.send(item)
        # the queue now holds three batches: it is full
        for item in [("PD", [4]), ("PD", [5]), ("TN", ["t"]), ("PD", [6]), ("PN", ["b"])]:
            outlet.send(item)
        # the points gathered before TN, and the one behind it, gave way; TN and PN wait
        with outlet.lock:
            assert (outlet.pending, outlet.held) == ([], [("TN", ["t"]), ("PN", ["b"])])
        assert [fifo.get(timeout=30) for _ in range(3)] == [
            [("PN", ["a"])], [("PD", [0]), ("PD", [1]), ("PD", [2])], [("PD", [3]), ("ROLL", None)]]
        assert take(fifo, 2) == [("TN", ["t"]), ("PN", ["b"])]  # handed on once there was room
        outlet.send(("PD", [7]))
        assert said(capsys) == []
        plotfeed.report_run()  # the run's last point is sent before its count is said
        assert said(capsys) == [
            "plot driver: points of the run dropped, a window's queue being full: multi window 3 of 8 points"]
        assert fifo.get_nowait() == [("PD", [7])] and fifo.empty()
        assert (outlet.sent, outlet.dropped) == (len(sent) + 3, 3)
    finally:
        plotfeed.detach()


def test_items_held_for_a_window_that_ends_are_let_go(capsys):
    process = multiprocessing.get_context("spawn").Process(target=time.sleep, args=(1.5,))
    process.start()
    fifo = full_queue()
    outlet = plotfeed.Outlet("live", fifo, process)
    outlet.send(liveplot.PRoll())
    outlet.send(liveplot.CN("P", ["a"]))
    with outlet.lock:
        assert len(outlet.held) == 2
    process.join()
    outlet.hand_on.join(30)
    assert not outlet.hand_on.is_alive() and outlet.status()["held"] == 0
    assert (outlet.sent, outlet.dropped, outlet.unsent) == (0, 0, 2) and fifo.qsize() == 1
    assert said(capsys) == ["plot driver: the live window is closed; nothing more is sent to it"]


@pytest.fixture
def small_queues(monkeypatch):
    """Both windows on queues of six items, each item a batch of its own."""
    monkeypatch.setattr(plotfeed, "BATCH", 1)
    multi, live_q = queue.Queue(maxsize=6), queue.Queue(maxsize=6)
    plotfeed.attach(plotfeed.Outlet("multi", multi), plotfeed.Outlet("live", live_q))
    yield multi, live_q
    plotfeed.detach()


@pytest.mark.parametrize("traces_lost", [True, False])
def test_the_drop_line_counts_the_runs_points_and_the_lost_sets_of_traces_apart(capsys, small_queues, traces_lost):
    # a run of ten points with one set of traces each, as the server hands them
    multi, live_q = small_queues
    feed = plotfeed.PlotFeed()
    feed["pcn"] = ["f", "v"]
    feed["tcn"] = ["s"]
    for k in range(10):
        if traces_lost or k == 0:
            feed["trs"] = [np.arange(3.0) * k]
        feed["pts"] = [np.float64(k), np.float64(-k)]
    # beside the names, two sets of traces and two points fit, or one set and three points
    kept = 2 if traces_lost else 3
    plotfeed.report_run()
    lost = "%d of 10 points" % (10 - kept) + (" and 8 of 10 sets of traces" if traces_lost else "")
    assert said(capsys) == ["plot driver: points of the run dropped, a window's queue being full: "
                            "multi window %s, live window %s" % (lost, lost)]
    for fifo, point in ((multi, "PD"), (live_q, "Points")):
        assert kinds(drain(fifo)).count(point) == kept



def test_a_run_without_trace_channels_sends_no_sets_of_traces(capsys, small_queues):
    # the run engine writes an empty set of traces with every point: the
    # queues carry the points alone, and the drop line speaks of points only
    multi, live_q = small_queues
    feed = plotfeed.PlotFeed()
    feed["pcn"] = ["f/Hz", "v/V"]
    feed["tcn"] = []
    for k in range(10):
        feed["trs"] = []
        feed["pts"] = [np.float64(k), np.float64(-k)]
    plotfeed.report_run()
    # beside the two lists of names, four points fit
    assert said(capsys) == ["plot driver: points of the run dropped, a window's queue being full: "
                            "multi window 6 of 10 points, live window 6 of 10 points"]
    assert kinds(drain(multi)) == ["PN", "TN"] + ["PD"] * 4
    assert kinds(drain(live_q)) == ["CN", "CN"] + ["Points"] * 4


def test_numpy_values_go_on_as_the_same_plain_numbers(windows):
    # as the server's decoder hands them
    multi, live_q = windows
    feed = plotfeed.PlotFeed()
    feed["pcn"] = ["f", "s", "n", "t"]
    feed["pts"] = [np.float64(0.1), np.complex128(1 - 2j), np.int64(-7), "x"]
    sent = take(multi, 2)[-1][1], take(live_q, 2)[-1].arg
    for values in sent:
        assert values == [0.1, 1 - 2j, -7, "x"]
        assert [type(v) for v in values] == [float, complex, int, str]
