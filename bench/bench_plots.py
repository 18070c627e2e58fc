"""Benchmarks of the plot windows, headless, each case against the bare
minimum of the same work measured in the same run.

grid_refresh: one refresh tick of a multi-plot window with a 4 x 4 grid of
plots, each drawing six generations of 10,000-point traces, against a bare
loop calling pyqtgraph's setData with the same arrays on the same curves.
Ticks and bare loops take turns, so both see the same machine state.

queue_drain: 100,000 "PD" items drained by the window's queue reader into a
point box, against a bare loop that takes the same items from the same kind
of queue and appends their values to lists; once with the standard library's
queue.Queue and once with a bare deque behind empty()/get(), where the
reader's and the box's own cost shows most.

live_points_tick (bench_liveplot.py): one tick of the live plot window taking
1,000 queued Points messages and redrawing its seven layers, against a bare
loop taking the same messages from the same queue and calling setData on
seven curves.

    PYTHONPATH=build/<dir>/pkg QT_QPA_PLATFORM=offscreen /usr/bin/python3 bench/bench_plots.py
"""

import argparse
import collections
import contextlib
import io
import os
import queue
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PyQt5 import QtWidgets  # noqa: E402  (PyQt5 before pyqtgraph)

import numpy as np  # noqa: E402

import bench_liveplot  # noqa: E402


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


def grid_refresh(reps=5, points=10_000, form="real"):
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
    w.update()
    assert len(w.pws) == 16 and w.ncol == 4
    # what the bare loop hands to setData: the same arrays the tick draws
    fx, fy = forms[form], forms[form]
    arrays = [[(fx(w.t.get_data(g, pw.xname, pw.yname)[0], 0), fy(w.t.get_data(g, pw.xname, pw.yname)[1], 0))
               for g in ridx] for pw in w.pws]
    curves = [[pw.plots[g] for g in ridx] for pw in w.pws]

    tick = bare = 0.0
    for _ in range(reps):
        w.t.dirty = True
        t0 = time.perf_counter()
        w.update()
        tick += time.perf_counter() - t0
        t0 = time.perf_counter()
        for plot_curves, plot_arrays in zip(curves, arrays):
            for curve, (x, y) in zip(plot_curves, plot_arrays):
                curve.setData(x, y)
        bare += time.perf_counter() - t0
    w.close()
    return tick, bare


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


def row(name, measured, floor, limit):
    ratio = measured / floor
    print("{:<44} {:>10.4f} s {:>10.4f} s {:>7.2f}x  (limit {}x)".format(name, measured, floor, ratio, limit))
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reps", type=int, default=5, help="refresh ticks measured")
    parser.add_argument("--points", type=int, default=10_000, help="points per trace in the grid")
    parser.add_argument("--items", type=int, default=100_000, help="queue items drained")
    parser.add_argument("--messages", type=int, default=1000, help="live-plot messages per tick")
    args = parser.parse_args()

    print("{:<44} {:>12} {:>12} {:>8}".format("case", "Vesk", "bare", "ratio"))
    for form in ("real", "mag"):
        row("grid refresh 4x4, 6 x {} points, '{}'".format(args.points, form),
            *grid_refresh(args.reps, args.points, form), 1.3)
    row("queue drain {} PD (queue.Queue)".format(args.items), *queue_drain(args.items), 2)
    row("queue drain {} PD (deque)".format(args.items), *queue_drain(args.items, kind=Fifo), 2)
    t_tick, t_bare, _ = bench_liveplot.bench_points_tick(args.messages)
    row("live plot tick, {} Points, 7 layers".format(args.messages), t_tick, t_bare, 1.5)


if __name__ == "__main__":
    main()
