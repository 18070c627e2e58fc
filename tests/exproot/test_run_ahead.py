"""Ahead modes against a recording server: batches, BEF/AFF queries, the
ahead stage and the measurement stage, cumulative ahead values, a short walk
and a stop inside a batch."""
import numpy as np
import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import common, datafile

from run_support import Recorder, make_root, wire


@pytest.fixture
def lab(rep_server, tmp_path):
    server = rep_server(Recorder())
    server.build = lambda **kw: make_root(server, tmp_path, **kw)
    return server


class Bar:
    """Stand-in progress bar: counts updates and closes."""
    made = []

    def __init__(self, *args, total=None, **kw):
        self.total, self.updates, self.closed = total, 0, False
        Bar.made.append(self)

    def update(self, n):
        self.updates += n

    def close(self):
        self.closed = True


def recorded(r, name):
    return datafile.load(r.DATA_FILE)["LOG_0"]["DATA"][name].tolist()


def test_ahead_pairs_batches_and_requests(lab, monkeypatch):
    monkeypatch.setattr(ex, "tqdm", Bar)
    Bar.made.clear()
    r = lab.build(sweeps={"!x": range(5)}, point={"v": "$!x"},
                  run={"CHUNK_SIZE": 2})
    r.load({"AHEAD": [["!x", "!n"]], "BEF": ["pre"], "AFF": ["post"]})
    r.run("N", mode="A")
    want = []
    for batch in ([0, 1], [2, 3], [4]):
        want.append(("GET", ["pre"]))
        want += [("SET", {"x": i}) for i in batch]
        want.append(("GET", ["post"]))
        for i in batch:
            want.append(("SET", {"ROLL": True, "n": None} if i == 0 else {"n": None}))
    assert wire(lab) == want
    assert r.AHEAD_DICT == {"!x": "!n"} and r.action_setting_bay == []
    # references read the snapshot, which holds the measured point's own ahead value
    assert recorded(r, "v") == [0, 1, 2, 3, 4]
    bar, = Bar.made
    assert (bar.total, bar.updates, bar.closed) == (5, 5, True)


def test_cumulative_ahead_values(lab):
    r = lab.build(sweeps={"!o": range(3), "!i": range(3)}, run={"CHUNK_SIZE": 4})
    r.load({"AHEAD": ["!o", ["!o", "!i"]]})
    seen = []

    def progress(points, total):
        seen.append(total)
        return points

    r.run("N", action=lambda root, idx: root.run_action_ahead(idx, False, progress))
    assert seen == [9]
    got = wire(lab)
    ahead = [d for op, d in got if op == "SET" and "i" not in d and "ROLL" not in d]
    assert ahead == [{"o": o} for o in (0, 0, 0, 1, 1, 1, 2, 2, 2)]
    measured = [d for op, d in got if op == "SET" and "i" in d]
    assert [d["i"] for d in measured] == [0, 1, 2] * 3
    assert ["ROLL" in d for d in measured] == [True, False, False] * 3
    assert r.ahead_key_all == {"!o": 2}
    # three batches: 4 ahead SETs then 4 measured SETs, then 4 and 4, then 1 and 1
    kinds = ["m" if ("i" in d) else "a" for op, d in got if op == "SET"]
    assert kinds == list("aaaammmm" "aaaammmm" "am")


@pytest.mark.parametrize("loop", ["run_action_ahead2", "run_action_ahead"])
def test_short_walk_remainder_is_measured(lab, loop):
    r = lab.build(sweeps={"!x": range(5)}, run={"CHUNK_SIZE": 4})
    r.total = lambda: 10  # the walk gives fewer points than planned
    r.run("N", action=getattr(ex.Root, loop))
    assert recorded(r, "!x") == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("loop", ["run_action_ahead2", "run_action_ahead"])
def test_stop_inside_a_batch(lab, loop):
    r = lab.build(sweeps={"!x": range(6)}, point={"s": "hook()"}, run={"CHUNK_SIZE": 4})
    calls = []

    def hook():
        calls.append(1)
        if len(calls) == 2:
            r.stop()
        return len(calls)

    r.globals["hook"] = hook
    r.load({"AHEAD": [["!x", "!n"]] if loop == "run_action_ahead2" else ["!x"]})
    r.run("N", action=getattr(ex.Root, loop))
    got = wire(lab)
    # the whole first batch went out ahead; only two points were measured
    assert len([d for op, d in got if op == "SET"]) == 4 + 2
    assert recorded(r, "s") == [1, 2]


