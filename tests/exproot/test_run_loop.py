"""Normal measurement loop against a recording server: the exact request
sequence, the run file's contents, chunked writes, busy files, delay, pause,
and what is kept when a point fails."""
import numpy as np
import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import datafile

from run_support import Recorder, make_root, wire


@pytest.fixture
def lab(rep_server, tmp_path):
    rec = Recorder({"volt": 0.5})
    server = rep_server(rec)
    server.rec = rec

    def build(**kw):
        return make_root(server, tmp_path, **kw)

    server.build = build
    return server


def main_road(lab, **run):
    settings = dict(
        sweeps={"!a": [1, 2], "!b": [10, 20, 30]},
        staging={"!c": "$!b + 1"},
        trace={"tr": "np.arange(2) * $!a"},
        point={"p": "&volt", "*hidden": "$!b * 2", "q": "$p + 1"},
        run=dict({"GRAPHER": "plot", "ACTIONS": ["trig"], "LASTDO": ["1 + 1"]}, **run),
    )
    return lab.build(**settings)


def expected_points():
    out = []
    for a in (1, 2):
        for i, b in enumerate((10, 20, 30)):
            st = {"ROLL": True, "a": a} if i == 0 else {}
            st.update({"b": b, "c": b + 1})
            out.append((a, b, st))
    return out


@pytest.mark.parametrize("block", [True, False])
def test_main_road_requests_and_run_file(lab, block):
    r = main_road(lab)
    assert r.run("N", block=block) is None
    if not block:
        r.th.join(30)
        assert not r.th.is_alive()
    got = wire(lab)
    want = [("SET", {"plot-pcn": ["p", "hidden", "q", "!b"]}), ("SET", {"plot-tcn": ["tr"]})]
    for a, b, st in expected_points():
        want += [("SET", st), ("GET", ["trig"]), ("GET", ["volt"])]
        want += [("SET", {"plot-trs": None}), ("SET", {"plot-pts": [0.5, b * 2, 1.5, b]})]
    # trace values are arrays: compare them apart
    traces = [d["plot-trs"] for op, d in got if op == "SET" and "plot-trs" in d]
    got = [(op, {"plot-trs": None} if op == "SET" and "plot-trs" in d else d) for op, d in got]
    assert got == want
    assert [t[0].tolist() for t in traces] == [[0, a] for a, b, st in expected_points()]

    run = datafile.load(r.DATA_FILE)
    assert run["CHANNEL_NAMES"] == ["tr", "p", "q", "!b"]
    assert run["LOGS"] == ["LOG_0"]
    data = run["LOG_0"]["DATA"]
    assert data["!b"].tolist() == [10, 20, 30] * 2
    assert data["q"].tolist() == [1.5] * 6
    assert data["tr"].tolist() == [[0, a] for a, b, st in expected_points()]
    assert "hidden" not in data
    # the computed-only channel still has its latest value in the snapshot
    assert r.Temp["CHANNEL-hidden"] == 60 and r.Temp["!c"] == 31


def test_grapher_none_and_ret_data(lab):
    r = main_road(lab, GRAPHER=None)
    r.run("N")
    assert not any("plot" in k for op, d in wire(lab) if op == "SET" for k in d)
    lab.requests.clear()
    r.DATA = "untouched"
    assert r.run_action(0) is None and r.DATA == "untouched"
    data = r.run_action(r.dynstart, True, ex.quiet_bar_replace)
    assert data is r.DATA
    assert list(data) == r.CHANNEL_NAMES_SHOT
    assert data["hidden"] == [20, 40, 60] * 2 and data["p"] == [0.5] * 6
    # requests per point: one SET, one GET per action, one GET per "&" reference
    assert [op for op, d in wire(lab)].count("SET") == 12


