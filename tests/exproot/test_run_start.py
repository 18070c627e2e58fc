"""Run start: loop choice, refusal of optimisation placeholders, the automatic
point channel, save-directory choices, settings copies and the worker thread."""
import os
import threading

import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import datafile

from run_support import Recorder, make_root, wire


class Spy(ex.Root):
    """A Root whose loops only record how they were called."""

    def run_action(self, idx=0, RET_DATA=False, progress=None):
        self.called = ("run_action", idx)

    def run_action_ahead2(self, idx=0, RET_DATA=False, progress=None):
        self.called = ("run_action_ahead2", idx)


@pytest.fixture
def lab(rep_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    server = rep_server(Recorder())
    server.save = tmp_path / "save"
    server.save.mkdir()
    server.build = lambda **kw: make_root(server, server.save, **kw)
    return server


@pytest.mark.parametrize("mode, loop", [
    ("N", "run_action"), ("A", "run_action_ahead2"), ("Brt", "run_action_ahead2"),
    ("xbrrrtx", "run_action_ahead2"), ("ahead", "run_action"), ("a", "run_action"),
])
def test_mode_chooses_loop(lab, mode, loop):
    r = Spy(lab.addr)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = os.fspath(lab.save), "exp"
    r["k"] = 1
    r["s"] = ex.vol([1, 2])
    r["t"] = "$s + 1"
    r.run("N", mode=mode)
    assert r.called == (loop, 0)
    r.run("A", mode=mode, run_whole=False)
    assert r.called == (loop, r.dynstart) and r.dynstart > 0
    with pytest.raises(TypeError):
        r.run("A", mode=1)


def test_action_given_and_run_state(lab):
    r = lab.build(sweeps={"s": range(11)})
    seen = []

    def action(root, start):
        seen.append((root, start, root.Temp, root.stack, root.CHUNK, root.cz, root.ShouldStop))
        return "dropped"

    r.ShouldStop = True
    assert r.run("N", mode="A", action=action) is None
    root, start, temp, stack, chunk, cz, stop = seen[0]
    assert root is r and start == 0 and temp == {} and stack == []
    assert chunk == [[]] and cz == 11 and stop is False
    r2 = lab.build(sweeps={"s": range(5)})
    r2.run("N", action=action)
    assert seen[1][5] == 10


def test_opt_placeholder_refused_before_anything(lab):
    r = lab.build(staging={"d": {"inner": [1, 2]}})
    r["d/inner/#1"] = ex.opt(0)
    with pytest.raises(AssertionError, match="^Can't do run with opt instance$"):
        r.run("N")
    assert os.listdir(lab.save) == [] and wire(lab) == []
    assert not hasattr(r, "seq")


def test_last_swept_key_becomes_point_channel(lab, capsys):
    r = lab.build(sweeps={"!amp": [1], "!freq": [1, 2]}, staging={"c": 3}, point={"p": "1"})
    r.run("N")
    assert capsys.readouterr().out.splitlines()[0] == "!freq"
    assert r.POINT == {"p": "1", "!freq": "$!freq"}
    r.ap(p="2")
    r.run("A")
    assert list(r.POINT.items()) == [("p", "2"), ("!freq", "$!freq")]
    capsys.readouterr()
    r2 = lab.build(staging={"c": 3}, point={"p": "1"})
    r2.run("N")
    assert capsys.readouterr().out.splitlines()[0] == "None"
    assert r2.POINT == {"p": "1"}


def test_directory_choices(lab, capsys):
    base = os.fspath(lab.save / "exp")
    r = lab.build(sweeps={"x": [1, 2]})
    # append with nothing there yet: the save path itself, made new
    r.run("A")
    assert r.SAVE_PATH == base and r.LOG_KEY == "LOG_0"
    r.run("A")
    assert r.SAVE_PATH == base and r.LOG_KEY == "LOG_1"
    r.run("A")
    # cover: the same directory, the file made anew
    r.run("C")
    assert r.SAVE_PATH == base and datafile.load(r.DATA_FILE)["LOGS"] == ["LOG_0"]
    # new: the next numbered candidate
    r.run("N")
    assert r.SAVE_PATH == base + "_1" and r.LOG_KEY == "LOG_0"
    # append where the latest run file has other channels: a new directory
    r.ap(extra="1")
    r.run("A")
    assert r.SAVE_PATH == base + "_2"
    # abort: nothing chosen, made or sent
    lab.requests.clear()
    capsys.readouterr()
    before = sorted(os.listdir(lab.save))
    assert r.initiate_run("X") is False
    assert r.run("X") is None
    assert capsys.readouterr().out == "x\nExperiment Aborted\n" * 2
    assert sorted(os.listdir(lab.save)) == before and r.SAVE_PATH == base
    assert r.DATA_FILE == os.path.join(base + "_2", "DATA.hdf5")
    with pytest.raises(AssertionError):
        r.initiate_run("a")
    assert wire(lab) == []


def test_settings_copies_and_paths_leading_out(lab, tmp_path):
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "a.json").write_text("{}")
    (tmp_path / "notes.txt").write_text("n")
    outside = tmp_path / "elsewhere.txt"
    outside.write_text("o")
    r = lab.build(sweeps={"x": [1]}, run={"DIR_TO_SAVE": ["conf"], "FILE_TO_SAVE": ["notes.txt"]})
    r.run("A")
    first = r.SAVE_PATH
    assert sorted(os.listdir(first)) == ["DATA.hdf5", "conf", "notes.txt"]
    os.remove(os.path.join(first, "notes.txt"))
    r.run("A")  # appending after the first copy copies nothing
    assert "notes.txt" not in os.listdir(first)
    # entries that would lead out of the save directory land inside it
    os.chdir(tmp_path / "conf")  # "../elsewhere.txt" is the outside file
    r.DIR_TO_SAVE, r.FILE_TO_SAVE = [], ["../elsewhere.txt", os.fspath(outside)]
    r.run("N")
    assert sorted(os.listdir(r.SAVE_PATH)) == ["DATA.hdf5", "elsewhere.txt"]
    assert r.fresh is False
    assert outside.read_text() == "o"


