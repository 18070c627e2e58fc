"""The example with its windows, headless, on a copy of the script and the lab
(with a short sweep): every point reaches the plot windows, the pictures show
the windows' curve colours, the viewer replots the run from its stored code;
and plot windows killed in the middle of a run cost the run nothing."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image

from lab_support import free_port, headless_env

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

NEWEST, OLDER = (200, 0, 0), (55, 100, 180)  # generation 0 and 1 of both plot windows
MPL_BLUE, MPL_GREEN = (31, 119, 180), (44, 160, 44)  # the viewer's curves of -0.5 V and 0 V
GATES, FREQS = 5, 21  # the sweep with the "coarse" span


def short_sweep(lab, delay=0):
    main = lab / "settings" / "10-main.json"
    text = main.read_text().replace('"span": "fine"', '"span": "coarse"')
    main.write_text(text.replace('"DELAY": 0,', '"DELAY": %s,' % delay))


@pytest.fixture
def checkout(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(os.path.join(REPO, "scripts", "example.sh"), tmp_path / "scripts")
    shutil.copytree(os.path.join(REPO, "examples", "lab"), tmp_path / "examples" / "lab",
                    ignore=shutil.ignore_patterns("data", "__pycache__"))
    short_sweep(tmp_path / "examples" / "lab")
    return tmp_path


def colour_count(path, colour, tolerance=0):
    pixels = np.asarray(Image.open(path).convert("RGB")).reshape(-1, 3).astype(int)
    return int((np.abs(pixels - colour).max(axis=1) <= tolerance).sum())


def run_example(checkout):
    env = headless_env(VESK_PYTHON=sys.executable, VESK_EXAMPLE_PORT=str(free_port()))
    out = subprocess.run(["bash", str(checkout / "scripts" / "example.sh")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return [line.split(": ", 1)[1] for line in out.stdout.splitlines()
            if line.startswith("picture: ")]


def check_run_in_windows(run_dir, run_key):
    from Vesk.Utils import datafile

    run = datafile.load(str(run_dir / "DATA.hdf5"))[run_key]
    grid = run["DATA_dim"]
    assert grid["amp"].shape == (GATES, FREQS) and not np.isnan(grid["amp"]).any()

    multi = json.loads((run_dir / "multi-plot.json").read_text())
    assert multi["received"]["PD"] == GATES * FREQS
    for name in ("amp", "amp_db", "detuning", "corrected", "!src-freq"):
        assert multi["newest"][name] == pytest.approx(grid[name][-1].tolist()), name

    live = json.loads((run_dir / "live-plot.json").read_text())
    assert live["received"]["Points"] == GATES * FREQS
    assert live["received"]["Traces"] == GATES * FREQS
    assert live["received"]["PRoll"] == GATES  # one generation per gate voltage
    assert live["pair"] == ["freq", "amp"]
    assert live["newest"]["amp"] == pytest.approx(grid["amp"][-1].tolist())


def test_headless_example_plots_every_point_and_replots_the_run(checkout):
    from Vesk.Utils import datafile

    run_dir = checkout / "examples" / "lab" / "data" / "resonator"
    pictures = run_example(checkout)
    assert pictures == [str(run_dir / "multi-plot.png"), str(run_dir / "live-plot.png"),
                        str(run_dir / "viewer.png"), str(checkout / "docs" / "example-multi-plot.png")]
    check_run_in_windows(run_dir, "LOG_0")
    for window in ("multi-plot.png", "live-plot.png"):
        assert colour_count(run_dir / window, NEWEST) > 100, window
        assert colour_count(run_dir / window, OLDER) > 100, window
    # the viewer ran the plot stored in the run file: one curve per gate voltage
    code = datafile.get_attr(str(run_dir / "DATA.hdf5"), datafile.FREE_CODE, "")
    assert 'run["DATA_dim"]["amp"]' in code
    assert colour_count(run_dir / "viewer.png", MPL_BLUE, 30) > 100
    assert colour_count(run_dir / "viewer.png", MPL_GREEN, 30) > 100

    # again: a second run in the same file, and new pictures of it
    before = (run_dir / "multi-plot.png").stat().st_mtime_ns
    assert run_example(checkout)[:3] == pictures[:3]
    assert (run_dir / "multi-plot.png").stat().st_mtime_ns > before
    assert datafile.load(str(run_dir / "DATA.hdf5"))["LOGS"] == ["LOG_0", "LOG_1"]
    check_run_in_windows(run_dir, "LOG_1")


def test_killed_plot_windows_cost_the_run_nothing(tmp_path):
    from Vesk.Base.exproot import Root
    from Vesk.Utils import datafile

    lab = tmp_path / "lab"
    shutil.copytree(os.path.join(REPO, "examples", "lab"), lab,
                    ignore=shutil.ignore_patterns("data", "__pycache__"))
    short_sweep(lab, delay=0.02)
    port = free_port()
    env = headless_env()
    server = subprocess.Popen([sys.executable, str(lab / "lab_windows.py"), "serve", str(port)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    experiment = None
    try:
        probe = Root("127.0.0.1:%d" % port, TIMEOUT=300)
        deadline = time.time() + 30
        while True:
            try:
                windows = probe.qmethod("plot-windows")
                break
            except Exception:
                assert time.time() < deadline and server.poll() is None, "no server"
                probe = Root("127.0.0.1:%d" % port, TIMEOUT=300)
                time.sleep(0.1)
        probe = Root("127.0.0.1:%d" % port, TIMEOUT=5000)
        assert sorted(windows) == ["live", "multi"]

        experiment = subprocess.Popen([sys.executable, str(lab / "run_experiment.py"), str(port)],
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True)
        while probe.qmethod("plot-count") < 20:
            assert experiment.poll() is None
            time.sleep(0.01)
        for status in windows.values():
            os.kill(status["pid"], signal.SIGKILL)
        killed_at = probe.qmethod("plot-count")
        assert killed_at < GATES * FREQS  # the run was still going

        out, _ = experiment.communicate(timeout=60)
        assert experiment.returncode == 0, out
        # every point measured, recorded and received by the driver
        grid = datafile.load(str(lab / "data" / "resonator" / "DATA.hdf5"))["LOG_0"]["DATA_dim"]
        assert grid["amp"].shape == (GATES, FREQS) and not np.isnan(grid["amp"]).any()
        assert probe.qmethod("plot-count") == GATES * FREQS
        # the server still answers; the dead windows were sent nothing more, and that is no drop
        assert probe.qmethod("port") == port
        for status in probe.qmethod("plot-windows").values():
            assert status["alive"] is False and status["closed"] and status["unsent"] > 0
            assert status["dropped"] == status["run_dropped"] == 0
        probe.wmethod("STOP", True)
        out, _ = server.communicate(timeout=30)
        assert server.returncode == 0, out
        assert "server stopped" in out
        # each said once, by name
        for title in ("multi-plot window", "live-plot window"):
            assert out.count("plot driver: the %s is closed; nothing more is sent to it" % title) == 1, out
        assert "queue being full" not in out
        assert not (lab / "data" / "resonator" / "multi-plot.png").exists()
    finally:
        for proc in (experiment, server):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
