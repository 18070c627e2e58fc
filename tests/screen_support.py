"""What a plot window shows and what its painting costs, for the tests of
long sweeps in both windows."""
import statistics
import time

import numpy as np
from PyQt5 import QtWidgets  # noqa: F401  (PyQt5 before pyqtgraph)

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


def red(picture):
    """Where a picture shows the newest curve (red in both windows)."""
    r, g = (picture >> 16) & 255, (picture >> 8) & 255
    return r > 2 * g + 40


def beyond_a_pixel(mask, other):
    """The pixels of `mask` farther than one pixel from any of `other`."""
    h, w = other.shape
    padded = np.pad(other, 1)
    near = np.zeros_like(other)
    for dy in range(3):
        for dx in range(3):
            near |= padded[dy:dy + h, dx:dx + w]
    return np.count_nonzero(mask & ~near)


def assert_same_at_screen_resolution(thinned, full):
    """The curve drawn in `thinned` lies within a pixel of the curve drawn in
    `full`, and the other way round; and it is drawn."""
    a, b = red(thinned), red(full)
    assert np.count_nonzero(b) > 0.002 * b.size
    assert beyond_a_pixel(a, b) == 0 and beyond_a_pixel(b, a) == 0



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
