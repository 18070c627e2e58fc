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

A put never waits, so the server's reply never waits for a window. When a
window's queue is full, a point (or a set of traces) is dropped and counted,
but a run's control items (channel names, pair texts, roll markers, clears,
and the launcher's picture and close requests) are never dropped: they wait,
in order, in the outlet, and a thread of the outlet hands them on as soon as
the window has taken what was before them; the points that come while they
wait give way to them. At the start of the next run, and when the windows
are detached, the points a run lost are said in one line.

Point values come from the server's decoder as numpy scalars; they go on to
the windows as the same plain Python numbers, which a queue pickles and a
window reads several times faster.

Two more keys: "pictures" (a folder) asks every window to write its picture
there once it has drawn everything sent before; "count" and "windows" read
what the driver received and sent.
"""
import collections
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
HAND_ON_WAIT = 0.1  # seconds the outlet's thread waits for room before it looks again


def is_control(item):
    """True for an item that must reach its window: anything but a point or
    a set of traces."""
    if type(item) is tuple:
        return len(item) == 2 and isinstance(item[0], str) and item[0] in CONTROL_COMMANDS
    return type(item) in CONTROL_MESSAGES


class Outlet:
    """One window's queue as the driver sees it."""

    def __init__(self, name, fifo, process=None):
        self.name = name
        self.fifo = fifo
        self.process = process
        self.sent = 0
        self.dropped = 0          # points dropped, all runs
        self.run_points = 0       # points of the current run, sent or dropped
        self.run_dropped = 0      # points of the current run dropped
        self.held = collections.deque()  # control items waiting for room, in order
        self.lock = threading.Lock()
        self.hand_on = None       # the thread that hands the held items on

    def alive(self):
        return self.process is None or self.process.is_alive()

    def send(self, item):
        control = is_control(item)
        with self.lock:
            if not control:
                self.run_points += 1
            if not self.alive():
                self.lost(control)
                return
            if self.held:  # control items wait ahead: a point gives way, a control item queues up
                if control:
                    self.held.append(item)
                else:
                    self.lost(control)
                return
            try:
                self.fifo.put_nowait(item)
            except queue.Full:
                if control:
                    self.held.append(item)
                    self.start_hand_on()
                else:
                    self.lost(control)
            except (ValueError, OSError):  # closed
                self.lost(control)
            else:
                self.sent += 1

    def lost(self, control):
        """Counts an item that cannot reach the window (caller holds the lock)."""
        self.dropped += 1
        if not control:
            self.run_dropped += 1

    def start_hand_on(self):
        if self.hand_on is None or not self.hand_on.is_alive():
            self.hand_on = threading.Thread(target=self.hand_on_held, name=self.name + " outlet", daemon=True)
            self.hand_on.start()

    def hand_on_held(self):
        """Thread body: puts the held items on the queue, oldest first, each
        as soon as there is room; ends when none is left, or drops them all
        when the window has ended or its queue was closed."""
        while True:
            with self.lock:
                if not self.held:
                    return
                item = self.held[0]
            if self.alive():
                try:
                    self.fifo.put(item, timeout=HAND_ON_WAIT)
                except queue.Full:
                    continue
                except (ValueError, OSError):  # closed
                    pass
                else:
                    with self.lock:
                        self.held.popleft()
                        self.sent += 1
                    continue
            with self.lock:
                while self.held:
                    self.lost(is_control(self.held.popleft()))
            return

    def run_report(self):
        """(points dropped, points) of the current run, and starts the next."""
        with self.lock:
            counts = (self.run_dropped, self.run_points)
            self.run_dropped = self.run_points = 0
        return counts

    def status(self):
        return {"pid": self.process.pid if self.process is not None else None,
                "alive": self.alive(), "sent": self.sent, "dropped": self.dropped,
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