def test_ret_data_and_bad_ahead(lab):
    r = lab.build(sweeps={"!x": range(3)}, point={"*c": "$!x * 10"})
    r.run("N")
    data = r.run_action_ahead2(0, True, progress=None)
    assert data == {"c": [0, 10, 20], "!x": [0, 1, 2]}
    r.AHEAD = [["!x"]]
    lab.requests.clear()
    with pytest.raises(ValueError):
        r.run_action_ahead2(0)
    assert wire(lab) == []
    with pytest.raises(TypeError, match="Argument 'idx'"):
        r.run_action_ahead(False)


@pytest.mark.parametrize("failing", ["channel", "final write"])
def test_own_bar_closed_when_the_call_fails(lab, monkeypatch, failing):
    monkeypatch.setattr(ex, "tqdm", Bar)
    Bar.made.clear()
    real = datafile.data_write
    calls = []

    def data_write(*args):
        calls.append(1)
        if failing == "final write" and len(calls) > 1:
            raise ValueError("disk gone")
        return real(*args)

    monkeypatch.setattr(datafile, "data_write", data_write)
    point = {"v": "1 / ($!x - 2)" if failing == "channel" else "$!x"}
    r = lab.build(sweeps={"!x": range(3)}, point=point)
    with pytest.raises(Exception, match="division by zero" if failing == "channel" else "disk gone"):
        r.run("N", mode="A")
    bar, = Bar.made
    assert bar.closed and bar.updates == 3


class Sequencer(Recorder):
    """A sequencer that takes its frequencies ahead: every SET that holds
    "seq-freq" programs one step (each SET in the order it came, the log
    kept in `programmed`), every other SET (a measured point's settings)
    steps to the next programmed frequency, and "meter" reads the frequency
    of the step it stands at, as a numpy number as the decoder hands it."""

    def __init__(self):
        super().__init__()
        self.programmed, self.step = [], -1

    def __call__(self, req):
        if req.op == common.OP.SET:
            if "seq-freq" in req.d:
                self.programmed.append(req.d["seq-freq"])
            else:
                self.step += 1
            return "SUCCESS"
        key, = req.d
        assert key == "meter"
        return np.float64(self.programmed[self.step])


FREQS = [5e9 + k * 1e6 for k in range(10)]


@pytest.mark.parametrize("ahead, loop", [
    ([["!seq-freq", "!seq-next"]], "run_action_ahead2"),
    (["!seq-freq"], "run_action_ahead"),
], ids=["pairs", "cumulative"])
@pytest.mark.parametrize("sweeps", [
    {"!seq-freq": FREQS},
    {"!gate": [0.0, 0.5, 1.0], "!seq-freq": FREQS[:4]},
], ids=["1-D", "2-D"])
def test_each_point_records_its_own_ahead_values(rep_server, tmp_path, ahead, loop, sweeps):
    """The run file's column of the ahead key and every channel that refers
    to it hold the value each point was measured at (what the sequencer
    stood at), batch after batch."""
    server = rep_server(Sequencer())
    r = make_root(server, tmp_path, sweeps=sweeps, run={"CHUNK_SIZE": 5},
                  point={"offset": "(${!seq-freq} - 5G) / 1M", "measured": "&meter"})
    r.load({"AHEAD": ahead})
    r.run("N", action=getattr(ex.Root, loop))
    own = sweeps["!seq-freq"] * len(sweeps.get("!gate", [None]))
    # the ahead stage programmed every point's own value, in order
    assert server.handler.programmed == own
    data = datafile.load(r.DATA_FILE)["LOG_0"]["DATA"]
    # what the sequencer stood at while each point was measured
    assert np.ravel(data["measured"]).tolist() == own
    assert np.ravel(data["!seq-freq"]).tolist() == own
    assert np.ravel(data["offset"]).tolist() == pytest.approx([(f - 5e9) / 1e6 for f in own])
