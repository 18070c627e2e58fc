"""Benchmarks of the plot windows and the CSV loader, headless, in one run.

lab (run by default): the lab's own path. The example lab's plot driver,
written as the instrument server writes it, with numpy float64 values (as
the server's decoder hands them), feeds both windows through the launcher's
queues (1,000 batches of items) and its queue reader, each window in its own process:
the live plot at 5,000 points/s into a 100,000-point sweep (--lab-sweep),
20,000 points/s in 10,000-point sweeps, 2,000 points/s into a
1,000,000-point sweep (--lab-long-sweep; the sweeps filled up to where the
stream starts before the windows' event loops start). For each window: the batches on its queue and the items in the
driver one second after the stream stopped (goal 0), the items the driver dropped (goal 0), the longest tick,
how long a key press and a close waited (goal: about a second), and the
window's peak memory. The streams last --lab-seconds (default: --seconds,
at most 10 s); --quick runs only these streams, 4 s each, and the small
in-process cases.

sweeps: the same path through whole sweeps at the lab's lengths and rates,
one X channel against three (three curves a plot, the views following the
data): one --lab-sweep sweep at 1,000 points/s (100 s at 100,000 points)
and one --lab-long-sweep sweep at 20,000 points/s (50 s at 1,000,000 points).
channels: the same path with
50 channels at 2,000 points/s in 1,000-point sweeps for --lab-seconds. Same
figures as the lab streams.

Other streams (--cases), each window in its own process reading a multiprocessing queue that
a producer process fills at a steady rate, as the example lab's launcher runs
them (examples/lab/lab_windows.py with drivers/plotfeed.py):

live stream: the live plot (`Vesk.Utils.liveplot.RTP`, its own `run`) fed
Points of 17 channels at 700 points/s for 30 s, a PRoll after every
1000-point sweep. Reports the longest tick, one full redraw (the tick that
takes a single point once the stream has ended), and the backlog (messages
sent but not yet taken) one second after the producer stopped. Targets: no
backlog; longest tick at most the drain budget (50 ms) plus one full redraw.

long sweep: the live plot with --lab-sweep points already in its sweep (put
into its points data set before its event loop starts) fed 5,000 points/s
for --seconds (at most 10 s), no roll: each redraw draws the whole sweep. Reports the longest
tick against the drain budget plus the longest redraw, the backlog one second
after the producer stopped, and the window process's peak memory (VmHWM)
against its memory at its first tick.

grid flood: the multi-plot window fed "PD" items as fast as the producer can
put them for --seconds (at most 10 s) into a queue of at most 10,000 items (the queue stays
full). Reports the longest tick against the reader's budget plus the
longest redraw (a tick's time outside its drain), the backlog one second
after the producer stopped and the window process's peak memory (VmHWM)
against its memory at its first tick.

grid stream: the multi-plot window (`MainWindow(4)`, 16 plots of one X
channel against 16 others) fed "PD" items the same way, a "ROLL" after every
sweep. After every third tick, once the window has painted, the curves that
the tick set (their data changed) get the same arrays again through
pyqtgraph's setData: the floor. As the lab's launcher does, the views follow the data
once the plots are made. Reports the ticks (median and longest), the summed
ticks against the summed floor, and the backlog one second after the
producer stopped. Targets: no backlog; ticks at most 1.3x the floor.

csv: `Vesk.Utils.csvtable.load_mtx_csv` against `numpy.loadtxt` on the same
clean table (one name row, then 500,000 rows of 10 numbers), each in a fresh
process: seconds and peak memory above the process's state before the load
(the process's VmHWM, which a new process starts afresh). Targets: at most
1.0x numpy's time; a peak of at most twice the file's size.

shapes: one sweep of --lab-sweep points in each window (in this process),
its x evenly spaced, over three decades, up and down, constant (the phase
of a real sweep) and read back (jittering): the median time of a redraw and
the paint that shows it, through pyqtgraph's own paint buffers. Target: at
most 3x the evenly spaced sweep.

build: the multi-plot window (in this process) given the names of 50
channels and a pair text of one X against the other 49, ticked (each tick
with the paint after it) until all 49 plots are made: the longest tick.
Target: at most the reader's budget plus a redraw.

grid full redraw: one tick of a 4 x 4 grid that redraws all six generations
of 10,000-point traces (after a form change), against setData of the same
arrays on the same curves. queue drain: 100,000 "PD" items drained by the
window's queue reader into a point box, against a bare loop that appends
the same values to lists.

    PYTHONPATH=build/<dir>/pkg QT_QPA_PLATFORM=offscreen /usr/bin/python3 bench/bench_plots.py [--quick]
        [--cases lab,sweeps,channels,live,long,flood,grid,csv,redraw,drain,shapes,build] [--seconds 30]
        [--lab-seconds 10]
        [--lab-sweep 100000] [--lab-long-sweep 1000000]
"""

import argparse
import collections
import contextlib
import io
import math
import multiprocessing
import os
import queue
import statistics
import sys
import tempfile
import threading
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PyQt5 import QtWidgets  # noqa: E402  (PyQt5 before pyqtgraph)

import numpy as np  # noqa: E402

import buffer_turns  # noqa: E402  (beside this file)

END = "bench: the producer has ended"
DRAIN_BUDGET = 0.050  # seconds a live-plot tick may drain
READER_BUDGET = 0.25  # seconds the multi-plot's reader may drain per tick (QueueHandler.budget)
WINDOW_SIZE = (1200, 800)


class Fifo:
    """The two queue operations the reader uses, over a deque."""

    def __init__(self):
        self.items = collections.deque()

    def empty(self):
        return not self.items

    def get(self):
        return self.items.popleft()

    def put(self, item):
        self.items.append(item)


_app = []


def app():
    """The process's one application object, kept alive for the whole run."""
    if not _app:
        _app.append(QtWidgets.QApplication.instance() or QtWidgets.QApplication([]))
    return _app[0]


# ------------------------------------------------------------ the streams

def channel_names(channels):
    return ["x"] + ["c{}".format(k) for k in range(1, channels)]


def point(k, sweep, channels):
    """The values of point k: the position in its sweep, then waves, as
    numpy float64 scalars (what the server's decoder hands the plot driver)."""
    i = k % sweep
    return [np.float64(i)] + [np.float64(math.sin(0.01 * i + c)) for c in range(1, channels)]


