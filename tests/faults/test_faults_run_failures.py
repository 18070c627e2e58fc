"""Runs that fail in the middle: no false row is recorded and no completed
point is lost, whether the server is replaced between two requests of a
point, the run file is held by a reader when the run fails, Ctrl-C arrives
during a chunk write, or the disk fills (at run start or mid-run).

The full disk is a file-size limit (RLIMIT_FSIZE) of the process that runs:
the run files of that process cannot grow past it, exactly as on a full
file system, and it needs no privileges."""
import json
import os
import signal
import subprocess
import sys
import threading

import h5py
import numpy as np
import pytest

from fault_support import SWEEP, build_root, expected_v, recorded, sweep_values, wait_until
from fault_env import package_env
from test_faults_busy_file import held

HERE = os.path.dirname(os.path.abspath(__file__))


def causes(exc):
    while exc is not None:
        yield exc
        exc = exc.__cause__ or exc.__context__


def assert_true_rows(data, count=None):
    """Every recorded row is one the instrument really measured: x, v = 2x+1
    and the instrument's write count k = 1, 2, 3, ... in order."""
    n = len(data["k"])
    assert all(len(column) == n for column in data.values()), {k: len(v) for k, v in data.items()}
    assert data["k"] == list(range(1, n + 1))
    assert data["v"] == expected_v(data[SWEEP])
    if count is not None:
        assert n == count


def test_server_replaced_during_a_point_stops_the_run_without_false_rows(servers, tmp_path):
    first = servers()
    values = sweep_values(24)
    root = build_root(first.addr, tmp_path, values, timeout=20000, run={"DELAY": 0.4})
    replaced = {}

    def replace_server():
        # during the DELAY of the 5th point (its dev-x is written, its GETs
        # are still to come) the server is killed and a new one takes its port
        assert wait_until(lambda: first.query("dev-count") >= 5, step=0.02)
        first.kill()
        replaced["server"] = servers(port=first.port)

    helper = threading.Thread(target=replace_server)
    helper.start()
    try:
        with pytest.raises(Exception) as err:
            root.run("N", True, "N")
    finally:
        helper.join(60)
    assert any(isinstance(e, ConnectionError) for e in causes(err.value)), err.value
    assert "connection to the instrument server dropped" in str(err.value)
    data = recorded(root)
    assert_true_rows(data)
    assert 4 <= len(data["k"]) <= 5
    # nothing was measured on the new server once the drop was seen
    assert replaced["server"].query("dev-log") == []


def test_failure_while_a_reader_holds_the_file_keeps_points_in_recovery_file(servers, tmp_path, fast_pause):
    # the server dies at its 37th write: 36 points are complete
    server = servers(die_at=37)
    values = sweep_values(10)
    root = build_root(server.addr, tmp_path, values, timeout=400, outer=6)
    root.run("N", False, "N")
    errors = []
    previous = threading.excepthook
    threading.excepthook = lambda args: errors.append(args.exc_value)
    try:
        assert wait_until(lambda: server.query("dev-count") >= 12)
        root.pause()
        with held(root.DATA_FILE):
            root.unpause()
            root.th.join(60)
    finally:
        threading.excepthook = previous
    assert not root.th.is_alive()
    (error,) = errors
    recovery = os.path.splitext(root.DATA_FILE)[0] + "-" + root.LOG_KEY + "-recovered.hdf5"
    assert recovery in str(error)
    in_file = recorded(root)
    with h5py.File(recovery, "r") as f:
        rescued = {name: f[root.LOG_KEY]["DATA"][name][()].tolist() for name in root.CHANNEL_NAMES}
    # the run file and the recovery file together hold every completed point, once
    together = {name: in_file[name] + rescued[name] for name in root.CHANNEL_NAMES}
    assert rescued["k"]
    assert_true_rows(together, 36)


class InterruptingRows:
    """A channel's rows that a Ctrl-C interrupts while they are read: numpy
    calls __array__ when a chunk write turns the rows into an array, so the
    signal arrives in the middle of that write, after the channels before
    this one and before the rows of any channel are stored."""

    def __init__(self, rows):
        self.rows = rows

    def __array__(self, dtype=None, copy=None):
        os.kill(os.getpid(), signal.SIGINT)
        return np.asarray(self.rows, dtype=dtype)