@pytest.mark.parametrize("sweeps", [
    {"!température": [20.0, 21.0], "!µx": [1, 2, 3], "!b": [5, 6]},
    {"!µx": [1, 2], "!x": [10, 20, 30]},        # two sweep names stored as the same text
])
def test_run_with_names_outside_ascii_reads_back(lab, sweeps):
    last = list(sweeps)[-1]                     # the automatic point channel
    r = lab.build(sweeps=sweeps, trace={"trµ": "np.arange(2) * $" + last}, point={"p°": "&volt"})
    r.run("N")
    r.__socket__.close(linger=0)
    run = datafile.load(r.DATA_FILE)
    assert run["VOL_NAMES"] == [name.encode("ascii", "ignore").decode() for name in sweeps]
    assert run["CHANNEL_NAMES"] == ["tr", "p", last]
    log = run["LOG_0"]
    assert {k: v.tolist() for k, v in log["VOLS"].items()} == sweeps
    grid = tuple(len(v) for v in sweeps.values())
    points = [dict(zip(sweeps, values)) for values in np.ndindex(*grid)]
    assert log["DATA_dim"]["p°"].shape == grid and (log["DATA_dim"]["p°"] == 0.5).all()
    assert log["DATA_dim"][last].ravel().tolist() == [sweeps[last][p[last]] for p in points]
    trace = log["DATA_dim"]["trµ"]
    assert trace.shape == grid + (2,)
    assert trace.reshape(-1, 2).tolist() == [[0, sweeps[last][p[last]]] for p in points]


@pytest.fixture
def writes(monkeypatch):
    """Records the number of points of every chunk write; `fail` maps a call
    number (from 1) to the error that call raises instead of writing."""
    real = datafile.data_write
    log = {"sizes": [], "fail": {}, "calls": 0}

    def fake(fn, chunk, names, key):
        log["calls"] += 1
        err = log["fail"].get(log["calls"])
        if err:
            raise err
        log["sizes"].append(len(chunk[0]) if chunk else 0)
        return real(fn, chunk, names, key)

    monkeypatch.setattr(datafile, "data_write", fake)
    return log


def test_chunk_schedule_and_busy_file(lab, writes, capsys, monkeypatch):
    slept = []
    monkeypatch.setattr("time.sleep", lambda s: slept.append(s))
    r = lab.build(sweeps={"x": range(25)})
    r.run("N")
    # cz is 25 here (more than 10): first point alone, then 25 at a time
    assert writes["sizes"] == [1, 24]

    r2 = lab.build(sweeps={"y": range(5), "x": range(5)})
    writes["sizes"].clear()
    writes["calls"] = 0
    r2.run("N")  # chunk_size 5 -> cz 10
    assert writes["sizes"] == [1, 10, 10, 4]

    writes["sizes"].clear()
    writes["calls"] = 0
    writes["fail"] = {2: BlockingIOError(), 4: FileExistsError()}
    r2.run("A")
    out = capsys.readouterr().out
    assert "hdf5 file writing IO temporarily blocked\n" in out
    assert "hdf5 file writing IO temporarily not existing\n" in out
    # the busy write at run index 10 is carried by the one at 20; the final
    # write is retried after half a second
    assert writes["sizes"] == [1, 20, 4]
    assert slept == [0.5]
    run = datafile.load(r2.DATA_FILE)
    assert run["LOGS"] == ["LOG_0", "LOG_1"]
    assert run["LOG_1"]["DATA"]["x"].tolist() == list(range(5)) * 5


def test_delay_and_lastdo(lab, monkeypatch):
    slept = []
    monkeypatch.setattr("time.sleep", lambda s: slept.append(s))
    r = lab.build(sweeps={"x": [1, 2, 3]}, run={"DELAY": 0.25, "LASTDO": ["q_method('probe')"]})
    r.run("N")
    assert slept == [0.25] * 3
    assert [d for op, d in wire(lab) if op == "GET"] == [["probe"]] * 3
    slept.clear()
    r.DELAY = 0.0
    r.run("A")
    assert slept == []