def produce(kind, fifo, shared, rate, seconds, sweep, channels):
    """Process body: names, then `rate` points a second for `seconds`, a roll
    after every sweep, then the end marker. Counts what it sent in `shared`.
    A rate of None: as fast as the queue takes them (a flood)."""
    names = channel_names(channels)
    if kind == "live":
        from Vesk.Utils import liveplot
        fifo.put(liveplot.CN("P", names))
        make_point, make_roll = liveplot.Points, liveplot.PRoll
    else:
        fifo.put(("PN", names))
        fifo.put(("PXY", "(x,{})".format(";".join(names[1:]))))
        make_point, make_roll = (lambda v: ("PD", v)), (lambda: ("ROLL", None))
    sent = 2 if kind != "live" else 1
    total = int(rate * seconds) if rate else None
    start = time.monotonic()
    k = 0
    while k < total if total is not None else time.monotonic() - start < seconds:
        due = min(total, int((time.monotonic() - start) * rate) + 1) if total is not None else k + 200
        while k < due:
            fifo.put(make_point(point(k, sweep, channels)))
            sent += 1
            k += 1
            if k % sweep == 0:
                fifo.put(make_roll())
                sent += 1
        shared["sent"].value = sent
        if total is not None:
            time.sleep(0.002)
    shared["done"].value = time.monotonic()
    fifo.put(END)


class Inlet:
    """The queue as a window reads it (`empty()` and `get()`): the items in
    order, counted in `shared`; the end marker is not handed on, it marks the
    end of the stream."""

    def __init__(self, fifo, shared, probe, follow=None):
        self.fifo = fifo
        self.follow = follow
        self.shared = shared
        self.probe = probe  # the single point of the redraw after the end
        self.ahead = None
        self.ended = False
        self.taken = 0

    def empty(self):
        if self.ahead is not None:
            return False
        if self.ended:
            return True
        try:
            item = self.fifo.get_nowait()
        except queue.Empty:
            return True
        if isinstance(item, str) and item == END:
            self.ended = True
            return True
        self.ahead = item
        return False

    def get(self):
        item, self.ahead = self.ahead, None
        if self.follow is not None and type(item) is tuple and item[0] in ("PN", "PXY"):
            # as the lab's launcher does: once the new plots have been fitted,
            # their views follow the data (the bar's "AR")
            from PyQt5 import QtCore

            QtCore.QTimer.singleShot(0, self.follow)
        if item is not self.probe:
            self.taken += 1
            self.shared["taken"].value = self.taken
        return item


def timed_class(base, inlet_of, bare_floor):
    """A subclass of the window whose tick (`update`, what its timer calls) is
    timed. Once the stream has ended, one more tick takes a single point (a
    full redraw) and the window's application quits."""

    class Timed(base):
        bench_drawing = 0.0  # seconds of the running tick spent redrawing (live plot)

        def updatePlot(self, f):
            t0 = time.monotonic()
            try:
                return base.updatePlot(self, f)
            finally:
                if f:
                    self.bench_drawing += time.monotonic() - t0

        def update(self):
            inlet, shared = inlet_of(self), self.bench_shared
            if not shared["ready"].value:
                self.bench_start_rss = rss_now()  # the window built, its data in place
                shared["ready"].value = 1
            self.bench_drawing = 0.0
            probing = inlet.ended and self.bench_redraw is None
            if probing:
                inlet.ahead = inlet.probe
            before = bare_floor.before(self) if bare_floor else None
            t0 = time.monotonic()
            shared["tick_start"].value = t0
            try:
                base.update(self)
            finally:
                dt = time.monotonic() - t0
                shared["tick_start"].value = 0.0
            if probing:
                self.bench_redraw = dt
                QtWidgets.QApplication.instance().quit()
                return
            if not hasattr(base, "updatePlot"):  # the grid: all but the drain
                self.bench_drawing += dt
            record = {"tick": dt, "floor": None, "curves": 0, "built": False, "draw": self.bench_drawing}
            self.bench_ticks.append(record)
            shared["longest"].value = max(shared["longest"].value, dt)
            if bare_floor:
                bare_floor.replay_later(self, before, record)

    return Timed


class CurvesThatChanged:
    """The floor of a grid tick: setData again, with the same arrays, on the
    curves whose data the tick replaced. It runs once the window has painted
    what the tick set (Qt handles the posted paint requests before the next
    timer), so that, like the tick, it replaces data that has been drawn."""

    @staticmethod
    def curves(w):
        return [c for pw in w.pws for c in pw.plots.values()]

    def __init__(self, every):
        self.every = every  # the floor of every n-th data tick: replays cost the window paints
        self.ticks = 0

    def before(self, w):
        return list(w.pws), {c: c.xData for c in self.curves(w)}

    def replay_later(self, w, before, record):
        from PyQt5 import QtCore

        plots, before = before
        if plots != list(w.pws):
            record["built"] = True  # the tick built the plots: no data tick
            return
        changed = [(c, self.data(c)) for c in self.curves(w) if c not in before or before[c] is not c.xData]
        record["curves"] = len(changed)
        self.ticks += 1
        if not changed or self.ticks % self.every:
            return

        def replay():
            t0 = time.monotonic()
            for c, (x, y) in changed:
                c.setData(x, y)
            record["floor"] = time.monotonic() - t0

        QtCore.QTimer.singleShot(0, replay)

    @staticmethod
    def data(c):
        # pyqtgraph keeps no arrays for a curve without points
        empty = np.zeros(0)
        return (empty, empty) if c.xData is None else (c.xData, c.yData)


def live_window(fifo, shared, results, channels, floor_every, prefill):
    """Process body: the live plot on the stream, through its own `run`; its
    points data set already holds `prefill` points of the current sweep."""
    from Vesk.Utils.liveplot import RTP, Points

    Timed = timed_class(RTP, lambda w: w.fifo, None)
    w = Timed()
    w.bench_shared, w.bench_ticks, w.bench_redraw = shared, [], None
    if prefill:
        w.P.setCN(channel_names(channels))  # the producer's names: the data stay
        for k in range(prefill):
            w.P.up(point(k, prefill + 1, channels))
    with contextlib.redirect_stdout(io.StringIO()):
        w.run(Inlet(fifo, shared, Points(point(1, 2, channels))))
    results.put({"ticks": w.bench_ticks, "redraw": w.bench_redraw, "peak": peak_memory(),
                 "start": w.bench_start_rss})


def grid_window(fifo, shared, results, channels, floor_every, prefill):
    """Process body: the 4 x 4 multi-plot window on the stream."""
    from Vesk.Utils.multigrapher.multiview import MainWindow

    application = QtWidgets.QApplication([])
    Timed = timed_class(MainWindow, lambda w: w.q.fifo, CurvesThatChanged(floor_every))
    with contextlib.redirect_stdout(io.StringIO()):  # the colour-table lines
        w = Timed(4)
    w.bench_shared, w.bench_ticks, w.bench_redraw = shared, [], None
    w.resize(*WINDOW_SIZE)
    w.init_boxes(Inlet(fifo, shared, ("PD", point(1, 2, channels)), w.all_enable_auto_range))
    reader_update = w.q.update

    def timed_drain():  # what the tick spends outside it is its redraw
        t0 = time.monotonic()
        try:
            reader_update()
        finally:
            w.bench_drawing -= time.monotonic() - t0

    w.q.update = timed_drain
    with contextlib.redirect_stdout(io.StringIO()):  # plots print when freed
        application.exec_()
        w.timer.stop()
    results.put({"ticks": w.bench_ticks, "redraw": w.bench_redraw, "plots": len(w.pws), "peak": peak_memory(),
                 "start": w.bench_start_rss})


