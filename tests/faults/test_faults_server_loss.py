"""Server lost in the middle of a run, while a request waits for its reply:
the run ends at once with ConnectionError (not at the end of the time-out),
the run file keeps every point measured before the loss, and the experiment
object works again against a restarted server, on a socket made anew."""
import contextlib
import signal
import threading
import time

import pytest
import zmq

from Vesk.Base.exproot import Root
from fault_support import SWEEP, build_root, expected_v, recorded, sweep_values, wait_until

TIMEOUT_MS = 400
LONG_TIMEOUT_MS = 20000
POINTS = 60


def is_lost(exc):
    """The client's error for a connection dropped while a request waited,
    or an error raised from it (a channel's evaluation wraps the error of its
    request in its own context line)."""
    while exc is not None:
        if isinstance(exc, ConnectionError):
            return "dropped while a request to tcp://127.0.0.1:" in str(exc)
        exc = exc.__cause__
    return False


def assert_serves(root, port):
    assert root.qmethod("port") == port
    assert root.wmethod("dev-x", 4.0) == "SUCCESS"
    assert root.qmethod("dev-v") == 9.0


@contextlib.contextmanager
def thread_errors():
    """Collects the errors that end threads (the worker of a non-blocking run)."""
    caught = []
    previous = threading.excepthook
    threading.excepthook = lambda args: caught.append(args.exc_value)
    try:
        yield caught
    finally:
        threading.excepthook = previous


@pytest.mark.parametrize("die_at, block, mode, outer", [
    (1, True, "N", 0), (2, False, "N", 0), (11, True, "N", 6), (12, True, "A", 0),
    (37, False, "A", 6), (45, True, "N", 6),
])
def test_killed_server_ends_run_with_connection_error_and_keeps_measured_points(servers, tmp_path, die_at,
                                                                         block, mode, outer):
    # the server process kills itself (SIGKILL) when it receives the die_at-th
    # write of dev-x, before answering it: points 0 .. die_at-2 were measured
    server = servers(die_at=die_at)
    values = sweep_values(10 if outer else POINTS)
    points = values * (outer or 1)
    # a time-out the run would wait out on a socket that is not watched
    root = build_root(server.addr, tmp_path, values, timeout=LONG_TIMEOUT_MS, trace=True, outer=outer)
    if block:
        with pytest.raises(Exception) as err:
            root.run("N", True, mode)
        assert is_lost(err.value)
    else:
        with thread_errors() as caught:
            root.run("N", False, mode)
            root.th.join(30)
        assert not root.th.is_alive()
        assert len(caught) == 1 and is_lost(caught[0])
        root.stop()  # a worker that ended with an error is not waited for
    assert server.proc.wait(10) == -signal.SIGKILL

    measured = points[:die_at - 1]
    data = recorded(root)
    assert data[SWEEP] == measured
    assert data["v"] == expected_v(measured)
    assert data["k"] == list(range(1, die_at))
    assert [row[0] for row in data["tr"]] == measured

    # the reply that never came is not waited for: the object's next request
    # goes out on a socket made anew, answered by the restarted server
    restarted = servers(port=server.port)
    assert_serves(Root(restarted.addr, TIMEOUT=TIMEOUT_MS), server.port)
    assert_serves(root, server.port)

    # the same object runs the whole sweep again, into a new directory
    root.run("N", True, "N")
    data = recorded(root)
    assert data[SWEEP] == points and data["v"] == expected_v(points)
    assert restarted.query("dev-log")[-len(points):] == points


@pytest.mark.parametrize("query, error", [("&dev-die", ConnectionError), ("&dev-hang", zmq.error.Again)])
def test_a_server_lost_or_silent_during_a_channel_query_reaches_the_script_as_its_own_class(servers, tmp_path,
                                                                                          query, error):
    """Most requests of a point are channel queries: the script catches the
    loss (or the time-out) by its class there too, the channel's expression
    named and the request's error chained."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(3), timeout=TIMEOUT_MS,
                      run={"POINT": {"v": "&dev-v", "gone": query}})
    try:
        root.run("N", True, "N")
    except error as caught:
        err = caught
    assert type(err) is type(err.__cause__) and isinstance(err, error)
    assert str(err) == 'eval_str - "q_method("%s")"\n%s' % (query[1:], err.__cause__)
    assert error is zmq.error.Again or is_lost(err)
    assert recorded(root)[SWEEP] == []


def test_server_killed_from_outside_at_a_random_moment(servers, tmp_path):
    server = servers(slow=0.002)
    values = sweep_values(2000)
    root = build_root(server.addr, tmp_path, values, timeout=LONG_TIMEOUT_MS)
    seen = []

    def killer():
        # kill the server once it has seen 150 points, whatever it is doing
        def far_enough():
            seen.append(server.query("dev-count"))
            return seen[-1] >= 150
        wait_until(far_enough, limit=30)
        server.kill()

    thread = threading.Thread(target=killer)
    thread.start()
    try:
        with pytest.raises(Exception) as err:
            root.run("N", True, "N")
    finally:
        thread.join()

    assert is_lost(err.value)
    data = recorded(root)
    n = len(data[SWEEP])
    # every point measured before the loss, once, in order; the point whose
    # request was lost may be missing, nothing after it is there
    assert seen[-1] - 1 <= n < len(values)
    assert data[SWEEP] == values[:n]
    assert data["v"] == expected_v(values[:n])


def test_server_killed_while_the_start_sends_the_plot_names(servers, tmp_path):
    """The run's start sends the plot's channel names before its first
    point: a server lost while they wait for their reply ends the start with
    ConnectionError at once, and the next run works on a socket made anew."""
    server = servers(env={"FAULT_DIE_AT_PLOT_NAMES": "1"})
    values = sweep_values(5)
    root = build_root(server.addr, tmp_path, values, timeout=LONG_TIMEOUT_MS, grapher=True)
    started = time.monotonic()
    with pytest.raises(ConnectionError) as err:
        root.run("N", True, "N")
    assert time.monotonic() - started < LONG_TIMEOUT_MS / 4000 and is_lost(err.value)
    assert server.proc.wait(10) == -signal.SIGKILL

    restarted = servers(port=server.port)
    root.run("N", True, "N")
    data = recorded(root)
    assert data[SWEEP] == values and data["v"] == expected_v(values)
    assert restarted.query("dev-log") == values