def test_pause_polls_and_stop_during_pause(lab, monkeypatch, capsys):
    r = lab.build(sweeps={"x": [1, 2, 3]})
    polls = []

    def sleeper(s):
        polls.append(s)
        if len(polls) == 25:
            r.unpause()

    monkeypatch.setattr(ex, "PAUSE_TIME", 0.125)
    monkeypatch.setattr("time.sleep", sleeper)
    r.initiate_run("N")
    r.Temp, r.stack, r.CHUNK, r.cz, r.ShouldStop = {}, [], ex.empl(r.lcm), 10, False
    calls = []
    real_set_val = r.set_val

    def set_val(st):
        calls.append(st)
        real_set_val(st)
        if len(calls) == 1:
            r.pause()

    r.set_val = set_val
    r.run_action(0)
    assert polls == [0.125] * 25
    assert capsys.readouterr().out.count("pausing\n") == 2
    assert len(calls) == 3

    # a stop request ends a pause wait: the loop writes and returns
    polls.clear()
    calls.clear()

    def stopper(s):
        polls.append(s)
        if len(polls) == 3:
            r.ShouldStop = True

    monkeypatch.setattr("time.sleep", stopper)
    r.run_action(0)
    assert len(calls) == 1 and len(polls) == 3


def test_failing_sweep_expression_keeps_measured_points(lab, writes):
    r = lab.build(sweeps={"x": [0, 1, 2, 3]}, staging={"y": "1 / ($x - 2)"}, point={"p": "$x"})
    with pytest.raises(Exception) as info:
        r.run("N")
    assert str(info.value).startswith('gen : during sweeping at "x" \ngen : during evaluating key "y"')
    assert writes["sizes"] == [1, 1]
    assert datafile.load(r.DATA_FILE)["LOG_0"]["DATA"]["p"].tolist() == [0, 1]


@pytest.mark.parametrize("failing", ["channel", "server"])
def test_failure_keeps_measured_points(lab, writes, failing):
    point = {"p": "$x * 2", "bad": "1 / ($x - 3)", "z": "$x"}
    run = {}
    if failing == "server":
        point["bad"] = "$x"
        run["ACTIONS"] = ["trig"]
        calls = []

        def trig(key):
            calls.append(key)
            if len(calls) == 4:
                raise RuntimeError("trigger lost")
            return 1

        lab.rec.values["trig"] = trig
    r = lab.build(sweeps={"x": [0, 1, 2, 3, 4]}, point=point, run=run)
    with pytest.raises(Exception) as info:
        r.run("N")
    if failing == "channel":
        assert str(info.value).startswith('eval_str - "')
        assert str(info.value).endswith("division by zero")
    else:
        assert type(info.value) is AssertionError
        assert str(info.value) == "Error setting values : trigger lost check server for error "
    # point 0 was written as due; points 1 and 2 are written before the error
    # passes; the half-measured point 3 is not
    assert writes["sizes"] == [1, 2]
    data = datafile.load(r.DATA_FILE)["LOG_0"]["DATA"]
    assert data["p"].tolist() == [0, 2, 4]
    assert data["z"].tolist() == [0, 1, 2]


@pytest.mark.parametrize("sweeps, total, chunk", [
    ({"a": range(3), "b": range(4), "c": range(5)}, 60, 5),
    ({"a": range(3), "c": range(11)}, 33, 11),
    ({}, 1, 1),
])
def test_total_and_chunk_size(lab, sweeps, total, chunk):
    r = lab.build(sweeps=sweeps, staging={"k": 1})
    r.sort()
    assert (r.total(), r.chunk_size()) == (total, chunk)


def test_fresh_value_lists():
    lists = ex.empl(3)
    lists[0].append(1)
    assert lists == [[1], [], []] and ex.empl(0) == [] and ex.empl(-2) == []
    d = ex.empd(["a", "b", "a"])
    d["a"].append(1)
    assert d == {"a": [1], "b": []}
    assert list(ex.quiet_bar_replace(iter([1, 2]), 5, total=2)) == [1, 2]
