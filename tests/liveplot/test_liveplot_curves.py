"""Curves that hold one point, no point or no point with both coordinates
finite paint without pyqtgraph's "Ignored exception" reports at any pen
width; a lone point still shows its symbol, and the line comes back with the
second point."""
import math
import queue
import sys
import warnings

import pytest
from PyQt5 import QtCore, QtGui, QtWidgets

from Vesk.Utils import liveplot as lp

NAN = math.nan


def window(width):
    """A shown window whose seven curves all use pens `width` pixels wide."""
    w = lp.RTP()
    w.widths = [width] * 7
    w.initGui()
    w.resize(600, 500)
    w.show()
    w.fifo = queue.Queue()
    return w


@pytest.fixture(params=[1, 2, 3, 6])
def wide(qapp, request):
    w = window(request.param)
    yield w
    w.close()
    w.deleteLater()


def feed(w, *messages):
    for m in messages:
        w.fifo.put(m)
    w.update()


def painted(w):
    """Paints the plot; the image, and every warning raised and every error
    that reached the interpreter's hook (a failing Qt slot) while painting."""
    errors = []
    hook = sys.excepthook
    sys.excepthook = lambda kind, err, tb: errors.append("%s: %s" % (kind.__name__, err))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            QtWidgets.QApplication.processEvents()
            image = w.plt.grab().toImage()
    finally:
        sys.excepthook = hook
    return image, [str(c.message) for c in caught] + errors


def red_near(w, image, x, y, near=1):
    view = w.plt.getPlotItem().getViewBox()
    p = w.plt.mapFromScene(view.mapViewToScene(QtCore.QPointF(x, y)))
    found = {QtGui.QColor(image.pixel(p.x() + dx, p.y() + dy)).getRgb()[:3]
             for dx in range(-near, near + 1) for dy in range(-near, near + 1)}
    return any(c[0] >= 180 and c[1] < 60 and c[2] < 60 for c in found)


CN = lp.CN("P", ["x", "y"])


def stored_by_code(w):
    """Infinite values put into the data set directly, past the window's reader."""
    feed(w, CN)
    w.P.up([1.0, math.inf])
    w.P.up([2.0, -math.inf])
    w.updatePlot(True)


CASES = {
    "one point": [CN, lp.Points([2.0, 3.0])],
    "one point on an older layer": [CN, lp.Points([2.0, 3.0]), lp.PRoll()],
    "nothing after a roll": [CN, lp.Points([1.0, 1.0]), lp.Points([3.0, 5.0]), lp.PRoll()],
    "all NaN": [CN, lp.Points([NAN, NAN]), lp.Points([NAN, 1.0]), lp.Points([2.0, NAN])],
    "one finite among NaN": [CN, lp.Points([NAN, 1.0]), lp.Points([2.0, 3.0]), lp.Points([NAN, NAN])],
    "all infinite": stored_by_code,
}


@pytest.mark.parametrize("case", CASES)
def test_degenerate_curves_paint_quietly(wide, case):
    if callable(CASES[case]):
        CASES[case](wide)
    else:
        feed(wide, *CASES[case])
    wide.plt.setXRange(0, 4, padding=0)
    wide.plt.setYRange(0, 6, padding=0)
    image, caught = painted(wide)
    assert caught == []
    if case.startswith("one"):
        # the newest layer's symbol marks the point
        assert red_near(wide, image, 2.0, 3.0) == (case != "one point on an older layer")


def test_extreme_ranges_paint_quietly(wide):
    feed(wide, CN, lp.Points([-1e300, 1e300j]), lp.Points([1e300, -1e300]), lp.Points([0.0, 1e-300]))
    wide.plt.enableAutoRange()
    assert painted(wide)[1] == []


def test_the_line_comes_back_with_the_second_point(wide):
    width = wide.widths[0]
    feed(wide, CN, lp.Points([1.0, 1.0]))
    assert wide.plots[0].opts["pen"] is None
    feed(wide, lp.Points([3.0, 5.0]))
    pen = wide.plots[0].opts["pen"]
    assert pen is not None and pen.widthF() == width and pen.color().getRgb()[:3] == tuple(wide.colors[0])
    wide.plt.setXRange(0, 4, padding=0)
    wide.plt.setYRange(0, 6, padding=0)
    image, caught = painted(wide)
    assert caught == []
    assert red_near(wide, image, 2.0, 3.0) and red_near(wide, image, 1.0, 1.0) and red_near(wide, image, 3.0, 5.0)
    # after a roll, layer 1 keeps its line and layer 0 starts again from none
    feed(wide, lp.PRoll(), lp.Points([0.5, 5.5]))
    assert wide.plots[1].opts["pen"] is not None and wide.plots[0].opts["pen"] is None
    assert painted(wide)[1] == []


def test_one_trace_sample_paints_quietly(wide):
    wide.trace_click()
    feed(wide, lp.CN("T", ["t", "u"]), lp.Traces([[2.0], [3.0]]))
    wide.plt.setXRange(0, 4, padding=0)
    wide.plt.setYRange(0, 6, padding=0)
    image, caught = painted(wide)
    assert caught == [] and red_near(wide, image, 2.0, 3.0)
    x, y = wide.plots[0].getData()
    assert list(x) == [2.0] and list(y) == [3.0]
