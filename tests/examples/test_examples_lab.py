"""The example lab and the benchmarks, run the way the README runs them
(on a copy of the lab, so no data lands in the source tree)."""
import os
import shutil
import subprocess
import sys
import time

import pytest

from lab_support import free_port

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def lab(tmp_path):
    dst = tmp_path / "lab"
    shutil.copytree(os.path.join(REPO, "examples", "lab"), dst,
                    ignore=shutil.ignore_patterns("data", "__pycache__"))
    return dst


@pytest.fixture
def lab_server(lab):
    from Vesk.Base.exproot import Root

    port = free_port()
    proc = subprocess.Popen([sys.executable, str(lab / "start_server.py"), str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.time() + 30
        while True:
            probe = Root("127.0.0.1:{}".format(port), TIMEOUT=300)
            try:
                assert probe.qmethod("port") == port
                break
            except Exception:
                if time.time() > deadline or proc.poll() is not None:
                    raise
                time.sleep(0.1)
        yield port
        Root("127.0.0.1:{}".format(port)).wmethod("STOP", True)
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_example_runs_twice_and_appends(lab, lab_server):
    from Vesk.Utils import datafile

    for run in range(2):
        out = subprocess.run([sys.executable, str(lab / "run_experiment.py"), str(lab_server)],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert "LOG_{}".format(run) in out.stdout
        assert "VOL_NAMES" in out.stdout  # the printed tree

    data_file = lab / "data" / "resonator" / "DATA.hdf5"
    assert not (lab / "data" / "resonator_1").exists()
    assert (lab / "data" / "resonator" / "settings" / "10-main.json").is_file()
    loaded = datafile.load(str(data_file))
    assert [k for k in loaded if k.startswith("LOG_")] == ["LOG_0", "LOG_1"]
    grid = loaded["LOG_1"]["DATA_dim"]
    amp, det = grid["amp"], grid["detuning"]
    assert amp.shape == det.shape == (5, 61)
    assert grid["sig"].shape == (5, 61, 32)
    # the resonance: deepest where the source meets the gate-tuned frequency
    assert amp.min() == pytest.approx(0.1)
    assert det[0, amp[0].argmin()] == pytest.approx(10.0)  # gate -0.5 V: 5.010 GHz
    assert det[2, amp[2].argmin()] == pytest.approx(0.0)   # gate 0 V: 5.000 GHz


@pytest.mark.parametrize("script,args,expect", [
    ("bench_run.py", ["--points", "200"], "normal run / floor"),
    ("bench_datafile.py", ["--points", "200", "--layout-points", "2000"], "ratio"),
    ("bench_root.py", ["--rounds", "50"], "qmethod"),
    ("bench_plots.py", ["--seconds", "2", "--grace", "2", "--rows", "200", "--reps", "1", "--points", "50",
                        "--items", "200", "--lab-sweep", "2000", "--lab-long-sweep", "20000"],
     "live plot 700 pts/s 2 s: longest tick"),
])
def test_benchmarks_run_at_a_tiny_size(script, args, expect):
    out = subprocess.run([sys.executable, os.path.join(REPO, "bench", script)] + args,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert expect in out.stdout