def stream(kind, rate, seconds, sweep, channels, grace, floor_every=3, prefill=0, maxsize=0):
    """Runs one window against one producer; returns what was measured. A
    rate of None floods a queue of at most `maxsize` items."""
    ctx = multiprocessing.get_context("spawn")
    fifo, results = ctx.Queue(maxsize), ctx.Queue()
    shared = {"sent": ctx.RawValue("q", 0), "taken": ctx.RawValue("q", 0), "done": ctx.RawValue("d", 0.0),
              "tick_start": ctx.RawValue("d", 0.0), "longest": ctx.RawValue("d", 0.0), "ready": ctx.RawValue("q", 0)}
    body = live_window if kind == "live" else grid_window
    window = ctx.Process(target=body, args=(fifo, shared, results, channels, floor_every, prefill),
                         name=kind + " window")
    window.start()
    # the window is up (its first tick has run) before the stream starts
    started = time.monotonic()
    while not shared["ready"].value and time.monotonic() - started < 120 and window.is_alive():
        time.sleep(0.05)
    time.sleep(0.5)
    producer = ctx.Process(target=produce, args=(kind, fifo, shared, rate, seconds, sweep, channels),
                           name=kind + " producer")
    producer.start()
    # the producer's process ends only once the window has taken what it
    # sent (its queue's feeder flushes first): the end of sending is its mark
    while not shared["done"].value:
        if producer.exitcode not in (None, 0):
            window.kill()
            raise RuntimeError("the {} producer failed".format(kind))
        time.sleep(0.05)
    done, sent = shared["done"].value, shared["sent"].value
    time.sleep(max(0.0, done + 1.0 - time.monotonic()))
    backlog = sent - shared["taken"].value
    caught_up = None
    while time.monotonic() < done + 1.0 + grace:
        if shared["taken"].value >= sent:
            caught_up = time.monotonic() - done
            break
        time.sleep(0.05)
    out = {"backlog": backlog, "sent": sent, "caught_up": caught_up, "stuck": None}
    try:
        out.update(results.get(timeout=max(1.0, done + 1.0 + grace - time.monotonic())))
    except queue.Empty:
        started = shared["tick_start"].value
        out.update(ticks=[], redraw=None, stuck=time.monotonic() - started if started else None)
        window.terminate()
    for process in (window, producer):
        process.join(5)
        if process.is_alive():
            process.kill()
            process.join()
    out["longest"] = max(shared["longest"].value, out["stuck"] or 0.0)
    for q in (fifo, results):
        q.cancel_join_thread()
    return out


# ------------------------------------------------------------ the loaders

def write_table(path, rows, cols, seed=1):
    """A clean table in the loader's format: a name row, then numbers."""
    rng = np.random.default_rng(seed)
    with open(path, "w") as f:
        f.write("table\n")
        for start in range(0, rows, 50_000):
            block = rng.standard_normal((min(50_000, rows - start), cols)) * 1e3
            np.savetxt(f, block, fmt="%.12g", delimiter=",")


def rss_now():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_memory():
    """This process's peak resident memory in bytes (VmHWM). A new process
    starts its own, where ru_maxrss would carry its parent's peak."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def load_in_process(which, path, results):
    """Process body: one load of `path`; seconds, peak memory above the
    process's state before the load, and a checksum of the table."""
    from Vesk.Utils import csvtable

    before = rss_now()
    t0 = time.perf_counter()
    if which == "vesk":
        table = csvtable.load_mtx_csv(path)["table"]
    else:
        table = np.loadtxt(path, delimiter=",", skiprows=1)
    seconds = time.perf_counter() - t0
    peak = peak_memory() - before
    results.put((seconds, peak, table.shape, float(np.sum(table)), table[-1].tolist()))


def csv_load(rows, cols):
    """Returns ((vesk seconds, peak), (numpy seconds, peak), file bytes)."""
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "table.csv")
        write_table(path, rows, cols)
        size = os.path.getsize(path)
        measured = {}
        for which in ("numpy", "vesk"):
            results = ctx.Queue()
            p = ctx.Process(target=load_in_process, args=(which, path, results))
            p.start()
            measured[which] = results.get()
            p.join()
    (tv, pv, shape_v, sum_v, last_v), (tn, pn, shape_n, sum_n, last_n) = measured["vesk"], measured["numpy"]
    assert shape_v == shape_n and last_v == last_n and sum_v == sum_n, "the loaders disagree"
    return (tv, pv), (tn, pn), size


# ------------------------------------------------------------ in-process cases

def grid_full_redraw(reps=5, points=10_000, form="real"):
    """Returns (tick seconds, bare seconds) summed over `reps` turns each."""
    app()
    from Vesk.Utils.multigrapher.multiview import MainWindow, forms, ridx
    with contextlib.redirect_stdout(io.StringIO()):  # the colour-table lines
        w = MainWindow(4)
    w.timer.stop()
    fifo = Fifo()
    w.init_boxes(fifo)
    names = ["t"] + ["c{}".format(k) for k in range(16)]
    fifo.put(("TN", names))
    fifo.put(("TXY", "(t,{})".format(";".join(names[1:]))))
    rng = np.random.default_rng(1)
    for _ in range(6):
        fifo.put(("TD", [np.linspace(0, 1, points)] + [rng.standard_normal(points) for _ in names[1:]]))
    w.ab.tb.setChecked(True)
    for combo in (w.ab.ts.fx, w.ab.ts.fy):
        combo.setCurrentIndex(combo.findText(form))
    w.ab.generateXYFM()
    for _ in range(16):  # the plots are made a few per tick
        w.update()
    assert len(w.pws) == 16 and w.ncol == 4
    # what the bare loop hands to setData: the same arrays the tick draws
    fx, fy = forms[form], forms[form]
    arrays = [[(fx(w.t.get_data(g, pw.xname, pw.yname)[0], 0), fy(w.t.get_data(g, pw.xname, pw.yname)[1], 0))
               for g in ridx] for pw in w.pws]
    curves = [[pw.plots[g] for g in ridx] for pw in w.pws]

    tick = bare = 0.0
    for _ in range(reps):
        w.ab.generateXYFM()  # the forms read again: every generation is redrawn
        t0 = time.perf_counter()
        w.update()
        tick += time.perf_counter() - t0
        t0 = time.perf_counter()
        for plot_curves, plot_arrays in zip(curves, arrays):
            for curve, (x, y) in zip(plot_curves, plot_arrays):
                curve.setData(x, y)
        bare += time.perf_counter() - t0
    with contextlib.redirect_stdout(io.StringIO()):
        w.close()
    return tick, bare


