"""Two runs started at the same moment on one save path, each against its
own instrument server. The second run's start is held, by a monkeypatched
datafile function, right after it has chosen its run key or directory, until
the first run has written its first chunks there. Each run's rows are its
own: checked cell by cell against what its server was sent."""
import os
import threading

import numpy as np
import pytest

from fault_support import SWEEP, build_root, expected_v, sweep_values
from Vesk.Utils import datafile

LIMIT = 60  # seconds any wait of these tests may take on a loaded machine


def check_run(path, key, server, start, points):
    """The run group `key` of `path` holds exactly the points the server was
    sent from its write number `start` on, each on its own grid cell."""
    run = datafile.load(path)[key]
    sent = server.query("dev-log")[start:]
    assert len(sent) == len(points)
    assert run["DATA"][SWEEP].tolist() == sent == points
    assert run["DATA"]["k"].tolist() == list(range(start + 1, start + len(points) + 1))
    assert run["DATA"]["v"].tolist() == expected_v(points)
    grid = run["DATA_dim"]
    assert np.array_equal(grid[SWEEP].reshape(-1), np.array(points))
    assert np.array_equal(grid["k"].reshape(-1), np.arange(start + 1, start + len(points) + 1))


class HeldStart:
    """Two experiment objects on one save path; `second` starts its run in a
    thread of its own and is held inside `datafile.<held_in>` (after the call
    has answered) until `first` has measured 15 points of its run."""

    def __init__(self, servers, tmp_path, monkeypatch, held_in):
        self.servers = servers(), servers()
        self.first, self.second = (build_root(s.addr, tmp_path, sweep_values(10), outer=4,
                                              run={"LASTDO": ["hook()"]}) for s in self.servers)
        self.chosen, self.written = threading.Event(), threading.Event()
        self.seen = None  # the first object's points, counted once start() runs

        def hook():
            if self.seen is None:
                return
            if len(self.seen) == 15:
                self.written.set()
            self.seen.append(1)

        self.first.globals["hook"] = hook
        self.second.globals["hook"] = lambda: None
        real = getattr(datafile, held_in)
        self.answers = []

        def held(*args):
            answer = real(*args)
            if threading.current_thread() is self.thread:
                self.answers.append(answer)
                if len(self.answers) == 1:
                    self.chosen.set()
                    assert self.written.wait(LIMIT)
            return answer

        monkeypatch.setattr(datafile, held_in, held)
        self.error = None
        self.thread = threading.Thread(target=self.run_second)

    def run_second(self):
        try:
            self.second.run(self.choose, True, "N")
        except Exception as e:  # looked at by the test
            self.error = e
        finally:
            self.written.set()

    def start(self, choose):
        self.starts = [s.query("dev-count") for s in self.servers]
        self.seen = []
        self.choose = choose
        self.thread.start()
        assert self.chosen.wait(LIMIT)
        self.first.run(choose, False, "N")
        self.first.th.join(LIMIT)
        self.thread.join(LIMIT)
        assert not self.first.th.is_alive() and not self.thread.is_alive()


POINTS = sweep_values(10) * 4


def test_two_appending_runs_take_two_run_keys(servers, tmp_path, monkeypatch):
    runs = HeldStart(servers, tmp_path, monkeypatch, "log_key_choices")
    runs.first.run("N")  # the run file both append to
    runs.start("A")
    assert runs.error is None
    first, second = runs.first, runs.second
    assert first.DATA_FILE == second.DATA_FILE
    # the second run chose LOG_1 first; the first run took it meanwhile
    assert runs.answers[0][1] == "LOG_1" == first.LOG_KEY
    assert second.LOG_KEY == "LOG_2"
    assert datafile.load(first.DATA_FILE)["LOGS"] == ["LOG_0", "LOG_1", "LOG_2"]
    check_run(first.DATA_FILE, "LOG_1", runs.servers[0], runs.starts[0], POINTS)
    check_run(second.DATA_FILE, "LOG_2", runs.servers[1], runs.starts[1], POINTS)


def test_two_new_runs_take_two_directories(servers, tmp_path, monkeypatch):
    runs = HeldStart(servers, tmp_path, monkeypatch, "dir_choices")
    runs.start("N")
    assert runs.error is None
    first, second = runs.first, runs.second
    base = os.path.join(str(tmp_path), "exp")
    assert runs.answers[0] == (None, base)
    assert (first.SAVE_PATH, second.SAVE_PATH) == (base, base + "_1")
    for root, server, start in zip((first, second), runs.servers, runs.starts):
        assert datafile.load(root.DATA_FILE)["LOGS"] == ["LOG_0"]
        check_run(root.DATA_FILE, "LOG_0", server, start, POINTS)


def test_a_cover_never_covers_a_run_file_made_meanwhile(servers, tmp_path, monkeypatch):
    runs = HeldStart(servers, tmp_path, monkeypatch, "dir_choices")
    runs.first.run("N")
    runs.start("C")
    first = runs.first
    # the first run covered the file while the second one was about to:
    # the second run ends before it measures anything, naming the file
    assert isinstance(runs.error, FileExistsError)
    assert first.DATA_FILE in str(runs.error)
    assert runs.servers[1].query("dev-count") == runs.starts[1]
    assert datafile.load(first.DATA_FILE)["LOGS"] == ["LOG_0"]
    check_run(first.DATA_FILE, "LOG_0", runs.servers[0], runs.starts[0], POINTS)


@pytest.mark.parametrize("choose", ["A", "N", "C"])
def test_a_single_run_after_another_behaves_as_before(servers, tmp_path, choose):
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), outer=4)
    root.run("N")
    start = server.query("dev-count")
    root.run(choose)
    expect = {"A": ("exp", "LOG_1"), "N": ("exp_1", "LOG_0"), "C": ("exp", "LOG_0")}[choose]
    assert (os.path.basename(root.SAVE_PATH), root.LOG_KEY) == expect
    check_run(root.DATA_FILE, root.LOG_KEY, server, start, POINTS)


def test_a_taken_run_key_given_again_is_a_clear_error(servers, tmp_path, monkeypatch):
    """A run key chooser that keeps naming a key the file holds: the run ends
    before it measures, naming the key and the file."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), outer=4)
    root.run("N")
    start = server.query("dev-count")
    monkeypatch.setattr(datafile, "log_key_choices", lambda fn: (None, "LOG_0"))
    with pytest.raises(FileExistsError) as info:
        root.run("A")
    assert "LOG_0" in str(info.value) and root.DATA_FILE in str(info.value)
    assert server.query("dev-count") == start
    assert datafile.load(root.DATA_FILE)["LOGS"] == ["LOG_0"]


def test_a_broken_link_at_the_new_directory_is_refused_as_before(servers, tmp_path):
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), outer=4)
    root.run("N")
    os.symlink(str(tmp_path / "nowhere"), str(tmp_path / "exp_1"))
    with pytest.raises(FileExistsError):
        root.run("N")
    assert server.query("dev-count") == 40
    assert not os.path.exists(str(tmp_path / "nowhere"))
