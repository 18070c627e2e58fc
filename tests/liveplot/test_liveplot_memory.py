"""A live-plot window that runs for days: once its seven generations are full,
what it keeps stays the same however long points keep coming and rolling,
and what it draws is what pyqtgraph draws on its own."""
import gc
import tracemalloc

import numpy as np
import pytest
from pyqtgraph.graphicsItems.PlotCurveItem import LineSegments
from pyqtgraph.graphicsItems.ScatterPlotItem import PixmapFragments

from Vesk.Utils import liveplot as lp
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


def traced_after(feeder, ticks):
    feeder.ticks(ticks)
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


@pytest.fixture
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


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
