"""Plot driver of the example lab.

The instrument server holds it under the run's GRAPHER name ("plot"), so the
run engine's plot keys reach it:

    plot-pcn, plot-tcn   point and trace channel names, once per run
    plot-pts, plot-trs   one point's values and traces, at every point (a run
                         without trace channels writes an empty set of
                         traces, which goes to no window)
    plot-roll            the roll marker (the settings' TOKEN_KEY)

It turns them into the commands of the multi-plot window ("PN", "TN", "PD",
"TD", "ROLL", and the preset pair text "PXY") and into the messages of the live
plot window (CN, Points, Traces, PRoll), and puts them on the windows' queues,
which the launcher (lab_windows.py) attaches with `attach`. Without attached
windows it only counts the points.

The items go to a window in batches: one item of its queue is a list of
items in order, which costs about as much to pickle and move as one item
would, so a queue holds many points and a window keeps up with fast runs.
A batch goes on once it holds BATCH items or a control item, and at the
latest FLUSH_WAIT after its first item. A put never waits, so the server's
reply never waits for a window. When a window's queue is full, the points
(and sets of traces) of a batch are dropped and counted, but a run's
control items (channel names, pair texts, roll markers, clears, and the
launcher's picture and close requests) are never dropped: they wait, in
order, in the outlet, whose thread tries them again every HAND_ON_WAIT;
the points that come while they wait give way to them. At the start of the
next run, and when the windows are detached, the run's last points are
sent and the points it lost are said in one line, window by window: the
points dropped of the run's points, and the sets of traces apart when any
were dropped.

A window that was closed or has died (its process ended, or its queue
closed) is said once, by name, when the driver first finds it so; from then
on nothing is sent to it, and what it is no longer sent is not counted as
dropped, in this run or any later one.

Point values come from the server's decoder as numpy scalars; they go on to
the windows as the same plain Python numbers, which a queue pickles and a
window reads several times faster.

Two more keys: "pictures" (a folder) asks every window to write its picture
there once it has drawn everything sent before; "count" and "windows" read
what the driver received and sent.
"""
import os
import queue
import threading

import numpy as np
import PyQt5.QtCore  # noqa: F401  (PyQt5 before pyqtgraph, which liveplot imports)
from Vesk.Instruments.Instrument import INSTR
from Vesk.Utils import liveplot

OUTLETS = {}  # window name -> Outlet, filled by the launcher

# What a window cannot do without: its commands other than the points and
# traces of a run (multi-plot window), its messages other than Points and
# Traces (live plot window), and the launcher's own requests.
CONTROL_COMMANDS = frozenset(["PN", "TN", "PXY", "TXY", "ROLL", "picture", "close"])
CONTROL_MESSAGES = (liveplot.CN, liveplot.PRoll, liveplot.Clear)
BATCH = 200          # items of a window's queue item at most
FLUSH_WAIT = 0.01    # seconds an item waits for others to share its batch, at most
HAND_ON_WAIT = 0.01  # seconds between the tries to hand on control items for a full queue


def is_control(item):
    """True for an item that must reach its window: anything but a point or
    a set of traces."""
    if type(item) is tuple:
        return len(item) == 2 and isinstance(item[0], str) and item[0] in CONTROL_COMMANDS
    return type(item) in CONTROL_MESSAGES


def is_traces(item):
    """True for a set of traces (one trace item of a window)."""
    if type(item) is tuple:
        return len(item) == 2 and item[0] == "TD"
    return type(item) is liveplot.Traces


