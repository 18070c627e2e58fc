"""The window: construction, widgets and layout, the data-set buttons, its
picture and a whole run in a child process fed through a real queue."""
import multiprocessing as mp

import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
import pyqtgraph as pg

from Vesk.Utils import liveplot as lp
from rtp_window import abc_win, win  # noqa: F401  (fixtures)

CELLS = {"pb": (0, 0, 1, 1), "tb": (0, 1, 1, 1), "xcb_lb": (0, 2, 1, 1), "xcb": (0, 3, 1, 1),
         "ycb_lb": (0, 4, 1, 1), "ycb": (0, 5, 1, 1), "fx_lb": (0, 6, 1, 1), "fx": (0, 7, 1, 1),
         "fy_lb": (0, 8, 1, 1), "fy": (0, 9, 1, 1), "angX_lb": (0, 10, 1, 1), "angX": (0, 11, 1, 1),
         "angY": (1, 12, 1, 1), "angY_lb": (2, 12, 1, 1), "plt": (1, 0, 2, 12)}


def test_construction_makes_only_the_data_sets(capsys):
    w = lp.RTP()
    assert (w.title, w.mode) == ("Real time measurement", "P")
    assert isinstance(w.P, lp.SNAP) and isinstance(w.T, lp.SNAP) and w.P is not w.T
    assert w.snp() is w.P
    with pytest.raises(RuntimeError):
        w.show()  # the widget base is not initialised yet
    assert lp.RTP(title_="x").title == "x"
    w.mode = "T"
    assert w.snp() is w.T
    w.mode = "Q"
    assert w.snp() is None and w.snp() is None
    assert capsys.readouterr().out == "========internal error========\n" * 2


def test_built_window(win):
    w = win.w
    assert isinstance(w, QtWidgets.QWidget) and type(w).__module__ == "Vesk.Utils.liveplot"
    assert w.styleSheet() == lp.style
    assert w.pb.isChecked() and not w.tb.isChecked() and w.mode == "P"
    assert (w.pb.text(), w.tb.text()) == ("Points", "Traces")
    assert w.xcb.count() == 0 and w.ycb.count() == 0
    for box in (w.fx, w.fy):
        assert [box.itemText(k) for k in range(box.count())] == lp.SNAP.forms_keys
        assert box.currentText() == "mag"
    for name, text in [("xcb_lb", "X"), ("ycb_lb", "Y"), ("fx_lb", "fx"), ("fy_lb", "fy"),
                       ("angX_lb", "RX"), ("angY_lb", "RY")]:
        label = getattr(w, name)
        assert label.text() == text and label.alignment() == QtCore.Qt.AlignRight
    assert (w.angX.orientation(), w.angY.orientation()) == (QtCore.Qt.Horizontal, QtCore.Qt.Vertical)
    for s in (w.angX, w.angY):
        assert (s.minimum(), s.maximum(), s.value()) == (0, 3600, 0)
    assert isinstance(w.layout, QtWidgets.QGridLayout) and QtWidgets.QWidget.layout(w) is w.layout
    for name, cell in CELLS.items():
        widget = getattr(w, name)
        assert w.layout.getItemPosition(w.layout.indexOf(widget)) == cell, name
        assert widget.parent() is w
    assert isinstance(w.plt, pg.PlotWidget)
    assert list(w.plots) == [6, 5, 4, 3, 2, 1, 0]
    assert w.plt.getPlotItem().listDataItems() == [w.plots[i] for i in range(6, -1, -1)]
    for i, curve in w.plots.items():
        assert curve.opts["pen"].color().getRgb()[:3] == lp.RTP.colors[i]
        assert curve.opts["pen"].width() == lp.RTP.widths[i]
        assert curve.opts["symbolSize"] == lp.RTP.SymSize[i]
        assert curve.opts["symbolPen"].width() == 0
        assert win.curve(i) == ([], [])
    assert w.plt.getPlotItem().ctrl.xGridCheck.isChecked() and w.plt.getPlotItem().ctrl.yGridCheck.isChecked()


