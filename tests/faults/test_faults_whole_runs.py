"""Readers see whole runs only: a reader in another process while runs start
one after another, and a reader in the run's own process while it writes its
chunks, never find a run group without its sweep values or channels of
different lengths."""
import json
import os
import subprocess
import sys
import threading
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
