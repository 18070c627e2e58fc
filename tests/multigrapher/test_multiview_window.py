import pytest

from multiview_support import Fifo, quiet_window

from PyQt5 import QtCore, QtWidgets, sip
from PyQt5.QtCore import Qt

from Vesk.Utils.multigrapher import multiview as mv

PALETTE = [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110), (25, 40, 70), (25, 30, 50)]


def palette_lines(upto=6):
    return "".join("{} {}\n".format(i, PALETTE[i]) for i in range(upto))


def test_module_takes_the_sibling_names():
    from Vesk.Utils.multigrapher import boxes, grapher, inbox, palette, tunebar
    import Vesk.Utils.common as common
    assert mv.QMainWindow is QtWidgets.QMainWindow and mv.Qt is Qt and mv.QtCore is QtCore
    assert mv.style is palette.style and mv.forms is palette.forms and mv.ridx is palette.ridx
    assert mv.PointDataBox is boxes.PointDataBox and mv.PW is grapher.PW
    assert mv.AdjustmentBar is tunebar.AdjustmentBar and mv.QueueHandler is inbox.QueueHandler
    assert mv.cm is common
    assert mv.MainWindow.__bases__ == (QtWidgets.QMainWindow,)
    assert type(mv.MainWindow) is type(QtWidgets.QMainWindow)
    assert mv.MainWindow.__module__ == "Vesk.Utils.multigrapher.multiview"


def test_default_window(qapp, capsys):
    w = quiet_window(mv)
    assert capsys.readouterr().out == palette_lines() + str(PALETTE) + "\n"
    assert (w.ncol, w.ncol_flag, w.minh, w.pws, w.new_pws_flag) == (3, False, 350, [], True)
    assert w.clr == PALETTE
    assert list(vars(w))[:12] == ["ncol", "ncol_flag", "minh", "pws", "clr", "scroll", "widget", "layout", "ab",
                                  "dock", "new_pws_flag", "timer"]
    assert w.isVisible() and w.windowTitle() == "Scroll multi view"
    assert w.styleSheet() == mv.style
    assert (w.minimumHeight(), w.minimumWidth()) == (500, 700)
    assert w.centralWidget() is w.scroll and w.scroll.widget() is w.widget
    assert w.widget.layout() is w.layout and isinstance(w.layout, QtWidgets.QGridLayout) and w.layout.count() == 0
    assert w.scroll.verticalScrollBarPolicy() == Qt.ScrollBarAlwaysOn
    assert w.scroll.horizontalScrollBarPolicy() == Qt.ScrollBarAlwaysOff
    assert w.scroll.widgetResizable()
    assert w.dock.parent() is w and w.dock.widget() is w.ab and w.dock.windowTitle() == ""
    assert w.dockWidgetArea(w.dock) == Qt.TopDockWidgetArea and not w.dock.isFloating()
    assert w.dock.allowedAreas() == Qt.TopDockWidgetArea | Qt.BottomDockWidgetArea
    assert w.dock.features() == QtWidgets.QDockWidget.DockWidgetMovable
    assert w.timer.interval() == 250
    assert not hasattr(w, "q") and not hasattr(w, "p")


def test_timer_runs_from_the_constructor(qapp):
    w = mv.MainWindow()
    try:
        assert w.timer.isActive()
    finally:
        w.timer.stop()


def test_the_timer_ends_with_its_window(qapp):
    w = mv.MainWindow()
    timer = w.timer
    assert timer.parent() is w and timer.isActive()
    w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)
    assert sip.isdeleted(w) and sip.isdeleted(timer)


def test_given_colours(qapp, capsys):
    mine = [[1, 2, 3], (-1, 300, 0), (0, 0, 0), (4, 5, 6), (7, 8, 9), (1, 1, 1), "not a colour"]
    w = quiet_window(mv, given_colors=mine)
    assert w.clr == mine[:6] and w.clr[0] is mine[0] and w.clr[1] is mine[1]
    assert capsys.readouterr().out == palette_lines() + str(mine[:6]) + "\n"
    w2 = quiet_window(mv, 2, 100, [(9, 9, 9), (8, 8, 8)])
    assert w2.clr == [(9, 9, 9), (8, 8, 8)] + PALETTE[2:]
    assert (w2.ncol, w2.minh) == (2, 100)


@pytest.mark.parametrize("colours,index", [
    ([(1, 2)], 0),
    ([(1, 2, 3), (1, 1.5, 3)], 1),
    ([(1, 2, 3), (4, 5, 6), (1, 2, 3, 4)], 2),
])
def test_bad_colour_stops_construction(qapp, capsys, colours, index):
    with pytest.raises(AssertionError, match="^please input 3 int as a tuple to express one color$"):
        mv.MainWindow(given_colors=colours)
    assert capsys.readouterr().out == palette_lines(index + 1)


@pytest.mark.parametrize("colours,printed", [(5, ""), ([5], palette_lines(1))])
def test_colours_without_length(qapp, capsys, colours, printed):
    with pytest.raises(TypeError):
        mv.MainWindow(given_colors=colours)
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("ncol,error", [(0, ValueError), (-2, ValueError), (2.5, TypeError), ("3", TypeError),
                                        (True, TypeError)])
def test_column_count_below_one_or_not_whole_is_refused(qapp, capsys, ncol, error):
    with pytest.raises(error, match="column count"):
        mv.MainWindow(ncol)
    assert capsys.readouterr().out == ""


def test_plot_height_must_be_whole(qapp):
    with pytest.raises(TypeError, match="minimum plot height"):
        mv.MainWindow(3, 10.5)


def test_large_column_count_stays_until_a_key(qapp):
    w = quiet_window(mv, 12)
    assert w.ncol == 12
    w.set_ncol(w.ncol + 1)
    assert w.ncol == 10


def test_init_boxes_wires_boxes_reader_and_bar(qapp):
    w = quiet_window(mv)
    fifo = Fifo()
    w.init_boxes(fifo)
    assert isinstance(w.t, mv.TraceDataBox) and isinstance(w.p, mv.PointDataBox)
    assert isinstance(w.q, mv.QueueHandler)
    assert (w.q.rt, w.q.ab, w.q.fifo, w.q.p, w.q.t) == (w, w.ab, fifo, w.p, w.t)
    assert (w.ab.rt, w.ab.pdb, w.ab.tdb) == (w, w.p, w.t)
    assert w.ab.mode == "P" and w.ab.pb.isChecked()
    assert w.ab.ytxt_lb.toolTip() == ""
    w.ab.CR.click()
    assert w.ab.CR_flag is True


def test_auto_range_buttons_reach_every_plot(qapp):
    w = quiet_window(mv)
    w.init_boxes(Fifo())
    w.ab.AR.click()  # no plots: nothing happens
    calls = []
    w.gen_pws([("a", "b"), ("a", "c")])
    for k, pw in enumerate(w.pws):
        pw.ear = lambda k=k: calls.append(("ear", k))
        pw.ar = lambda k=k: calls.append(("ar", k))
    w.ab.AR.click()
    w.all_auto_range()
    assert calls == [("ear", 0), ("ear", 1), ("ar", 0), ("ar", 1)]


def test_auto_range_errors(qapp, capsys):
    w = quiet_window(mv)
    w.init_boxes(Fifo())
    w.gen_pws([("a", "b")])

    def broken():
        raise RuntimeError("view gone")

    w.pws[0].ear = broken
    with pytest.raises(RuntimeError):
        w.all_enable_auto_range()
    capsys.readouterr()
    w.ab.AR.click()  # from the button: printed, the window lives on
    assert "RuntimeError: view gone" in capsys.readouterr().out