def shown_grid(ncol):
    """A multi-plot window of `ncol` columns, shown, its timer stopped (the
    bench ticks it), reading a Fifo: (window, fifo)."""
    from Vesk.Utils.multigrapher.multiview import MainWindow

    app()
    with contextlib.redirect_stdout(io.StringIO()):  # the colour-table lines
        w = MainWindow(ncol)
    w.timer.stop()
    fifo = Fifo()
    w.init_boxes(fifo)
    w.resize(*WINDOW_SIZE)
    w.show()
    return w, fifo


def sweep_shapes(points):
    """The x of a lab's sweeps of `points` points, by name: evenly spaced,
    over three decades, up and down, constant (the phase of a real sweep),
    read back (jittering by two steps)."""
    k = np.arange(points)
    even = 1.0 + 0.5 * k
    half = points // 2
    return {"even": even, "log": np.geomspace(1e3, 1e6, points),
            "up-and-down": np.concatenate([even[:half], even[points - half - 1::-1][: points - half]]),
            "constant": np.zeros(points), "measured": even + np.random.default_rng(3).normal(0, 1.0, points)}


def shape_paints(points, reps=3):
    """Median seconds of a redraw and the paint that shows it, of one sweep of
    `points` points in each window, by the shape of its x: {shape: (live,
    multi)}. The curves paint through pyqtgraph's own buffers, so that the
    figures are what the thinning hands Qt."""
    from PyQt5 import QtWidgets as W  # noqa: F401
    from pyqtgraph.graphicsItems.PlotCurveItem import LineSegments
    from pyqtgraph.graphicsItems.ScatterPlotItem import PixmapFragments

    from Vesk.Utils import liveplot as lp

    qapp = app()
    k = np.arange(points)
    # a resonance on a slow wave: smooth at the scale of a pixel, as a
    # measured sweep far denser than the pixels is
    y = 3 * np.sin(k * 15.0 / points) - 8 / (1 + ((k - 0.68 * points) * 200.0 / points) ** 2)

    def own_buffers(curves):
        for c in curves:
            c.curve._lineSegments = LineSegments()
            c.scatter._pixmapFragments = PixmapFragments()

    def median_paint(redraw, widget):
        times = []
        for _ in range(reps):
            t0 = time.perf_counter()
            redraw()
            widget.repaint()
            qapp.processEvents()
            times.append(time.perf_counter() - t0)
        return statistics.median(times)

    out = {}
    for shape, x in sweep_shapes(points).items():
        values = [[np.float64(a), np.float64(b)] for a, b in zip(x, y)]  # as the decoder hands them
        live = lp.RTP()
        live.initGui()
        live.resize(*WINDOW_SIZE)
        live.show()
        own_buffers(live.plots.values())
        live.P.setCN(["x", "y"])
        for v in values:
            live.P.up(v)
        live.update_comb()
        live.switch_to_last_option()
        t_live = median_paint(lambda: live.updatePlot(True), live.plt)
        live.close()
        multi, fifo = shown_grid(1)
        multi.ab.ps.fx.set_idx(2)  # real: the x as they are
        multi.p.set_CN(["x", "y"])
        for v in values:
            multi.p.ap(v)
        fifo.put(("PN", ["x", "y"]))
        fifo.put(("PXY", "(x,y)"))
        multi.update()  # makes the plot, and fits it to the sweep
        own_buffers(multi.pws[0].plots.values())

        def full_redraw():
            multi._drawn = None  # every generation again
            multi.update()

        t_multi = median_paint(full_redraw, multi.pws[0])
        with contextlib.redirect_stdout(io.StringIO()):
            multi.close()
        out[shape] = (t_live, t_multi)
    return out


def plot_building(channels, points=100):
    """The multi-plot window's ticks from the names of `channels` channels
    (one X against the others) until all their plots are made and painted:
    (longest tick with the paint after it, all of them, ticks) in seconds."""
    qapp = app()
    names = ["f/Hz"] + ["ch{}/V".format(k) for k in range(1, channels)]
    w, fifo = shown_grid(3)
    qapp.processEvents()
    fifo.put(("PN", names))
    fifo.put(("PXY", "(f/Hz,{})".format(";".join(names[1:]))))
    for k in range(points):
        fifo.put(("PD", lab_point(k, points, channels)))
    longest, ticks, start = 0.0, 0, time.perf_counter()
    while ticks < 10 * channels and (len(w.pws) < channels - 1 or ticks < 2):
        t0 = time.perf_counter()
        w.update()
        qapp.processEvents()
        longest = max(longest, time.perf_counter() - t0)
        ticks += 1
    total = time.perf_counter() - start
    with contextlib.redirect_stdout(io.StringIO()):
        w.close()
    return longest, total, ticks


def report_shapes(points, paints):
    even_live, even_multi = paints["even"]
    for shape, (t_live, t_multi) in paints.items():
        note = "live {:.1f}x, multi {:.1f}x the even sweep".format(t_live / even_live, t_multi / even_multi)
        row("{:,}-point {} sweep: redraw + paint, live".format(points, shape), ms(t_live), ms(3 * even_live),
            ("<= 3x the even sweep", t_live <= 3 * even_live), note)
        row("{:,}-point {} sweep: redraw + paint, multi".format(points, shape), ms(t_multi), ms(3 * even_multi),
            ("<= 3x the even sweep", t_multi <= 3 * even_multi), "")
    print("shapes, redraw + paint, live | multi: " + ", ".join(
        "{} {:.1f} | {:.1f} ms".format(shape, 1e3 * t_live, 1e3 * t_multi) for shape, (t_live, t_multi) in paints.items()))


def queue_drain(items=100_000, channels=4, kind=queue.Queue):
    """Returns (reader seconds, bare seconds) for `items` "PD" items."""
    from Vesk.Utils.multigrapher.boxes import PointDataBox, TraceDataBox
    from Vesk.Utils.multigrapher.inbox import QueueHandler
    names = ["c{}".format(k) for k in range(channels)]
    data = [tuple(float(k * channels + c) for c in range(channels)) for k in range(items)]

    fifo = kind()
    p = PointDataBox()
    p.set_CN(names)
    h = QueueHandler()
    h.set_instruments(None, None, fifo, p, TraceDataBox())
    for d in data:
        fifo.put(("PD", d))
    t0 = time.perf_counter()
    h.update()
    reader = time.perf_counter() - t0
    assert len(p.box[0][0]) == items

    fifo = kind()
    for d in data:
        fifo.put(("PD", d))
    lists = [[] for _ in names]
    t0 = time.perf_counter()
    while not fifo.empty():
        cmd, values = fifo.get()
        for lst, v in zip(lists, values):
            lst.append(v)
    bare = time.perf_counter() - t0
    assert len(lists[0]) == items
    return reader, bare


