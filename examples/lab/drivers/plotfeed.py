"""Plot driver of the example lab.

The instrument server holds it under the run's GRAPHER name ("plot"), so the
run engine's plot keys reach it:

    plot-pcn, plot-tcn   point and trace channel names, once per run
    plot-pts, plot-trs   one point's values and traces, at every point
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
sent and the points it lost are said in one line.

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


class Outlet:
    """One window's queue as the driver sees it: it sends the window's
    items in batches (lists), and counts items, not batches."""

    def __init__(self, name, fifo, process=None):
        self.name = name
        self.fifo = fifo
        self.process = process
        self.sent = 0
        self.dropped = 0          # items dropped, all runs
        self.run_points = 0       # points of the current run, sent or dropped
        self.run_dropped = 0      # points of the current run dropped
        self.pending = []         # the batch being gathered
        self.held = []            # control items waiting for room, in order
        self.lock = threading.Lock()
        self.wake = threading.Condition(self.lock)
        self.handing = False      # the outlet's thread runs
        self.hand_on = None       # that thread, the last one started

    def alive(self):
        return self.process is None or self.process.is_alive()

    def send(self, item):
        control = is_control(item)
        with self.lock:
            if not control:
                self.run_points += 1
            if not self.alive() or (self.held and not control):
                self.lost(control)  # a point gives way to the control items that wait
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
        batch = self.held + self.pending
        self.held, self.pending = [], []
        if not batch:
            return
        if not self.alive():
            self.lose(batch)
            return
        try:
            self.fifo.put_nowait(batch)
        except queue.Full:
            self.held = [item for item in batch if is_control(item)]
            self.lose(item for item in batch if not is_control(item))
            if self.held:
                self.start_hand_on()
        except (ValueError, OSError):  # closed
            self.lose(batch)
        else:
            self.sent += len(batch)

    def lost(self, control):
        """Counts an item that cannot reach the window (caller holds the lock)."""
        self.dropped += 1
        if not control:
            self.run_dropped += 1

    def lose(self, items):
        for item in items:
            self.lost(is_control(item))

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
        """(points dropped, points) of the current run, and starts the next;
        the run's last points are sent first."""
        with self.lock:
            self.flush()
            counts = (self.run_dropped, self.run_points)
            self.run_dropped = self.run_points = 0
        return counts

    def status(self):
        return {"pid": self.process.pid if self.process is not None else None,
                "alive": self.alive(), "sent": self.sent, "dropped": self.dropped, "pending": len(self.pending),
                "held": len(self.held), "run_dropped": self.run_dropped, "run_points": self.run_points}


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
    """Says in one line how many points of the run each window lost, when
    any did, and starts counting the next run."""
    lost = []
    for name, outlet in OUTLETS.items():
        dropped, points = outlet.run_report()
        if dropped:
            lost.append("%s window %d of %d" % (name, dropped, points))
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
