"""A reader of the run file in the run's own process (the script's main
thread, a notebook cell, while the run goes on in its worker thread): the
HDF5 library refuses the run's write as long as the file is open for
reading there. The run waits it out as it does for another process's reader:
"hdf5 file writing IO temporarily blocked", and every point is stored once,
on its own cell, as the instrument server was sent it."""
import threading

import h5py
import numpy as np
import pytest

from fault_support import SWEEP, build_root, expected_v, sweep_values, wait_until
from Vesk.Utils import datafile

LIMIT = 60  # seconds any wait of these tests may take on a loaded machine


class RefusalCount:
    """datafile.data_write, counting the writes to the run file that failed."""

    def __init__(self, monkeypatch):
        self.real = datafile.data_write
        self.refused = 0
        monkeypatch.setattr(datafile, "data_write", self)

    def __call__(self, fn, chunk, names, key):
        try:
            return self.real(fn, chunk, names, key)
        except OSError:
            self.refused += 1
            raise


def check_every_point(root, server, points):
    run = datafile.load(root.DATA_FILE)[root.LOG_KEY]
    data = {name: run["DATA"][name] for name in root.CHANNEL_NAMES}
    assert data["k"].tolist() == list(range(1, len(points) + 1))
    assert data[SWEEP].tolist() == points == server.query("dev-log")
    assert data["v"].tolist() == expected_v(points)
    assert [row[0] for row in data["tr"].tolist()] == points
    # each point on its own cell of the grid
    grid = run["DATA_dim"]
    assert np.array_equal(grid[SWEEP].reshape(-1), np.array(points))
    assert np.array_equal(grid["k"].reshape(-1), np.arange(1, len(points) + 1))


def start(servers, tmp_path, outer, hook_at, mode="N"):
    server = servers(slow=0.001)
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=outer,
                      run={"LASTDO": ["hook()"]})
    asked, reading = threading.Event(), threading.Event()
    seen = []

    def hook():
        # in the run's worker thread: the reader opens the file, then the run goes on
        if len(seen) == hook_at:
            asked.set()
            assert reading.wait(LIMIT)
        seen.append(1)

    root.globals["hook"] = hook
    root.run("N", False, mode)
    assert asked.wait(LIMIT)
    return root, server, reading


@pytest.mark.parametrize("mode", ["N", "A"])
def test_a_reader_in_the_main_thread_is_waited_out(servers, tmp_path, monkeypatch, capsys, mode):
    refusals = RefusalCount(monkeypatch)
    root, server, reading = start(servers, tmp_path, outer=40, hook_at=15, mode=mode)
    try:
        with h5py.File(root.DATA_FILE, "r") as f:
            assert root.LOG_KEY in f
            reading.set()
            # the run measures on and is refused at least twice meanwhile
            assert wait_until(lambda: refusals.refused >= 2, LIMIT)
            assert root.th.is_alive()
    finally:
        reading.set()
        root.th.join(LIMIT)
    assert not root.th.is_alive()
    assert "hdf5 file writing IO temporarily blocked" in capsys.readouterr().out.splitlines()
    check_every_point(root, server, sweep_values(10) * 40)


def test_the_end_of_a_run_waits_for_a_reader_in_its_process(servers, tmp_path, monkeypatch):
    refusals = RefusalCount(monkeypatch)
    root, server, reading = start(servers, tmp_path, outer=5, hook_at=45)
    try:
        with h5py.File(root.DATA_FILE, "r"):
            reading.set()
            # every point is measured, the final write is refused and retried
            assert wait_until(lambda: server.query("dev-count") == 50 and refusals.refused >= 2, LIMIT)
            assert root.th.is_alive()
    finally:
        reading.set()
        root.th.join(LIMIT)
    assert not root.th.is_alive()
    check_every_point(root, server, sweep_values(10) * 5)


def test_loads_in_the_main_thread_while_the_run_goes_on(servers, tmp_path):
    """The notebook's way: the next cell reads the run file again and again
    while the run is under way."""
    server = servers(slow=0.001)
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=40)
    root.run("N", False, "N")
    loads = 0
    try:
        assert wait_until(lambda: server.query("dev-count") > 1, LIMIT)  # the first point is written
        while root.th.is_alive():
            run = datafile.load(root.DATA_FILE)[root.LOG_KEY]
            assert set(run["DATA"]) <= set(root.CHANNEL_NAMES)
            loads += 1
    finally:
        root.th.join(LIMIT)
    assert loads
    check_every_point(root, server, sweep_values(10) * 40)
