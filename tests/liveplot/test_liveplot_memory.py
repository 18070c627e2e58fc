"""A live-plot window that runs for days: once its seven generations are full,
what it keeps stays the same however long points keep coming and rolling,
and what it draws is what pyqtgraph draws on its own: Qt is handed the rows a
paint filled and nothing else, and a short layer after a long sweep paints
as fast as in a fresh window."""
import statistics
import time

import numpy as np
import pytest
from pyqtgraph.graphicsItems.PlotCurveItem import LineSegments
from pyqtgraph.graphicsItems.ScatterPlotItem import PixmapFragments

from Vesk.Utils import liveplot as lp
from paint_support import Handed, check_fragments, fill_buffers, segments, traced, traced_after  # noqa: F401
from rtp_window import win  # noqa: F401  (fixture)

PER_TICK = 25    # points per tick: 500 points/s at the window's 20 ticks a second
SWEEP = 400      # points between two roll markers
LAYERS = 7


def sweep_points(k):
    """The k-th point, as the decoder hands it: numpy floats."""
    x = k % SWEEP
    return lp.Points([np.float64(x), np.float64(np.sin(x / 20.0)), np.float64(-1.5)])


class Feeder:
    """Feeds a shown window tick by tick, at a steady rate, rolling at every
    sweep's start, and paints it after each tick as the event loop would."""

    def __init__(self, win):
        self.win, self.k = win, 0
        win.w.resize(800, 500)
        win.w.show()
        win.feed(lp.CN("P", ["x", "v", "c"]))

    def ticks(self, n):
        for _ in range(n):
            for _ in range(PER_TICK):
                if self.k % SWEEP == 0:
                    self.win.w.fifo.put(lp.PRoll())
                self.win.w.fifo.put(sweep_points(self.k))
                self.k += 1
            self.win.w.update()
            self.win.w.plt.grab()  # the paint that follows the tick


def test_memory_stays_flat_once_the_generations_are_full(win, traced):
    feeder = Feeder(win)
    warm = 2 * LAYERS * SWEEP // PER_TICK  # every generation full, twice over
    start = traced_after(feeder, warm)
    assert all(len(layer[0]) for layer in win.w.P.D[1:])
    sweeps = 24
    end = traced_after(feeder, sweeps * SWEEP // PER_TICK)
    # 1.5 kB a tick before (a picture of the symbol and two paint arrays at
    # every paint); numpy's cache of small blocks, which fills with the
    # layer's lengths, stays far below
    assert end - start < 32 * 1024, (start, end)
    # one picture of the newest layer's symbol, however often it was drawn
    assert len(win.w.plots[0].scatter.fragmentAtlas) == 1


@pytest.mark.parametrize("points", [1, 2, 300, 257])
def test_the_kept_paint_buffers_draw_what_pyqtgraph_draws(win, points):
    feeder = Feeder(win)
    feeder.ticks(2 * SWEEP // PER_TICK)  # a longer layer drawn first: the buffers hold more rows
    win.feed(lp.PRoll(), *[sweep_points(k) for k in range(points)])
    kept = win.w.plt.grab().toImage()
    for curve in win.w.plots.values():
        curve.curve._lineSegments = LineSegments()
        curve.curve._renderSegmentList = None
        curve.scatter._pixmapFragments = PixmapFragments()
    win.w.plt.update()
    assert win.w.plt.grab().toImage() == kept


def shown_with_sweep(win, x, y):
    """The window shown, its points data set holding the sweep (x, y) of
    numpy floats, as the decoder hands them, and drawn."""
    w = win.w
    w.resize(1200, 800)
    w.show()
    w.P.setCN(["x", "y"])
    for a, b in zip(x, y):
        w.P.up([a, b])
    drain(win, lp.CN("P", ["x", "y"]))  # the pair shown: the sweep drawn
    w.plt.grab()


def drain(win, *messages):
    """Ticks until the queue is empty, and one more: what is owed is drawn."""
    for m in messages:
        win.w.fifo.put(m)
    while not win.w.fifo.empty():
        win.w.update()
    win.w.update()


def layer(n):
    return [lp.Points([np.float64(k), np.float64(np.cos(k / 30.0))]) for k in range(n)]


@pytest.mark.parametrize("before,after", [(3_000, 1_000), (300_000, 100)])
def test_qt_is_handed_only_the_rows_a_paint_filled(win, monkeypatch, before, after):
    # a longer layer drawn, its buffers then filled with other values; a
    # shorter one after a clear hands Qt its own segments and symbols only
    k = np.arange(before, dtype=np.float64)
    shown_with_sweep(win, k, np.sin(k / 50.0))
    fill_buffers(win.w.plots.values())
    drain(win, lp.Clear(), *layer(after))
    handed = Handed(monkeypatch)
    win.w.plt.grab()
    x, y = win.w.plots[0].curve.getData()
    assert len(x) == after
    assert len(handed.lines) == 1 and np.array_equal(handed.lines[0], segments(x, y))
    assert len(handed.fragments) == 1
    check_fragments(handed.fragments[0], after, win.w.plt.viewport())


def paint_seconds(w, times=5):
    """The median time of painting the plot."""
    spent = []
    for _ in range(times):
        t = time.perf_counter()
        w.plt.grab()
        spent.append(time.perf_counter() - t)
    return statistics.median(spent)


def test_a_short_layer_after_a_long_sweep_paints_as_in_a_fresh_window(win):
    w = win.w
    shown_with_sweep(win, [], [])
    drain(win, *layer(20))
    fresh = paint_seconds(w)
    # a frequency sweep over three decades, drawn point by point
    x = np.geomspace(1.0, 1e3, 300_000)
    drain(win, lp.Clear())
    shown_with_sweep(win, x, np.sin(x))
    drain(win, lp.Clear(), *layer(20))
    assert paint_seconds(w) < 4 * fresh + 0.02
