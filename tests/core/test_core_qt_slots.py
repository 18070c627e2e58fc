"""The slots the windows connect to Qt signals: the method is looked up on its
object when the signal comes (with as many of the signal's arguments as it
takes), and a connection never keeps the object alive."""
import gc
import weakref

import pytest
from PyQt5 import QtWidgets  # noqa: F401  (PyQt5 before pyqtgraph)

from Vesk.DataView import log_viewer
from Vesk.Utils import liveplot
from Vesk.Utils.multigrapher import boxes, tunebar


class Window:
    def all_enable_auto_range(self):
        pass


def quick_plot_tab():
    tab = log_viewer.dim2_widget()
    return tab, "vol_activated", lambda: tab.set_logs(["LOG_0", "LOG_1"]), ()


def adjustment_bar():
    bar = tunebar.AdjustmentBar()
    bar.set_instruments(Window(), boxes.PointDataBox(), boxes.TraceDataBox())
    return bar, "CR_action", bar.CR.click, ()


def live_plot():
    win = liveplot.RTP()
    win.initGui()
    win.xcb.addItems(["a", "b"])
    return win, "xcbOnChanged", lambda: win.xcb.activated[str].emit("b"), ("b",)


@pytest.mark.parametrize("build", [quick_plot_tab, adjustment_bar, live_plot])
def test_method_looked_up_when_the_signal_comes(qapp, build):
    owner, method, fire, passed = build()
    calls = []
    setattr(owner, method, lambda *args: calls.append(args))
    fire()
    assert calls and all(args == passed for args in calls)


@pytest.mark.parametrize("build", [quick_plot_tab, adjustment_bar, live_plot])
def test_connections_do_not_keep_the_object_alive(qapp, build):
    owner = build()[0]
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None
