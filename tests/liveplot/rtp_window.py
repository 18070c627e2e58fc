"""A built live-plot window for the tests, fed through a plain queue (fixtures
`win` and `abc_win`, imported by the test modules)."""
import queue

import pytest
from PyQt5 import QtWidgets  # noqa: F401  (PyQt5 before pyqtgraph)

from Vesk.Utils import liveplot as lp


class Window:
    """A built window fed through a plain queue; `feed` runs one tick."""

    def __init__(self):
        self.w = lp.RTP()
        self.w.initGui()
        self.w.fifo = queue.Queue()

    def feed(self, *messages):
        for m in messages:
            self.w.fifo.put(m)
        self.w.update()
        return self.w

    def curve(self, layer):
        x, y = self.w.plots[layer].getData()
        return ([] if x is None else list(x)), ([] if y is None else list(y))


@pytest.fixture
def win(qapp):
    made = Window()
    yield made
    made.w.close()
    made.w.deleteLater()


@pytest.fixture
def abc_win(win):
    """Points channels a, b, c shown, with two points recorded."""
    win.feed(lp.CN("P", ["a", "b", "c"]), lp.Points([1.0, 10.0, 100.0]), lp.Points([2.0, 20.0, 200.0]))
    return win
