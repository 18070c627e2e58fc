"""A long sweep is drawn through pyqtgraph's own downsampling when its
points lie evenly along X, so that a redraw stays short at any sweep length;
the picture at screen resolution is the one the full curve gives, and the
data set keeps every point. Launched on a sweep of up to a million points,
the window lives, paints and answers a close."""
import multiprocessing as mp
import queue
import time

import numpy as np
import pytest
from PyQt5 import QtGui  # noqa: F401  (PyQt5 before pyqtgraph)

from Vesk.Utils import liveplot as lp


@pytest.fixture
def shown(qapp):
    w = lp.RTP()
    w.initGui()
    w.resize(900, 600)
    w.show()
    w.fifo = queue.Queue()
    yield w
    w.close()
    w.deleteLater()


def sweep(w, x, y):
    w.fifo.put(lp.CN("P", ["x", "y"]))
    for a, b in zip(x, y):
        w.fifo.put(lp.Points([np.float64(a), np.float64(b)]))  # as the server's decoder hands them
    while not w.fifo.empty():
        w.update()
    w.update()  # the queue stayed empty: what is owed is drawn


def picture(w, qapp):
    qapp.processEvents()
    image = w.plt.grab().toImage()
    return np.array([[image.pixel(i, j) for i in range(0, image.width(), 2)]
                     for j in range(0, image.height(), 2)])


N = 60_000
K = np.arange(N)
EVEN_X = K * 0.5 - 7.0
# a resonance on a slow wave: smooth at the scale of a pixel, as a measured
# sweep is (its points far denser than the pixels)
WAVE = 3 * np.sin(K / 4000.0) - 8 / (1 + ((K - 41_000) / 300.0) ** 2)


def test_a_long_evenly_spaced_sweep_is_thinned_to_the_screen_and_looks_the_same(shown, qapp):
    sweep(shown, EVEN_X, WAVE)
    curve = shown.plots[0]
    assert curve.opts["autoDownsample"] and curve.opts["downsampleMethod"] == "peak"
    assert len(curve.xData) == N and len(shown.P.D[0][0]) == N  # all held
    thinned = picture(shown, qapp)
    shown_x, _ = curve.getData()
    assert len(shown_x) < N / 4  # what is drawn
    curve.setDownsampling(ds=1, auto=False)
    full = picture(shown, qapp)
    # the same picture but for a few pixels where the antialiased line differs
    assert np.count_nonzero(thinned != full) <= 0.01 * full.size


@pytest.mark.parametrize("x", [
    np.concatenate([EVEN_X[: N // 2], EVEN_X[N // 2:0:-1]]),  # back and forth
    np.geomspace(1, 1e6, N),                                    # spaced ever wider
    np.where(K % 1000 == 0, np.nan, EVEN_X),                    # with gaps
], ids=["back-and-forth", "uneven", "nan"])
def test_a_sweep_that_cannot_be_thinned_unchanged_is_drawn_in_full(shown, x):
    sweep(shown, x, WAVE)
    curve = shown.plots[0]
    assert not curve.opts["autoDownsample"]


def test_a_short_sweep_is_drawn_in_full_and_a_zoomed_view_shows_every_point(shown, qapp):
    sweep(shown, EVEN_X[:1000], WAVE[:1000])
    assert not shown.plots[0].opts["autoDownsample"]
    shown.fifo.put(lp.Clear())
    sweep(shown, EVEN_X, WAVE)
    curve = shown.plots[0]
    assert curve.opts["autoDownsample"]
    view = shown.plt.getPlotItem().vb
    view.setXRange(100, 110, padding=0)  # zoomed in: the points there in full
    qapp.processEvents()
    x, _ = curve.getData()
    inside = (EVEN_X >= 100) & (EVEN_X <= 110)
    assert np.array_equal(x[(x >= 100) & (x <= 110)], EVEN_X[inside])


LONG_SWEEPS = (300_000, 500_000, 700_000, 1_000_000)
ADDED = 200  # points the queue brings to each


def run_on_long_sweeps(sizes, added, fifo, out, close):
    """A child process: for each size, the window run as the launcher runs
    it, on a real queue, its points data set already holding a sweep of that
    many numpy points. Reports when it has painted after the
    `added` points of the queue were taken, then, once `close` is raised, how
    long the close it is sent waited."""
    import threading
    import time

    import numpy as np
    from PyQt5 import QtCore
    from Vesk.Utils import liveplot

    for n in sizes:
        state = {"paints": 0}

        class Paints(QtCore.QObject):
            def eventFilter(self, watched, event):
                if event.type() == QtCore.QEvent.Paint:
                    state["paints"] += 1
                return False

        class Probe(liveplot.RTP):
            def initGui(self):
                liveplot.RTP.initGui(self)
                self.resize(1200, 800)
                self.paints = Paints()
                self.plt.viewport().installEventFilter(self.paints)

            def update(self):
                liveplot.RTP.update(self)
                if "drawn" not in state:
                    if len(self.P.D[0][0]) == n + added:
                        state["drawn"] = state["paints"]
                elif state["paints"] > state["drawn"] and "reported" not in state:
                    state["reported"] = True
                    out.put(("painted", n, len(self.P.D[0][0])))

        w = Probe()
        w.P.setCN(["x", "y"])
        k = np.arange(n, dtype=np.float64)
        for a, b in zip(k, np.sin(0.001 * k + 1.0)):
            w.P.up([a, b])
        asked = []

        def closer():
            while not close.value:
                time.sleep(0.01)
            asked.append(time.monotonic())
            QtCore.QMetaObject.invokeMethod(w, "close", QtCore.Qt.QueuedConnection)

        threading.Thread(target=closer, daemon=True).start()
        out.put(("ready", n))
        w.run(fifo)
        out.put(("closed", n, time.monotonic() - asked[0]))
        close.value = 0


def test_the_launched_window_lives_on_long_sweeps_and_answers_a_close():
    ctx = mp.get_context("spawn")
    fifo, out, close = ctx.Queue(), ctx.Queue(), ctx.RawValue("i", 0)
    child = ctx.Process(target=run_on_long_sweeps, args=(LONG_SWEEPS, ADDED, fifo, out, close))
    child.start()

    def report():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                return out.get(timeout=1)
            except queue.Empty:
                assert child.is_alive(), "the window's process died: exit code {}".format(child.exitcode)
        raise AssertionError("no report from the window")

    try:
        for n in LONG_SWEEPS:
            assert report() == ("ready", n)
            fifo.put(lp.CN("P", ["x", "y"]))
            for k in range(ADDED):  # the sweep goes on
                fifo.put(lp.Points([np.float64(n + k), np.float64(0.5)]))
            assert report() == ("painted", n, n + ADDED)
            close.value = 1
            kind, size, waited = report()
            assert (kind, size) == ("closed", n) and waited < 3.0, (n, waited)
    finally:
        child.join(20)
        if child.is_alive():
            child.kill()
        fifo.cancel_join_thread()  # points a dead window never took
    assert child.exitcode == 0