def test_ctrl_c_during_a_chunk_write_keeps_channels_equal(servers, tmp_path, monkeypatch):
    from Vesk.Utils import datafile

    server = servers()
    values = sweep_values(10)
    root = build_root(server.addr, tmp_path, values, trace=True, outer=4)
    # Python's own Ctrl-C handler, whatever earlier tests left in place
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    real = datafile.data_write
    writes = []

    def data_write(fn, chunk, names, key):
        # the second chunk write of the run is interrupted between two of
        # its channels
        writes.append(len(chunk[0]))
        if len(writes) == 2 and fn == root.DATA_FILE:
            chunk = list(chunk)
            chunk[1] = InterruptingRows(chunk[1])
        return real(fn, chunk, names, key)

    monkeypatch.setattr(datafile, "data_write", data_write)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            root.run("N", True, "N")
    finally:
        signal.signal(signal.SIGINT, previous)
    monkeypatch.undo()
    # the interrupt came once the chunk under way was written whole: nothing
    # was left to keep elsewhere
    assert writes == [1, 10]
    assert not getattr(info.value, "__notes__", None)
    data = recorded(root)
    assert_true_rows(data, 11)
    assert [row[0] for row in data["tr"]] == data[SWEEP]
    assert not [f for f in os.listdir(os.path.dirname(root.DATA_FILE)) if "recovered" in f]


# A run in a process of its own whose files may not grow beyond LIMIT bytes;
# prints the outcome as one JSON line.
LIMITED_RUN = """
import json, os, resource, signal, sys
sys.path.insert(0, {here!r})
from fault_support import build_root
limit = int(sys.argv[3])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
root = build_root(sys.argv[1], sys.argv[2], [float(i) for i in range(10)], trace=True, outer=int(sys.argv[4]))
try:
    root.run("N", True, "N")
    out = {{"error": None}}
except Exception as exc:
    out = {{"error": str(exc)}}
out["file"] = getattr(root, "DATA_FILE", None)
out["key"] = getattr(root, "LOG_KEY", None)
print(json.dumps(out), flush=True)
"""


def limited_run(addr, save_dir, limit, outer):
    proc = subprocess.run([sys.executable, "-c", LIMITED_RUN.format(here=HERE), addr, str(save_dir), str(limit),
                           str(outer)], env=package_env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, "the run's process ended with %s:\n%s" % (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_disk_full_mid_run_fails_clearly_with_a_readable_file(servers, tmp_path):
    server = servers()
    # room beyond the margin for the run file's start, the first HDF5 chunk of
    # every channel and a few hundred points
    limit = (1 << 20) + (384 << 10)
    out = limited_run(server.addr, tmp_path, limit, 3000)  # about 2 MB of run file without the limit
    assert out["error"] and "not enough free space" in out["error"], out
    assert os.path.getsize(out["file"]) <= limit
    from Vesk.Utils import datafile

    run = datafile.load(out["file"])[out["key"]]["DATA"]
    data = {name: run[name].tolist() for name in run}
    assert_true_rows(data)
    assert len(data["k"]) >= 10
    # the points of the refused chunk are in a recovery file beside the run
    # file (small enough to fit), which the error's first line names
    first = out["error"].splitlines()[0]
    held, recovery = first.split(" completed points ")[0], first.split(" in the recovery file ")[1]
    assert os.path.dirname(recovery) == os.path.dirname(out["file"])
    rescued = datafile.load(recovery)[out["key"]]["DATA"]
    together = {name: data[name] + rescued[name].tolist() for name in data}
    assert len(rescued["k"]) == int(held) > 0
    assert_true_rows(together)


def test_disk_full_at_run_start_leaves_no_broken_run_file(servers, tmp_path):
    server = servers()
    out = limited_run(server.addr, tmp_path, 4096, 1)
    assert out["error"] and "not enough free space" in out["error"], out
    leftovers = [os.path.join(d, f) for d, _, files in os.walk(tmp_path) for f in files if f.endswith(".hdf5")]
    assert leftovers == []
    # a later run in the same folder works
    values = sweep_values(10)
    root = build_root(server.addr, tmp_path, values)
    root.run("N", True, "N")
    assert recorded(root)[SWEEP] == values