class Outlet:
    """One window's queue as the driver sees it: it sends the window's
    items in batches (lists), and counts items, not batches. `title` names
    the window in what the driver says (default: NAME window)."""

    def __init__(self, name, fifo, process=None, title=None):
        self.name = name
        self.title = title or name + " window"
        self.fifo = fifo
        self.process = process
        self.sent = 0
        self.dropped = 0          # items dropped for a full queue, all runs
        self.unsent = 0           # items not sent since the window was found closed
        self.closed = False       # the window was closed or has died (said once)
        self.run_points = 0       # points of the current run, sent or dropped
        self.run_dropped = 0      # points of the current run dropped
        self.run_traces = 0       # sets of traces of the current run, sent or dropped
        self.run_traces_dropped = 0
        self.pending = []         # the batch being gathered
        self.held = []            # control items waiting for room, in order
        self.lock = threading.Lock()
        self.wake = threading.Condition(self.lock)
        self.handing = False      # the outlet's thread runs
        self.hand_on = None       # that thread, the last one started

    def alive(self):
        return self.process is None or self.process.is_alive()

    def window_gone(self):
        """True once the window is closed or has died; the first time, says
        so and lets go of what waits for it (caller holds the lock)."""
        if self.closed:
            return True
        if self.alive():
            return False
        self.close_window()
        return True

    def close_window(self):
        """The window is gone: says so once, naming it; what waits for it is
        not sent (caller holds the lock)."""
        self.closed = True
        self.unsent += len(self.held) + len(self.pending)
        self.held, self.pending = [], []
        print("plot driver: the %s is closed; nothing more is sent to it" % self.title, flush=True)

    def send(self, item):
        control = is_control(item)
        with self.lock:
            if self.window_gone():
                self.unsent += 1
                return
            if not control:
                if is_traces(item):
                    self.run_traces += 1
                else:
                    self.run_points += 1
            if self.held and not control:
                self.lost(item)  # a point gives way to the control items that wait
                return
            self.pending.append(item)
            if control or len(self.pending) >= BATCH:
                self.flush()
            elif not self.handing:
                self.start_hand_on()

    def flush(self):
        """Puts the held items and the pending batch on the queue as one
        batch, without waiting (caller holds the lock). For a full queue the
        points are dropped and the control items held for the outlet's
        thread to try again."""
        if self.window_gone() or not (self.held or self.pending):
            return
        batch = self.held + self.pending
        self.held, self.pending = [], []
        try:
            self.fifo.put_nowait(batch)
        except queue.Full:
            self.held = [item for item in batch if is_control(item)]
            for item in batch:
                if not is_control(item):
                    self.lost(item)
            if self.held:
                self.start_hand_on()
        except (ValueError, OSError):  # the queue was closed: the window is gone
            self.held = batch
            self.close_window()
        else:
            self.sent += len(batch)

    def lost(self, item):
        """Counts a point or set of traces dropped for a full queue (caller
        holds the lock)."""
        self.dropped += 1
        if is_traces(item):
            self.run_traces_dropped += 1
        else:
            self.run_dropped += 1

    def start_hand_on(self):
        """Starts the outlet's thread, or wakes it (caller holds the lock)."""
        if self.handing:
            self.wake.notify()
            return
        self.handing = True
        self.hand_on = threading.Thread(target=self.hand_on_items, name=self.name + " outlet", daemon=True)
        self.hand_on.start()

    def hand_on_items(self):
        """Thread body: flushes the pending batch FLUSH_WAIT after the
        thread started or last flushed, tries the held items again every
        HAND_ON_WAIT, and ends once there is neither."""
        with self.lock:
            while True:
                self.wake.wait(HAND_ON_WAIT if self.held else FLUSH_WAIT)
                if not self.pending and not self.held:
                    self.handing = False
                    return
                self.flush()

    def run_report(self):
        """(points dropped, points, sets of traces dropped, sets of traces)
        of the current run, and starts the next; the run's last points are
        sent first."""
        with self.lock:
            self.flush()
            counts = (self.run_dropped, self.run_points, self.run_traces_dropped, self.run_traces)
            self.run_dropped = self.run_points = self.run_traces_dropped = self.run_traces = 0
        return counts

    def status(self):
        return {"pid": self.process.pid if self.process is not None else None,
                "alive": self.alive(), "closed": self.closed, "sent": self.sent, "dropped": self.dropped,
                "unsent": self.unsent, "pending": len(self.pending), "held": len(self.held),
                "run_dropped": self.run_dropped, "run_points": self.run_points,
                "run_traces_dropped": self.run_traces_dropped, "run_traces": self.run_traces}


def attach(*outlets):
    for outlet in outlets:
        OUTLETS[outlet.name] = outlet


def detach():
    report_run()
    OUTLETS.clear()


def send(name, item):
    outlet = OUTLETS.get(name)
    if outlet is not None:
        outlet.send(item)


def plain(values):
    """The values, numpy scalars among them turned into the same plain
    Python numbers."""
    return [v.item() if isinstance(v, np.generic) else v for v in values]


def report_run():
    """Says in one line how many of the run's points each window lost, when
    any did (and how many of its sets of traces, when any were lost), and
    starts counting the next run."""
    lost = []
    for outlet in OUTLETS.values():
        dropped, points, traces_dropped, traces = outlet.run_report()
        said = []
        if dropped or traces_dropped:
            said.append("%d of %d points" % (dropped, points))
        if traces_dropped:
            said.append("%d of %d sets of traces" % (traces_dropped, traces))
        if said:
            lost.append("%s %s" % (outlet.title, " and ".join(said)))
    if lost:
        print("plot driver: points of the run dropped, a window's queue being full: " + ", ".join(lost),
              flush=True)


class PlotFeed(INSTR):
    """Receives the plot keys of a run and feeds the plot windows."""

    def __init__(self):
        self.count = 0
        self.pair_text = ""      # preset pair text of the multi-plot window
        self.pair_sent = False
        self.live_pair = ()      # (x, y) channels the live window shows first
        self.live_order = None   # positions of the point values, as the live window gets them

    def set_pairs(self, text):
        self.pair_text = str(text)
        self.pair_sent = False

    def set_live(self, x, y):
        self.live_pair = (str(x), str(y))

    def point_names(self, *names):
        report_run()  # a run starts: the last one's losses, if any
        names = [str(n) for n in names]
        send("multi", ("PN", names))
        if self.pair_text and not self.pair_sent:  # once, so a user's own pairs stay
            send("multi", ("PXY", self.pair_text))
            self.pair_sent = True
        # the live window shows its first two channels: put the chosen pair first
        first = [names.index(n) for n in self.live_pair if n in names]
        self.live_order = first + [i for i in range(len(names)) if i not in first]
        send("live", liveplot.CN("P", [names[i] for i in self.live_order]))

    def trace_names(self, *names):
        names = [str(n) for n in names]
        send("multi", ("TN", names))
        send("live", liveplot.CN("T", names))

    def points(self, *values):
        self.count += 1
        values = plain(values)
        send("multi", ("PD", values))
        order = self.live_order
        if order is not None and len(order) == len(values):
            values = [values[i] for i in order]
        send("live", liveplot.Points(values))

    def traces(self, *traces):
        if not traces:  # a run without trace channels: nothing to draw, nothing to count
            return
        traces = list(traces)
        send("multi", ("TD", traces))
        send("live", liveplot.Traces(traces))

    def roll(self, flag):
        if flag:
            send("multi", ("ROLL", None))
            send("live", liveplot.PRoll())

    def pictures(self, folder):
        folder = os.path.abspath(str(folder))
        for name in list(OUTLETS):
            send(name, ("picture", folder))

    W = {"pcn": point_names, "tcn": trace_names, "pts": points, "trs": traces,
         "roll": roll, "pairs": set_pairs, "live": set_live, "pictures": pictures}
    Q = {"count": lambda self, key: self.count,
         "windows": lambda self, key: {n: o.status() for n, o in OUTLETS.items()}}
