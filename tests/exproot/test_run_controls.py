"""Run controls: stop and pause from other threads and from inside the run,
roll markers and the plot device switched off, channels added."""
import threading
import time

import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import datafile

from run_support import Recorder, make_root, sets


@pytest.fixture
def lab(rep_server, tmp_path):
    server = rep_server(Recorder())
    server.build = lambda **kw: make_root(server, tmp_path, **kw)
    return server


def recorded(r, name="x"):
    return datafile.load(r.DATA_FILE)["LOG_0"]["DATA"][name].tolist()


def wait_for(cond):
    for _ in range(1000):
        if cond():
            return True
        time.sleep(0.01)
    return False


def test_stop_non_blocking_run_waits_for_final_write(lab):
    r = lab.build(sweeps={"x": range(6)})
    entered, gate = threading.Event(), threading.Event()

    def hook(x):
        if x == 1:
            entered.set()
            gate.wait(10)
        return x

    r.globals["hook"] = hook
    r.ap(h="hook($x)")
    r.run("N", block=False)
    assert entered.wait(10)
    stopper = threading.Thread(target=r.stop)
    stopper.start()
    assert wait_for(lambda: r.ShouldStop)
    assert stopper.is_alive()  # stop waits for the worker
    gate.set()
    stopper.join(10)
    assert not stopper.is_alive() and not r.th.is_alive()
    # the point being measured was completed and written
    assert recorded(r) == [0, 1]


def test_stop_from_inside_and_from_another_thread(lab):
    r = lab.build(sweeps={"x": range(6)})
    r.globals["hook"] = lambda x: root_stop(r) if x == 2 else x

    def root_stop(root):
        root.stop()
        return -1

    r.ap(h="hook($x)")
    r.run("N", block=False)  # stop inside the worker must not wait for itself
    r.th.join(10)
    assert recorded(r) == [0, 1, 2]

    r2 = lab.build(sweeps={"x": range(6)})

    def other_thread_stop(x):
        if x == 3:
            t = threading.Thread(target=r2.stop)
            t.start()
            t.join(10)  # a blocking run: stop returns at once
            assert not t.is_alive()
        return x

    r2.globals["hook"] = other_thread_stop
    r2.ap(h="hook($x)")
    r2.stop()  # before any run: no effect on the next one
    r2.run("N")
    assert recorded(r2) == [0, 1, 2, 3]
    assert recorded(r2, "h") == [0, 1, 2, 3]


def test_pause_and_unpause_within_a_point(lab, monkeypatch, capsys):
    slept = []
    monkeypatch.setattr("time.sleep", lambda s: slept.append(s))
    r = lab.build(sweeps={"x": range(3)})
    r.ap(h="root.pause() or root.unpause() or 1")
    r.pause()  # a pause asked for before the run is dropped
    r.run("N")
    assert slept == [] and "pausing" not in capsys.readouterr().out
    assert r.ShouldPause is False and r.__pausen__ == 0


def test_pause_from_another_thread(lab, monkeypatch):
    r = lab.build(sweeps={"x": range(3)})
    monkeypatch.setattr(ex, "PAUSE_TIME", 0.01)
    r.ap(h="(root.pause() or 0) if $x == 0 else 0")
    r.run("N", block=False)
    assert wait_for(lambda: r.__pausen__ >= 2)
    assert r.th.is_alive()
    r.unpause()
    r.th.join(10)
    assert recorded(r) == [0, 1, 2]


def test_roll_and_grapher_switches(lab):
    r = lab.build(sweeps={"a": [1, 2], "!b": [1, 2]}, run={"GRAPHER": "plot"})
    r.run("N")
    first = [d for d in sets(lab) if "b" in d]
    assert [("ROLL" in d) for d in first] == [True, False, True, False]
    # the marker left by the completed walk goes out first, no new ones
    lab.requests.clear()
    r.disable_roll()
    r.run("A")
    point_sets = [d for d in sets(lab) if "b" in d]
    assert [("ROLL" in d) for d in point_sets] == [True, False, False, False]
    assert any("plot-pts" in d for d in sets(lab))
    lab.requests.clear()
    r.enable_roll()
    r.run("A")
    r.disable_grapher()
    assert (r.GRAPHER, r.TOKEN_KEY, r.roll) == (None, None, False)
    lab.requests.clear()
    r.run("A")
    got = sets(lab)
    assert not any(k.startswith("plot") for d in got for k in d)
    assert [list(d) for d in got] == [["ROLL", "b"], ["b"], ["b"], ["b"]]


def test_roll_marker_leftover_after_disable_roll(lab):
    r = lab.build(sweeps={"!b": [1, 2]})
    r.run("N")
    lab.requests.clear()
    r.disable_roll()
    r.run("A")
    assert sets(lab) == [{"ROLL": True, "b": 1}, {"b": 2}]


def test_at_and_ap(lab):
    r = lab.build(trace={"t1": "1"}, point={"p1": "1", "p2": "2"})
    assert r.at(t2="2", t3="3") is None
    r.ap(p1="9")
    assert list(r.TRACE.items()) == [("t1", "1"), ("t2", "2"), ("t3", "3")]
    assert list(r.POINT.items()) == [("p1", "9"), ("p2", "2")]
    assert ex.Root.at.__doc__ == "add to self.TRACE by keywords"
    assert ex.Root.ap.__doc__ == "add to self.POINT by keywords"