# ------------------------------------------------------------ paint buffers and memory
#
# paint: the multi-plot window's redraw and paint with its curves' kept paint
# buffers against pyqtgraph's own (a new array whenever a curve's length
# changes), taking turns on the same window: a 4 x 4 grid of traces, six
# generations of --points points each (a 2-D scan: every paint the same
# lengths), and a 4 x 4 grid of points whose newest generation of 1,000
# points grows by 25 points a tick (cut back to 1,000 before each turn). Medians of 3 x --reps turns; the ratio kept / own.
#
# memory: the multi-plot window in its own process, fed --rate points a
# second of 4 channels in --sweep-point sweeps, a "ROLL" after each, for
# --seconds; its resident memory read every half second and its growth, once
# the generations are full and at the earliest after a third of the run,
# fitted by a line, per hour.
#
# million: both windows on the lab's path (below), their sweep already holding
# --long-points points (1,000,000 by default), fed 2,000 points/s for
# --lab-seconds: how long their longest key and their close waited.

def grid_paint_turns(w, step, rounds):
    """Median seconds of `step` with the kept buffers and with pyqtgraph's own."""
    return buffer_turns.side_by_side([pw.plots[g] for pw in w.pws for g in pw.plots], step, rounds)


def filled_grid(items, traces=False):
    """A shown multi-plot window of four columns, ticked until it has taken
    `items` and made its 16 plots, its views following the data: (window, fifo)."""
    w, fifo = shown_grid(4)
    for item in items:
        fifo.put(item)
    if traces:
        w.ab.tb.setChecked(True)
    for _ in range(100):  # plots made a few a tick
        w.update()
        if not fifo.items and len(w.pws) == 16:
            break
    w.all_enable_auto_range()
    QtWidgets.QApplication.processEvents()  # the plots laid out and shown
    return w, fifo


def grid_paint(reps=5, points=10_000):
    """[(case, short name, kept seconds, own seconds)] of the multi-plot window."""
    rows = []
    rng = np.random.default_rng(1)
    names = ["t"] + ["c{}".format(k) for k in range(16)]
    scan = [("TN", names), ("TXY", "(t,{})".format(";".join(names[1:])))]
    x = np.sort(rng.uniform(0.0, 1.0, points))
    scan += [("TD", [x] + [np.sin(7.0 * x + k) + 0.1 * rng.standard_normal(points) for k in range(16)])
             for _ in range(6)]
    w, _ = filled_grid(scan, traces=True)

    def full():
        w.ab.generateXYFM()  # the forms read again: every generation is redrawn
        t = time.perf_counter()
        w.update()
        w.grab()
        return time.perf_counter() - t

    rows.append(("4x4 grid, 6 generations of {} points".format(points), "2-D scan")
                + grid_paint_turns(w, full, 3 * reps))
    with contextlib.redirect_stdout(io.StringIO()):
        w.close()
    w, fifo = filled_grid([("PN", names), ("PXY", "(t,{})".format(";".join(names[1:])))])
    added = [("PD", [np.float64(k)] + [np.float64(math.sin(0.01 * k + c)) for c in range(16)])
             for k in range(1025)]
    for item in added[:1000]:  # a sweep under way
        fifo.put(item)
    w.update()

    def grown():
        """The newest generation cut back to its 1,000 points, then a tick
        that takes 25 more: every turn the same work, a new length each paint."""
        for values in w.p.box[0]:
            del values[1000:]
        for item in added[1000:]:
            fifo.put(item)
        w.__dict__.pop("__draw_pace__", None)  # every turn's tick redraws
        t = time.perf_counter()
        w.update()
        w.grab()
        return time.perf_counter() - t

    rows.append(("4x4 grid, newest generation 1,000 + 25 points a tick", "growing")
                + grid_paint_turns(w, grown, 6 * reps))
    with contextlib.redirect_stdout(io.StringIO()):
        w.close()
    return rows


def report_paint(rows):
    for case, _, kept, own in rows:
        row("paint: " + case, ms(kept), ms(own), ("kept / own buffers {:.2f}x".format(kept / own), True))
    print("multi paint kept/own: " + "; ".join("{} {:.2f}x ({:.2f}/{:.2f} ms)".format(
        short, kept / own, 1e3 * kept, 1e3 * own) for _, short, kept, own in rows))


def multi_memory_window(fifo, stopped, out):
    """The multi-plot window on `fifo`, its resident memory read every half
    second; closes once the producer stopped and the queue is empty."""
    from PyQt5 import QtCore
    from PyQt5 import QtWidgets as W

    application = W.QApplication([])
    from Vesk.Utils.multigrapher.multiview import MainWindow
    with contextlib.redirect_stdout(io.StringIO()):
        w = MainWindow(2)
    w.resize(*WINDOW_SIZE)
    w.show()
    w.init_boxes(fifo)
    samples, start = [], time.monotonic()

    def sample():
        samples.append((time.monotonic() - start, rss_now() / 1024))
        if stopped.value and fifo.empty():
            application.quit()

    timer = QtCore.QTimer()
    timer.timeout.connect(sample)
    timer.start(500)
    with contextlib.redirect_stdout(io.StringIO()):
        application.exec_()
        w.timer.stop()
    out.put(samples)


def multi_memory(rate=1000, seconds=30.0, sweep=1000):
    """(MiB after the first third, growth in MiB an hour after it, samples)."""
    ctx = multiprocessing.get_context("spawn")
    fifo, out, stopped = ctx.Queue(), ctx.Queue(), ctx.RawValue("i", 0)
    window = ctx.Process(target=multi_memory_window, args=(fifo, stopped, out))
    window.start()
    try:
        names = ["x", "a", "b", "c"]
        fifo.put(("PN", names))
        fifo.put(("PXY", "(x,a);(x,b);(x,c)"))
        start, n = time.monotonic(), 0
        while time.monotonic() - start < seconds:
            due = int((time.monotonic() - start) * rate)
            while n < due:
                i = n % sweep
                fifo.put(("PD", [np.float64(i)] + [np.float64(math.sin(0.01 * i + c)) for c in range(3)]))
                n += 1
                if i == sweep - 1:
                    fifo.put(("ROLL", None))
            time.sleep(0.005)
        stopped.value = 1
        samples = out.get(timeout=seconds + 120)
    finally:
        window.join(30)
        if window.is_alive():
            window.kill()
        fifo.cancel_join_thread()
    # the six generations full and the caches settled: the rest of the run
    full = max(7 * sweep / rate + 5.0, seconds / 3)
    kept = [(t, kib) for t, kib in samples if full <= t <= seconds]
    if len(kept) < 2:
        return float("nan"), float("nan"), len(kept)
    slope = np.polyfit([t for t, _ in kept], [kib for _, kib in kept], 1)[0]  # KiB a second
    return kept[0][1] / 1024, slope * 3600 / 1024, len(kept)


