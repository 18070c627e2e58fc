"""Readers see whole runs only: a reader in another process while runs start
one after another, and a reader in the run's own process while it writes its
chunks, never find a run group without its sweep values or channels of
different lengths."""
import json
import subprocess
import sys
import time

import pytest

from fault_env import package_env
from fault_support import build_root, sweep_values, wait_until
from Vesk.Utils import datafile

LIMIT = 60  # seconds any wait of these tests may take on a loaded machine

# Loads the run file given again and again until the stop file appears; says
# how many loads were whole, how many the busy file refused, and every
# warning they gave.
READER = """
import json, os, sys, time, warnings
from Vesk.Utils import datafile

fn, stop = sys.argv[1], sys.argv[2]
loads = refused = 0
said = []
while not os.path.exists(stop):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            datafile.load(fn)
            loads += 1
        except OSError:
            refused += 1
    said += [str(w.message) for w in caught]
    time.sleep(0.005)
print(json.dumps({"loads": loads, "refused": refused, "warnings": said}))
"""


def test_a_reader_in_another_process_sees_no_start_under_way_as_cut_short(servers, tmp_path):
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(2))
    root.run("N", True, "N")
    stop = tmp_path / "stop"
    reader = subprocess.Popen([sys.executable, "-c", READER, root.DATA_FILE, str(stop)], env=package_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(0.5)  # the reader is at work before the first start
        for _ in range(20):
            root.run("A", True, "N")
    finally:
        stop.touch()
        out, err = reader.communicate(timeout=LIMIT)
    assert reader.returncode == 0, err
    seen = json.loads(out)
    assert seen["loads"] > 20
    assert seen["warnings"] == []
    assert root.LOG_KEY == "LOG_20"
    assert sorted(datafile.load(root.DATA_FILE)["LOGS"]) == sorted("LOG_%d" % i for i in range(21))


@pytest.mark.parametrize("mode", ["N", "A"])
def test_a_reader_in_the_runs_own_process_never_sees_a_chunk_half_written(servers, tmp_path, mode):
    """The notebook's way: the next cell loads the run file again and again
    while the run writes its chunks in its worker thread."""
    server = servers(slow=0.0005)
    # complex numbers and texts are written through h5py's objects, whose
    # Python layer lets other threads run in the middle of a chunk
    point = {"v": "&dev-v", "k": "&dev-count", "z": "1j + 2", "unit": "'25 \u00b0C'"}
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=[30, 3], run={"POINT": point})
    root.run("N", False, mode)
    loads = 0
    try:
        assert wait_until(lambda: server.query("dev-count") > 1, LIMIT)  # the first point is written
        while root.th.is_alive():
            run = datafile.load(root.DATA_FILE)[root.LOG_KEY]  # a chunk write under way is waited for
            lengths = {name: len(rows) for name, rows in run["DATA"].items()}
            assert len(set(lengths.values())) <= 1, lengths
            loads += 1
    finally:
        root.th.join(LIMIT)
    assert loads
    rows = datafile.load(root.DATA_FILE)[root.LOG_KEY]["DATA"]
    assert {len(rows[name]) for name in root.CHANNEL_NAMES} == {900}
