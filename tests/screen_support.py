"""What a plot window shows and what its painting costs, for the tests of
long sweeps in both windows."""
import statistics
import time

import numpy as np
from PyQt5 import QtWidgets  # noqa: F401  (PyQt5 before pyqtgraph)
from pyqtgraph.graphicsItems.PlotCurveItem import LineSegments
from pyqtgraph.graphicsItems.ScatterPlotItem import PixmapFragments

N = 60_000
K = np.arange(N)
# a resonance on a slow wave: smooth at the scale of a pixel, as a measured
# sweep is (its points far denser than the pixels)
WAVE = 3 * np.sin(K / 4000.0) - 8 / (1 + ((K - 41_000) / 300.0) ** 2)


def sweeps(n, even_from=-7.0, even_step=0.5):
    """The x of a lab's sweeps of `n` points, by name."""
    k = np.arange(n)
    even = even_from + k * even_step
    half = n // 2
    return {
        "even": even,
        "log": np.geomspace(1e3, 1e6, n),                            # a frequency sweep over three decades
        "up-and-down": np.concatenate([even[:half], even[n - half - 1::-1][: n - half]]),
        "constant": np.zeros(n),                                     # the phase of a real sweep
        "measured": even + np.random.default_rng(3).normal(0, 2 * even_step, n),  # read back, jittering
        "gaps": np.where(k % 1000 == 0, np.nan, even),
    }


def picture(widget, qapp):
    """The widget's pixels as an array of rows of ARGB values."""
    qapp.processEvents()
    image = widget.grab().toImage().convertToFormat(4)  # QImage.Format_RGB32
    bits = image.constBits()
    bits.setsize(image.byteCount())
    rows = np.frombuffer(bits, np.uint32).reshape(image.height(), image.bytesPerLine() // 4)
    return rows[:, : image.width()].copy()


def pyqtgraph_paint_buffers(curves):
    """Gives each curve pyqtgraph's own paint buffers, so that a paint costs
    what the curve hands Qt, whatever buffers the window keeps."""
    for c in curves:
        c.curve._lineSegments = LineSegments()
        if hasattr(c.scatter, "_pixmapFragments"):
            c.scatter._pixmapFragments = PixmapFragments()


def paint_seconds(redraw, widget, qapp, reps=3):
    """The median time of a redraw and the paint that shows it."""
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        redraw()
        widget.repaint()
        qapp.processEvents()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
