"""Long run at a reduced size: the process's memory stays flat while a run
records (no growth per point beyond noise; the data go to the file). The
full-size figure comes from bench/bench_memory.py."""
import json
import os
import signal
import subprocess
import sys

from fault_env import package_env

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "bench_memory.py")
POINTS = 3000
RUN_LIMIT = 180  # seconds before the benchmark process is taken for hung

# A leak of one interpreter object per point shows as at least 1 block per
# point; the run's own bounded churn stays far below these limits.
BLOCKS_PER_POINT = 0.5
RSS_PER_POINT = 512  # bytes


def run_bench(points):
    proc = subprocess.Popen([sys.executable, BENCH, "--points", str(points), "--json"],
                            env=package_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the benchmark and its server process
        proc.communicate()
        raise
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def test_memory_stays_flat_over_a_long_run(capsys):
    result = run_bench(POINTS)
    with capsys.disabled():
        print("\n[long run, %d points] RSS %+.1f B/point (%+d kB total), blocks %+.4f/point (%+d total)"
              % (result["points"], result["rss_per_point"], result["rss_total_growth"] // 1024,
                 result["blocks_per_point"], result["blocks_total_growth"]))
    assert result["points"] == POINTS
    assert result["rows_recorded"] == POINTS
    assert result["blocks_per_point"] < BLOCKS_PER_POINT
    assert result["rss_per_point"] < RSS_PER_POINT
