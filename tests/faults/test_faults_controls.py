"""Controls under load: pause, unpause and stop of a non-blocking run from the
calling thread at random moments. stop() returns (also during a pause) and
the run file holds exactly the points that were measured."""
import random
import threading
import time

import pytest

from fault_support import SWEEP, build_root, expected_v, recorded, sweep_values, wait_until

STOP_LIMIT = 20.0  # seconds after which a stop() that has not returned is a hang


def stop_returns(root):
    """Calls root.stop() in a helper thread; the seconds it took, or None
    when it had not returned after STOP_LIMIT seconds (the run is then
    released with unpause so that the test can end)."""
    done = threading.Event()
    took = []

    def call():
        t0 = time.monotonic()
        root.stop()
        took.append(time.monotonic() - t0)
        done.set()

    helper = threading.Thread(target=call)
    helper.start()
    if not done.wait(STOP_LIMIT):
        root.unpause()
        helper.join()
        return None
    helper.join()
    return took[0]


def measured_points_match_file(root, server):
    """The run file holds exactly what the instrument saw: every write of x,
    once, in order, with the value read back for it."""
    log = server.query("dev-log")
    data = recorded(root)
    assert data[SWEEP] == log
    assert data["v"] == expected_v(log)
    assert data["k"] == list(range(1, len(log) + 1))
    return len(log)


def steady(server, quiet=0.15):
    """Waits until the instrument sees no write for `quiet` seconds; the count."""
    last = [server.query("dev-count")]

    def unchanged():
        time.sleep(quiet)
        now = server.query("dev-count")
        same = now == last[0]
        last[0] = now
        return same

    assert wait_until(unchanged, limit=15)
    return last[0]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_pause_unpause_stop(servers, tmp_path, fast_pause, seed, capsys):
    rng = random.Random(seed)
    server = servers(slow=0.0005)
    values = sweep_values(10)
    root = build_root(server.addr, tmp_path, values, trace=True, grapher=True, outer=300)
    root.run("N", False, rng.choice("NA"))
    paused = False
    for _ in range(rng.randint(5, 25)):
        time.sleep(rng.uniform(0.0, 0.05))
        if rng.random() < 0.5:
            root.pause()
            paused = True
        else:
            root.unpause()
            paused = False
    if paused:
        # nothing is measured while the pause lasts
        count = steady(server)
        time.sleep(0.2)
        assert server.query("dev-count") == count
    took = stop_returns(root)
    assert took is not None, "stop() did not return"
    assert not root.th.is_alive()
    n = measured_points_match_file(root, server)
    assert 0 < n < 3000
    with capsys.disabled():
        print("\n[seed %d] %d points measured, stop() returned after %.3f s%s"
              % (seed, n, took, " (paused)" if paused else ""))


def test_stop_during_pause_with_default_pause_time(servers, tmp_path, capsys):
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), outer=500)
    root.run("N", False, "N")
    assert wait_until(lambda: server.query("dev-count") >= 25)
    root.pause()
    steady(server)
    took = stop_returns(root)
    assert took is not None, "stop() did not return during a pause"
    assert not root.th.is_alive()
    n = measured_points_match_file(root, server)
    assert 25 <= n < 5000
    with capsys.disabled():
        print("\n[pause poll 1 s] stop() during a pause returned after %.3f s" % took)


def test_stop_right_after_start_and_a_second_run(servers, tmp_path):
    server = servers()
    values = sweep_values(10)
    root = build_root(server.addr, tmp_path, values, outer=100)
    root.run("N", False, "N")
    root.pause()
    assert stop_returns(root) is not None
    first = measured_points_match_file(root, server)
    assert first >= 1  # the point being measured is completed

    # a new run of the same object starts with the flags cleared and runs to the end
    root.run("N", False, "N")
    root.th.join(60)
    assert not root.th.is_alive()
    log = server.query("dev-log")[first:]
    data = recorded(root)
    assert data[SWEEP] == log == values * 100
