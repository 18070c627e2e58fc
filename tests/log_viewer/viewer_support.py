"""Run files, list probes and window fixtures shared by the viewer tests (a module of
its own, not a conftest: the suite's other directories import their own conftest by name)."""

import numpy as np
import pytest
from PyQt5 import QtWidgets  # noqa: F401  (PyQt5 before pyqtgraph and matplotlib)

from Vesk.DataView import log_viewer as lv
from Vesk.Utils import datafile as df


def make_run(directory, vols=None, channels=("v", "w"), logs=1, attrs=None):
    """A run directory holding a DATA.hdf5 as the run engine writes it. Each
    channel's values count up over the sweep grid (channel k adds 100*k)."""
    vols = {"x": [0.5, 1.5], "y": [1.0, 2.0, 3.0]} if vols is None else vols
    directory.mkdir(parents=True, exist_ok=True)
    fn = str(directory / "DATA.hdf5")
    df.create_basic(fn, {name: None for name in vols}, list(channels))
    size = int(np.prod([len(v) for v in vols.values()])) if vols else 1
    for log in range(logs):
        key = "LOG_{}".format(log)
        df.vol_write(fn, vols, key)
        data = [[float(100 * k + 10 * log + i) for i in range(size)] for k in range(len(channels))]
        df.data_write(fn, data, list(channels), key)
    for name, value in (attrs or {}).items():
        df.set_attr(fn, name, value)
    return fn


def texts(widget_list):
    return [widget_list.item(i).text() for i in range(widget_list.count())]


def style(item):
    f = item.font()
    return (f.family(), f.pointSize(), f.italic(), f.bold(), item.foreground().color().name().upper())


WEIGHT_STYLES = {
    0: ("Ubuntu", 14, True, True, "#FF0000"),
    1: ("Ubuntu", 13, True, False, "#002FAF"),
    2: ("Ubuntu", 12, False, False, "#000000"),
}


def weights(viewer):
    by_style = {s: w for w, s in WEIGHT_STYLES.items()}
    return {viewer.log_list.item(i).text(): by_style[style(viewer.log_list.item(i))]
            for i in range(viewer.log_list.count())}


def select(viewer, name):
    viewer.log_list.setCurrentRow(texts(viewer.log_list).index(name))


@pytest.fixture
def lab(tmp_path, monkeypatch):
    """A data folder as the working directory of the process."""
    root = tmp_path / "lab"
    root.mkdir()
    monkeypatch.chdir(root)
    return root


@pytest.fixture
def viewer(qtbot, lab):
    def make(*args, **kwargs):
        w = lv.LogViewer(*args, **kwargs)
        qtbot.addWidget(w)
        return w
    return make


@pytest.fixture
def opened(viewer, lab, capsys):
    """A window with the run "runA" (two sweeps x and y, channels v and w) opened."""
    fn = make_run(lab / "runA")
    w = viewer()
    select(w, "runA")
    w.hit_action(w.log_list.currentItem())
    capsys.readouterr()
    return w, fn
