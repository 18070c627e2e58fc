"""What the plot windows' curves hand Qt when they paint: the rows of every
array of line segments (`drawLines`) and of symbol fragments
(`drawPixmapFragments`), copied as Qt reads them (float64 rows of 4 and 10
values); and what a window keeps while it is fed (fixture `traced`)."""
import gc
import tracemalloc

import numpy as np
import pytest
from PyQt5 import QtGui, sip

LINE, FRAGMENT = 4, 10  # float64 values in a QLineF, in a PixmapFragment
JUNK = 7.0e7            # what a buffer is filled with before a paint


def rows_of(array, width):
    n = len(array)
    if n == 0:
        return np.zeros((0, width))
    return np.frombuffer(sip.voidptr(array, n * width * 8), dtype=np.float64).reshape(n, width).copy()


class Handed:
    """Records, while installed, the sip.arrays that paints hand QPainter."""

    def __init__(self, monkeypatch):
        self.lines, self.fragments = [], []
        for name, width, into in (("drawLines", LINE, self.lines),
                                  ("drawPixmapFragments", FRAGMENT, self.fragments)):
            real = getattr(QtGui.QPainter, name)

            def record(painter, *args, _real=real, _width=width, _into=into):
                if args and isinstance(args[0], sip.array):
                    _into.append(rows_of(args[0], _width))
                return _real(painter, *args)

            monkeypatch.setattr(QtGui.QPainter, name, record)

    def clear(self):
        self.lines.clear()
        self.fragments.clear()


def fill_buffers(curves, value=JUNK):
    """Fills every row of the curves' paint buffers with `value`."""
    for curve in curves:
        for buffer in (curve.curve.__dict__.get("_lineSegments"), curve.scatter.__dict__.get("_pixmapFragments")):
            if buffer is not None and len(buffer.arr):
                buffer.arr[:] = value


def segments(x, y):
    """The line segments pyqtgraph makes of a curve's points."""
    return np.column_stack([x[:-1], y[:-1], x[1:], y[1:]])


def check_fragments(rows, count, view):
    """`count` fragments, each a whole symbol at a place within the widget
    `view` (a symbol's width of margin)."""
    assert len(rows) == count
    assert np.all(rows[:, 6:10] == [1.0, 1.0, 0.0, 1.0])  # scale x, y, rotation, opacity
    assert np.all((rows[:, 4:6] > 0) & (rows[:, 4:6] < 100))  # width, height of the symbol picture
    x, y = rows[:, 0], rows[:, 1]
    assert np.all((x > -20) & (x < view.width() + 20) & (y > -20) & (y < view.height() + 20))


@pytest.fixture
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


def traced_after(feeder, ticks):
    """The memory traced once `feeder` has fed `ticks` ticks."""
    feeder.ticks(ticks)
    gc.collect()
    return tracemalloc.get_traced_memory()[0]