# ------------------------------------------------------------ the lab's own path
#
# The plot driver of the example lab (examples/lab/drivers/plotfeed.py) in
# this process, standing for the instrument server that holds it: it is
# written as the server writes it (item assignment of the run's plot keys),
# with numpy float64 values, as the server's decoder hands them. It feeds
# both windows, each in its own process reading the launcher's queue
# (examples/lab/lab_windows.py: a queue of QUEUE_SIZE batches, its Inlet, the
# windows' signed display forms), so the queue pickles numpy scalars as in
# the lab. A window's body is the launcher's, with its ticks timed and a
# helper thread that posts a key press (at a quarter, half and three quarters
# of the stream and at its end) and, once the backlog has been read, a close
# request: what a user's key and close would wait.

LAB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "lab")


def lab_modules():
    for folder in (LAB, os.path.join(LAB, "drivers")):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    import lab_windows
    import plotfeed
    return lab_windows, plotfeed


def lab_names(channels):
    return ["x"] + ["v{}".format(k) for k in range(1, channels)]


def lab_point(k, sweep, channels):
    """Point k's values as the decoder hands them: numpy float64 scalars."""
    i = k % sweep
    return [np.float64(i)] + [np.float64(math.sin(0.001 * i + c)) for c in range(1, channels)]


def lab_window(kind, fifo, shared, results, names, prefill, parent):
    """Process body: the launcher's window of `kind` ("multi" or "live") on
    its queue, its ticks timed; its data set already holds `prefill` points of
    the sweep (the names are those the stream sends, so they stay)."""
    lab_windows, _ = lab_modules()
    lab_windows.prepare_window_process(True)
    from PyQt5 import QtCore, QtGui
    from PyQt5 import QtWidgets as W

    if kind == "multi":
        from Vesk.Utils.multigrapher.multiview import MainWindow as Base
    else:
        from Vesk.Utils.liveplot import RTP as Base
    timing = {"longest": 0.0, "ticks": 0, "keys": [], "posted": []}

    class Timed(Base):
        def update(self):
            if not shared["ready"].value:
                shared["ready"].value = 1
            t0 = time.monotonic()
            try:
                Base.update(self)
            finally:
                dt = time.monotonic() - t0
                timing["longest"] = max(timing["longest"], dt)
                timing["ticks"] += 1

        def keyPressEvent(self, event):
            if timing["posted"]:
                timing["keys"].append(time.monotonic() - timing["posted"].pop(0))
            Base.keyPressEvent(self, event)

    def helper(w):
        """Posts the keys and the close the bench asks for (Qt's postEvent and
        queued calls may come from any thread)."""
        posted = 0
        while not shared["close"].value:
            if shared["keys"].value > posted:
                posted += 1
                timing["posted"].append(time.monotonic())
                key = QtCore.Qt.Key_P if kind == "live" else QtCore.Qt.Key_Equal
                W.QApplication.postEvent(w, QtGui.QKeyEvent(QtCore.QEvent.KeyPress, key, QtCore.Qt.NoModifier))
            time.sleep(0.01)
        timing["close_at"] = time.monotonic()
        QtCore.QMetaObject.invokeMethod(w, "close", QtCore.Qt.QueuedConnection)

    def prefilled(add):
        for k in range(prefill):
            add(lab_point(k, 10**12, len(names)))

    with contextlib.redirect_stdout(io.StringIO()):  # the colour-table lines, plots freed
        if kind == "multi":
            application = W.QApplication([])
            w = Timed()
            w.resize(*WINDOW_SIZE)
            inlet = lab_windows.Inlet(fifo, w, "multi-plot", parent, True)
            w.init_boxes(inlet)
            lab_windows.signed_multi_plot(w)
            if prefill:
                w.p.set_CN(names)
                prefilled(w.p.ap)
            threading.Thread(target=helper, args=(w,), daemon=True).start()
            application.exec_()
            w.timer.stop()
        else:
            w = Timed()
            lab_windows.signed_live_plot(w)
            if prefill:
                w.P.setCN(names)
                prefilled(w.P.up)
            inlet = lab_windows.Inlet(fifo, w, "live-plot", parent, True)
            threading.Thread(target=helper, args=(w,), daemon=True).start()
            w.run(inlet)
    ended = time.monotonic()
    results.put({"kind": kind, "longest": timing["longest"], "ticks": timing["ticks"], "keys": timing["keys"],
                 "close": ended - timing.get("close_at", ended), "peak": peak_memory(),
                 "taken": sum(inlet.counts.values())})