def test_worker_thread_and_second_run_refused(lab):
    r = lab.build(sweeps={"x": range(3)})
    gate = threading.Event()
    r.globals["gate"] = gate
    r.ap(w="gate.wait(10)")
    assert r.run("N", block=False) is None
    assert r.th.is_alive() and r.th.daemon is False
    with pytest.raises(RuntimeError, match="still running"):
        r.run("N")
    gate.set()
    r.th.join(10)
    assert not r.th.is_alive()
    assert datafile.load(r.DATA_FILE)["LOG_0"]["DATA"]["w"].tolist() == [True] * 3
    r.run("A")  # a finished worker does not hold a run back


def test_appended_run_keeps_the_earlier_settings_copy(lab, tmp_path):
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "a.json").write_text("first")
    (tmp_path / "notes.txt").write_text("first")
    opts = dict(sweeps={"x": [1]}, run={"DIR_TO_SAVE": ["conf"], "FILE_TO_SAVE": ["notes.txt"]})
    lab.build(**opts).run("A")  # LOG_0, as one script run
    (tmp_path / "conf" / "a.json").write_text("second")
    (tmp_path / "notes.txt").write_text("second")
    r = lab.build(**opts)       # the next script appends LOG_1
    r.run("A")
    save = lab.save / "exp"
    assert r.LOG_KEY == "LOG_1"
    assert sorted(os.listdir(save)) == ["DATA.hdf5", "conf", "conf_LOG_0", "notes.txt", "notes_LOG_0.txt"]
    assert (save / "conf_LOG_0" / "a.json").read_text() == "first"
    assert (save / "notes_LOG_0.txt").read_text() == "first"
    assert (save / "conf" / "a.json").read_text() == "second"
    assert (save / "notes.txt").read_text() == "second"
    r.run("C")  # covering replaces the runs, and the copy with them
    assert sorted(os.listdir(save)) == ["DATA.hdf5", "conf", "conf_LOG_0", "notes.txt", "notes_LOG_0.txt"]


def test_empty_base_directory_saves_in_the_current_directory(lab, tmp_path):
    r = lab.build(sweeps={"x": [1]}, run={"SAVE_PATH_MAJ": ""})
    r.run("N")
    assert r.SAVE_PATH == os.path.join(".", "exp")
    assert (tmp_path / "exp" / "DATA.hdf5").is_file()