def test_layer_tables():
    assert lp.RTP.colors == [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110),
                             (25, 40, 70), (25, 30, 50), (25, 30, 40)]
    assert lp.RTP.widths == [3, 2, 2, 2, 1, 1, 1]
    assert lp.RTP.SymSize == [7, 0, 0, 0, 0, 0, 0]


def test_data_set_buttons(win, monkeypatch):
    w = win.w
    calls = []
    real = lp.RTP.RadioClick
    monkeypatch.setattr(w, "RadioClick", lambda: (calls.append(w.mode), real(w)))
    w.point_click()
    assert calls == [] and w.pb.isChecked()
    w.trace_click()
    assert (w.mode, w.tb.isChecked(), w.pb.isChecked()) == ("T", True, False)
    assert len(calls) == 2
    w.point_click()
    assert w.mode == "P" and len(calls) == 4


def test_picture_newest_layer_red_over_older_blue(win):
    w = win.w
    w.resize(600, 500)
    w.show()
    # layer 2: a falling line; layers 1 and 0: the same rising line
    msgs = [lp.CN("P", ["x", "y"])]
    for line in (lambda k: 10 - k, lambda k: k, lambda k: k):
        msgs += [lp.Points([k, line(k)]) for k in range(11)] + [lp.PRoll()]
    win.feed(*msgs[:-1])
    w.P.setfy("real")
    w.updatePlot(True)
    w.plt.setXRange(0, 10, padding=0.05)
    w.plt.setYRange(0, 10, padding=0.05)
    QtWidgets.QApplication.processEvents()
    image = w.plt.grab().toImage()

    def colors(x, y, near=2):
        """The colours within `near` pixels of the point (x, y) of the plot."""
        view = w.plt.getPlotItem().getViewBox()
        p = w.plt.mapFromScene(view.mapViewToScene(QtCore.QPointF(x, y)))
        return {QtGui.QColor(image.pixel(p.x() + dx, p.y() + dy)).getRgb()[:3]
                for dx in range(-near, near + 1) for dy in range(-near, near + 1)}

    def red(found):
        return any(c[0] >= 180 and c[1] < 60 and c[2] < 60 for c in found)

    def blue(found):
        return any(c[2] >= 150 and c[0] < 80 for c in found)

    # the newest layer hides the same line of layer 1, and lies over layer 2 at (5, 5)
    for x in (1.5, 2.5, 5, 7.5):
        assert red(colors(x, x, 0)) and not blue(colors(x, x, 0))
    assert blue(colors(2.5, 7.5)) and not red(colors(2.5, 7.5))  # layer 2 alone


def launch(fifo, out):
    from Vesk.Utils import liveplot

    class Probe(liveplot.RTP):
        reported = False

        def update(self):
            liveplot.RTP.update(self)
            # once: a tick may still run after the close, before the event loop returns
            if not self.reported and self.T.D[0] and len(self.T.D[1][0]) == 2:
                self.reported = True
                out.put((self.mode, self.P.CN, [list(e) for e in self.P.D[0]], self.T.D[0][0].tolist(),
                         self.xcb.count(), self.isVisible(), self.timer.interval(), len(self.plots[0].getData()[0])))
                self.close()

    out.put(("returned", Probe().run(fifo)))


def test_run_in_a_child_process_on_a_real_queue():
    ctx = mp.get_context("spawn")
    fifo, out = ctx.Queue(), ctx.Queue()
    for msg in [lp.CN("P", ["a", "b"]), lp.Angle(1), lp.Points([1, 2]), lp.Points([3, 4j]),
                lp.CN("T", ["t"]), lp.Traces([[0.5, 1.5]]), lp.Traces([[7, 8, 9]])]:
        fifo.put(msg)
    child = ctx.Process(target=launch, args=(fifo, out))
    child.start()
    try:
        state = out.get(timeout=60)
        returned = out.get(timeout=60)
    finally:
        child.join(60)
    assert child.exitcode == 0
    assert state == ("P", ["a", "b"], [[1, 3], [2, 4j]], [7, 8, 9], 2, True, 50, 2)
    assert returned == ("returned", None)