def lab_stream(rate, seconds, sweep, channels, prefill=0, grace=30):
    """One run on the lab's path at `rate` points a second for `seconds`;
    returns the driver's and each window's figures."""
    lab_windows, plotfeed = lab_modules()
    ctx = multiprocessing.get_context("spawn")
    names = lab_names(channels)
    shared = {k: ctx.RawValue("q", 0) for k in ("ready", "keys", "close")}
    windows = {}
    results = ctx.Queue()
    outlets = []
    for kind in ("multi", "live"):
        fifo = ctx.Queue(lab_windows.QUEUE_SIZE)
        fifo.cancel_join_thread()
        mine = dict(shared, ready=ctx.RawValue("q", 0))
        process = ctx.Process(target=lab_window, args=(kind, fifo, mine, results, names, prefill, os.getpid()),
                              name="bench " + kind + " window")
        process.start()
        windows[kind] = (process, mine)
        outlets.append(plotfeed.Outlet(kind, fifo, process))
    plotfeed.attach(*outlets)
    try:
        started = time.monotonic()
        while not all(s["ready"].value for _, s in windows.values()) and time.monotonic() - started < 300:
            time.sleep(0.05)
        time.sleep(0.5)
        feed = plotfeed.PlotFeed()
        feed["pairs"] = "(x,{})".format(";".join(names[1:]))
        with contextlib.redirect_stdout(io.StringIO()):
            feed["pcn"] = names
        feed["tcn"] = []
        total = int(rate * seconds)
        start = time.monotonic()
        keys_at = [total // 4, total // 2, 3 * total // 4]
        k = 0
        while k < total:
            due = min(total, int((time.monotonic() - start) * rate) + 1)
            while k < due:
                feed["pts"] = lab_point(prefill + k, sweep, channels)
                k += 1
                if (prefill + k) % sweep == 0:
                    feed["roll"] = True
                if k in keys_at:
                    shared["keys"].value += 1
            time.sleep(0.002)
        stopped = time.monotonic()
        shared["keys"].value += 1  # a key at the stop
        sent = {o.name: o.sent for o in outlets}
        time.sleep(max(0.0, stopped + 1.0 - time.monotonic()))
        backlog = {o.name: queued(o) for o in outlets}
        caught = {}
        while time.monotonic() < stopped + 1.0 + grace and len(caught) < len(outlets):
            for o in outlets:
                if o.name not in caught and queued(o) == 0:
                    caught[o.name] = time.monotonic() - stopped
            time.sleep(0.05)
        out = {"rate": total / (stopped - start), "sent": sent, "backlog": backlog, "caught": caught,
               "dropped": {o.name: o.dropped for o in outlets}, "windows": {}}
        shared["close"].value = 1
        for _ in outlets:
            try:
                r = results.get(timeout=grace + 30)
            except queue.Empty:
                break
            out["windows"][r["kind"]] = r
    finally:
        plotfeed.OUTLETS.clear()
        for process, _ in windows.values():
            process.join(10)
            if process.is_alive():
                process.kill()
                process.join()
        results.cancel_join_thread()
    return out


def queued(outlet):
    """The batches on a window's queue and the items still in the driver."""
    return outlet.fifo.qsize() + len(outlet.pending) + len(outlet.held)


def report_lab(label, r):
    print("{}: {:.0f} points/s sent".format(label, r["rate"]))
    for kind in ("live", "multi"):
        w = r["windows"].get(kind)
        caught = r["caught"].get(kind)
        name = "  {} window".format(kind)
        row(name + ": backlog 1 s after stop", str(r["backlog"][kind]), "0",
            ("batches/items queued", r["backlog"][kind] == 0),
            "{} sent; caught up {}".format(r["sent"][kind], "{:.1f} s after the stop".format(caught)
                                          if caught is not None else "not within the wait"))
        row(name + ": items dropped", str(r["dropped"][kind]), "0", ("by the plot driver", r["dropped"][kind] == 0))
        if w is None:
            row(name + ": window figures", "—", "—", ("no report", False))
            continue
        row(name + ": longest tick", ms(w["longest"]), "—", ("", True), "{} ticks".format(w["ticks"]))
        key = max(w["keys"]) if w["keys"] else None
        row(name + ": key answered after", ms(key), "1000.0 ms", ("about a second", key is not None and key <= 1.2),
            "{} keys, longest shown".format(len(w["keys"])))
        row(name + ": close answered after", ms(w["close"]), "1000.0 ms", ("about a second", w["close"] <= 1.2))
        row(name + ": peak memory", "{:.0f} MiB".format(w["peak"] / 2**20), "—", ("", True))


# ------------------------------------------------------------ report

def row(case, measured, reference, verdict, note=""):
    print("{:<46} {:>14} {:>14} {:>22} {:>5}  {}".format(case, measured, reference, verdict[0],
                                                        "ok" if verdict[1] else "MISS", note))


def ms(seconds):
    return "—" if seconds is None else "{:.1f} ms".format(seconds * 1e3)


def ratio_row(case, measured, floor, limit, unit=" s", note=""):
    ratio = measured / floor
    row(case, "{:.3f}{}".format(measured, unit), "{:.3f}{}".format(floor, unit),
        ("{:.2f}x (limit {}x)".format(ratio, limit), ratio <= limit), note)


def backlog_row(case, r):
    caught = r["caught_up"]
    note = "{} sent; caught up {}".format(r["sent"], "{:.1f} s after the end".format(caught) if caught is not None
                                          else "not within the wait")
    row(case, str(r["backlog"]), "0", ("backlog 1 s after end", r["backlog"] == 0), note)


def report_ticks(r, label, budget):
    """The longest tick against the budget plus the longest redraw (the
    tick's time outside its drain), and the window process's peak memory."""
    draws = [t["draw"] for t in r["ticks"]] + ([r["redraw"]] if r["redraw"] is not None else [])
    redraw = max(draws) if draws else None
    limit = None if redraw is None else (budget + redraw) * 1.1
    stuck = " (a tick still running when given up)" if r["stuck"] else ""
    row(label + ": longest tick", ms(r["longest"]), "—" if limit is None else ms(limit),
        ("<= {:.0f} ms + redraw, +10%".format(budget * 1e3), limit is not None and r["longest"] <= limit),
        "longest redraw {}{}; {} ticks".format(ms(redraw), stuck, len(r["ticks"])))
    if "peak" in r:
        row(label + ": window peak memory", "{:.0f} MiB".format(r["peak"] / 2**20),
            "{:.0f} MiB".format(r["start"] / 2**20), ("vs. at its first tick", True),
            "the reference: the window's memory when its first tick ran")


def report_live(r, label):
    backlog_row(label + ": backlog", r)
    report_ticks(r, label, DRAIN_BUDGET)


def report_grid(r, label):
    backlog_row(label + ": backlog", r)
    data_ticks = [t for t in r["ticks"] if not t["built"]]
    built = [t["tick"] for t in r["ticks"] if t["built"]]
    replayed = [t for t in data_ticks if t["floor"] is not None]
    if not replayed:
        row(label + ": ticks", "—", "—", ("no tick finished", False))
        return
    if built:
        row(label + ": ticks that built the plots", ms(max(built)), "—", ("not a data tick", True),
            "{} such tick(s), left out below".format(len(built)))
    durations = [t["tick"] for t in data_ticks]
    ratio_row(label + ": ticks / bare setData", sum(t["tick"] for t in replayed), sum(t["floor"] for t in replayed),
              1.3, note="{} ticks ({} replayed), median {}, longest {}; {:.1f} curves set per tick".format(
                  len(data_ticks), len(replayed), ms(statistics.median(durations)), ms(max(durations)),
                  sum(t["curves"] for t in data_ticks) / len(data_ticks)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=30, help="length of each stream")
    parser.add_argument("--rate", type=float, default=700, help="points a second in the streams")
    parser.add_argument("--sweep", type=int, default=1000, help="points per sweep in the streams")
    parser.add_argument("--channels", type=int, default=17, help="channels of a point in the streams")
    parser.add_argument("--grace", type=float, default=15, help="seconds a window may lag before it is given up")
    parser.add_argument("--floor-every", type=int, default=3, help="grid ticks per replayed floor")
    parser.add_argument("--rows", type=int, default=500_000, help="rows of the CSV table")
    parser.add_argument("--cols", type=int, default=10, help="numbers per row of the CSV table")
    parser.add_argument("--reps", type=int, default=5, help="full-redraw ticks measured")
    parser.add_argument("--points", type=int, default=10_000, help="points per trace in the full redraw")
    parser.add_argument("--items", type=int, default=100_000, help="queue items drained")
    parser.add_argument("--cases", default="lab,sweeps,channels,live,long,flood,grid,csv,redraw,drain,shapes,build",
                        help="comma-separated subset of lab (the lab's own path), sweeps (whole long sweeps on "
                             "it), channels (50 channels on it), live, long, flood, grid, csv, redraw, drain, "
                             "shapes, build; paint, memory and million run when asked for")
    parser.add_argument("--long-points", type=int, default=1_000_000,
                        help="points already in the sweep of the million case")
    parser.add_argument("--lab-seconds", type=float,
                        help="length of each stream on the lab's path (default: --seconds, at most 10)")
    parser.add_argument("--lab-sweep", type=int, default=100_000,
                        help="points of a long sweep on the lab's path and in the long-sweep stream")
    parser.add_argument("--lab-long-sweep", type=int, default=1_000_000,
                        help="points of the longest sweep on the lab's path")
    parser.add_argument("--quick", action="store_true",
                        help="the lab's path only, 4 s streams, and the in-process cases made smaller")
    args = parser.parse_args()
    cases = set(args.cases.split(","))
    if args.lab_seconds is None:
        args.lab_seconds = min(args.seconds, 10)
    if args.quick:
        cases &= {"lab", "redraw", "drain"}
        args.lab_seconds = min(args.lab_seconds, 4)
        args.reps, args.points = 2, 5_000

    print("{:<46} {:>14} {:>14} {:>22} {:>5}".format("case", "Vesk", "reference", "target", ""))
    sweep, long_sweep = args.lab_sweep, args.lab_long_sweep
    if "lab" in cases:
        seconds = args.lab_seconds
        # the live plot's sweep reaches its length as the stream ends
        report_lab("lab path: 5,000 points/s into a {:,}-point sweep, {:g} s".format(sweep, seconds),
                   lab_stream(5000, seconds, sweep, 5, prefill=max(0, sweep - int(5000 * seconds))))
        report_lab("lab path: 20,000 points/s, 10,000-point sweeps, {:g} s".format(seconds),
                   lab_stream(20000, seconds, 10_000, 5))
        report_lab("lab path: 2,000 points/s into a {:,}-point sweep, {:g} s".format(long_sweep, seconds),
                   lab_stream(2000, seconds, long_sweep, 3, prefill=max(0, long_sweep - int(2000 * seconds))))
    if "sweeps" in cases:
        # whole sweeps at the lab's own lengths and rates, three curves a plot
        # following the data: the windows must keep reading to the end
        report_lab("lab path: one {:,}-point sweep at 1,000 points/s".format(sweep),
                   lab_stream(1000, sweep / 1000, sweep, 4))
        report_lab("lab path: one {:,}-point sweep at 20,000 points/s".format(long_sweep),
                   lab_stream(20000, long_sweep / 20000, long_sweep, 4))
    if "channels" in cases:
        report_lab("lab path: 50 channels at 2,000 points/s, 1,000-point sweeps, {:g} s".format(args.lab_seconds),
                   lab_stream(2000, args.lab_seconds, 1000, 50))
    label = "{:g} pts/s {:g} s".format(args.rate, args.seconds)
    if "live" in cases:
        report_live(stream("live", args.rate, args.seconds, args.sweep, args.channels, args.grace),
                    "live plot " + label)
    short = min(args.seconds, 10)  # the long-sweep stream and the flood
    if "long" in cases:
        r = stream("live", 5000, short, 10**9, args.channels, args.grace, prefill=sweep)
        report_live(r, "live plot 5000 pts/s {:g} s, sweep from {:,}".format(short, sweep))
    if "flood" in cases:
        r = stream("grid", None, short, args.sweep, args.channels, args.grace, maxsize=10_000)
        backlog_row("4x4 grid flood {:g} s: backlog".format(short), r)
        report_ticks(r, "4x4 grid flood {:g} s".format(short), READER_BUDGET)
    if "grid" in cases:
        report_grid(stream("grid", args.rate, args.seconds, args.sweep, args.channels, args.grace, args.floor_every),
                    "4x4 grid " + label)
    if "csv" in cases:
        (tv, pv), (tn, pn), size = csv_load(args.rows, args.cols)
        ratio_row("load_mtx_csv vs numpy.loadtxt, {}x{}".format(args.rows, args.cols), tv, tn, 1.0)
        row("load_mtx_csv peak memory", "{:.0f} MB".format(pv / 1e6), "{:.0f} MB".format(2 * size / 1e6),
            ("<= 2x the file", pv <= 2 * size),
            "file {:.1f} MB; numpy.loadtxt peak {:.0f} MB".format(size / 1e6, pn / 1e6))
    if "redraw" in cases:
        for form in ("real", "mag"):
            ratio_row("grid full redraw 4x4, 6 x {} pts, '{}'".format(args.points, form),
                      *grid_full_redraw(args.reps, args.points, form), 1.3)
    if "shapes" in cases:
        report_shapes(sweep, shape_paints(sweep))
    if "build" in cases:
        longest, total, ticks = plot_building(50)
        row("50 channels: longest tick making the plots", ms(longest), ms(READER_BUDGET + 0.25),
            ("<= budget + a redraw", longest <= READER_BUDGET + 0.25),
            "{} ticks, {:.2f} s until all 49 plots were made and painted".format(ticks, total))
    if "paint" in cases:
        report_paint(grid_paint(args.reps, args.points))
    if "memory" in cases:
        first, per_hour, n = multi_memory(args.rate, args.seconds, args.sweep)
        row("multi-plot memory, {:g} points/s, {:g} s".format(args.rate, args.seconds),
            "{:+.1f} MiB/h".format(per_hour), "{:.0f} MiB".format(first), ("growth, flat", abs(per_hour) < 2),
            "{} samples over the last two thirds".format(n))
        print("multi memory: {:+.1f} MiB an hour after {:.0f} MiB ({:g} points/s, {:g} s)".format(
            per_hour, first, args.rate, args.seconds))
    if "million" in cases:
        r = lab_stream(2000, args.lab_seconds, 10 * args.long_points, 3, prefill=args.long_points)
        report_lab("lab path: 2,000 points/s into a sweep of {:,} points, {:g} s".format(
            args.long_points, args.lab_seconds), r)
        print("key/close on {:,} points: ".format(args.long_points) + "; ".join(
            "{} key {} close {}".format(kind, ms(max(w["keys"]) if w["keys"] else None), ms(w["close"]))
            if w else kind + " no report" for kind, w in ((k, r["windows"].get(k)) for k in ("live", "multi"))))
    if "drain" in cases:
        ratio_row("queue drain {} PD (queue.Queue)".format(args.items), *queue_drain(args.items), 2)
        ratio_row("queue drain {} PD (deque)".format(args.items), *queue_drain(args.items, kind=Fifo), 2)


if __name__ == "__main__":
    main()
