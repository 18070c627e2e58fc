"""Busy run file: another process holds "DATA.hdf5" open while a run records.
The run goes on, says so, and once the file is free every point is in it,
once, in order."""
import threading

import pytest

from file_holder import held
from fault_support import SWEEP, build_root, expected_v, recorded, sweep_values, wait_until
from Vesk.Utils import datafile

BUSY_LINES = ("hdf5 file writing IO temporarily blocked",
              "hdf5 file writing IO temporarily not existing")


def hold_from_early_on(root, server):
    """Pauses the run after its first points, so that the holder can take the
    file while most of the run is still to come."""
    assert wait_until(lambda: server.query("dev-count") >= 1)
    root.pause()


def busy_lines(text):
    return [line for line in text.splitlines() if line in BUSY_LINES]


@pytest.mark.parametrize("mode, hold", [("N", "r"), ("A", "r"), ("N", "a")])
def test_run_goes_on_while_file_is_held_and_loses_nothing(servers, tmp_path, capsys, mode, hold,
                                                           fast_pause):
    server = servers(slow=0.002)
    values = sweep_values(10)
    root = build_root(server.addr, tmp_path, values, trace=True, grapher=True, outer=40)
    points = values * 40
    root.run("N", False, mode)
    try:
        hold_from_early_on(root, server)
        with held(root.DATA_FILE, hold):
            root.unpause()
            start = server.query("dev-count")
            # the run measures on while the file is held: 50 more points, so
            # several chunk writes are refused
            assert wait_until(lambda: server.query("dev-count") >= start + 50)
            assert root.th.is_alive()
    finally:
        root.th.join(60)
    assert not root.th.is_alive()

    assert busy_lines(capsys.readouterr().out)
    data = recorded(root)
    assert data["k"] == list(range(1, len(points) + 1))
    assert data[SWEEP] == points
    assert data["v"] == expected_v(points)
    assert [row[0] for row in data["tr"]] == points
    assert server.query("dev-log") == points


def test_end_of_run_waits_for_the_file(servers, tmp_path, capsys, fast_pause):
    server = servers(slow=0.001)
    values = sweep_values(10)
    root = build_root(server.addr, tmp_path, values, outer=20)
    points = values * 20
    root.run("N", False, "N")
    try:
        hold_from_early_on(root, server)
        with held(root.DATA_FILE):
            root.unpause()
            assert wait_until(lambda: server.query("dev-count") == len(points))
            # every point is measured; the values are still held back: the run
            # retries its final write until the file is free
            assert not wait_until(lambda: not root.th.is_alive(), limit=1.2)
            out = capsys.readouterr().out
            assert len(busy_lines(out)) >= 2
    finally:
        root.th.join(60)
    assert not root.th.is_alive()
    data = recorded(root)
    assert data["k"] == list(range(1, len(points) + 1))
    assert data[SWEEP] == points
    assert data["v"] == expected_v(points)


@pytest.fixture
def appending(servers, tmp_path):
    """An experiment object whose run file holds one complete run (LOG_0),
    its server and how many settings the instrument had."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), outer=2)
    root.run("N", True, "N")
    return root, server, server.query("dev-count")


@pytest.mark.parametrize("hold", ["a", "r"])
def test_the_start_of_a_run_waits_out_a_short_hold(appending, capsys, hold):
    """Another program holds the run file for half a second (a chunk write of
    its own, or a read) as an appending run starts: the run waits, says so
    once, and records every point in its own run group."""
    root, server, count = appending
    with held(root.DATA_FILE, hold) as holder:
        threading.Timer(0.5, holder.stdin.close).start()
        root.run("A", True, "N")
    assert root.LOG_KEY == "LOG_1"
    data = recorded(root)
    assert data[SWEEP] == sweep_values(10) * 2
    assert data["k"] == list(range(count + 1, count + 21))
    waits = [line for line in capsys.readouterr().out.splitlines() if "held by another program" in line]
    assert waits == ["the run file %s is held by another program: the run waits for it" % root.DATA_FILE]


@pytest.mark.parametrize("hold", ["a", "r"])
def test_a_hold_longer_than_the_start_waits_ends_the_run_naming_the_file(appending, hold):
    """A hold that outlasts the start's wait ends the run with one error that
    names the run file and another program holding it, before any
    instrument is set; the file keeps its runs as they were."""
    root, server, count = appending
    with held(root.DATA_FILE, hold):
        with pytest.raises(BlockingIOError) as info:
            root.run("A", True, "N")
    message = str(info.value)
    assert message.startswith("run - the run file %s is held by another program: " % root.DATA_FILE), message
    assert "nothing of this run was measured or set" in message
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert server.query("dev-count") == count
    assert datafile.load(root.DATA_FILE)["LOGS"] == ["LOG_0"]
