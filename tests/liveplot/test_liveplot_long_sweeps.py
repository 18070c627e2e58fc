"""A long sweep is drawn reduced to what shows at the screen's resolution,
whatever the order and spacing of its X, so that a redraw stays short at any
sweep length; the picture at screen resolution is the one the full curve
gives, and the data set keeps every point. Launched on a sweep of up to a
million points, the window lives, paints and answers a close."""
import multiprocessing as mp
import queue
import time

import numpy as np
import pytest
from PyQt5 import QtGui  # noqa: F401  (PyQt5 before pyqtgraph)

from screen_support import (N, WAVE, assert_same_at_screen_resolution, paint_seconds, picture,
                            sweeps)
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


SWEEPS = sweeps(N)
EVEN_X = SWEEPS["even"]


@pytest.mark.parametrize("shape", list(SWEEPS))
def test_a_long_sweep_of_any_x_is_thinned_to_the_screen_and_looks_the_same(shown, qapp, shape):
    sweep(shown, SWEEPS[shape], WAVE)
    curve = shown.plots[0]
    assert len(curve.xData) == N and len(shown.P.D[0][0]) == N  # all held
    thinned = picture(shown.plt, qapp)
    shown_x, _ = curve.getData()
    assert len(shown_x) < N / 4  # what is drawn
    curve.setDownsampling(ds=1, auto=False)
    assert len(curve.getData()[0]) == N
    full = picture(shown.plt, qapp)
    assert_same_at_screen_resolution(thinned, full)


@pytest.mark.parametrize("shape", ["log", "constant"])
def test_a_long_uneven_sweep_paints_within_a_few_times_an_even_one(qapp, shape):
    n = 100_000
    x, y = sweeps(n), np.cos(np.arange(n) / 300.0)
    seconds = {}
    for name in ("even", shape):
        w = lp.RTP()
        w.initGui()
        w.resize(900, 600)
        w.show()
        w.P.setCN(["x", "y"])
        for a, b in zip(x[name], y):
            w.P.up([np.float64(a), np.float64(b)])  # what the Points messages of the sweep store
        w.update_comb()
        w.switch_to_last_option()
        assert len(w.plots[0].xData) == n
        seconds[name] = paint_seconds(lambda: w.updatePlot(True), w.plt, qapp)
        w.close()
        w.deleteLater()
    assert seconds[shape] < 3 * seconds["even"] + 0.05, seconds


@pytest.mark.parametrize("shape, zoom", [("even", (100, 110)), ("log", (1e4, 1.01e4))])
def test_a_short_sweep_is_drawn_in_full_and_a_zoomed_view_shows_every_point(shown, qapp, shape, zoom):
    x = SWEEPS[shape]
    sweep(shown, x[:1000], WAVE[:1000])
    assert not shown.plots[0].opts["autoDownsample"]
    assert len(shown.plots[0].getData()[0]) == 1000
    shown.fifo.put(lp.Clear())
    sweep(shown, x, WAVE)
    curve = shown.plots[0]
    assert len(curve.getData()[0]) < N / 4
    view = shown.plt.getPlotItem().vb
    view.setXRange(*zoom, padding=0)  # zoomed in: the points there in full
    qapp.processEvents()
    drawn, _ = curve.getData()
    inside = (x >= zoom[0]) & (x <= zoom[1])
    assert np.count_nonzero(inside) > 15
    assert np.array_equal(drawn[(drawn >= zoom[0]) & (drawn <= zoom[1])], x[inside])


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
