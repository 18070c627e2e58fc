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

A put never waits, so the server's reply never waits for a window: an item
for a window whose process has ended, or whose queue is full or closed, is
dropped and counted.

Two more keys: "pictures" (a folder) asks every window to write its picture
there once it has drawn everything sent before; "count" and "windows" read
what the driver received and sent.
"""
import os
import queue

import PyQt5.QtCore  # noqa: F401  (PyQt5 before pyqtgraph, which liveplot imports)
from Vesk.Instruments.Instrument import INSTR
from Vesk.Utils import liveplot

OUTLETS = {}  # window name -> Outlet, filled by the launcher


class Outlet:
    """One window's queue as the driver sees it."""

    def __init__(self, name, fifo, process=None):
        self.name = name
        self.fifo = fifo
        self.process = process
        self.sent = 0
        self.dropped = 0

    def alive(self):
        return self.process is None or self.process.is_alive()

    def send(self, item):
        if not self.alive():
            self.dropped += 1
            return
        try:
            self.fifo.put_nowait(item)
        except (queue.Full, ValueError, OSError):  # full, or closed
            self.dropped += 1
        else:
            self.sent += 1

    def status(self):
        return {"pid": self.process.pid if self.process is not None else None,
                "alive": self.alive(), "sent": self.sent, "dropped": self.dropped}


def attach(*outlets):
    for outlet in outlets:
        OUTLETS[outlet.name] = outlet


def detach():
    OUTLETS.clear()


def send(name, item):
    outlet = OUTLETS.get(name)
    if outlet is not None:
        outlet.send(item)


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
        values = list(values)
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
