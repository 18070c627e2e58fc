"""Optimisation hooks: placeholders filled from the parameter sequence, one
run record for all objective calls, the call counter, handlers, roll markers
and the write period."""
import os
import shutil

import numpy as np
import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import datafile

from run_support import Recorder, make_root, sets


@pytest.fixture
def lab(rep_server, tmp_path):
    server = rep_server(Recorder())

    def build():
        r = make_root(server, tmp_path, sweeps={"!e": [0, 1], "!f": [1, 2, 3]}, staging={"!k": 5},
                      point={"m": "$!g * 10 + $!h"})
        r["!g"] = ex.opt(1)
        r["!h"] = ex.opt(1)
        r["!i"] = ex.opt(0)
        return r

    server.build = build
    return server


@pytest.fixture
def writes(monkeypatch):
    real = datafile.data_write
    sizes = []

    def fake(fn, chunk, names, key):
        sizes.append(len(chunk[0]))
        return real(fn, chunk, names, key)

    monkeypatch.setattr(datafile, "data_write", fake)
    return sizes


def test_objective_calls_share_one_record(lab, writes):
    r = lab.build()
    got = []
    assert r.setup_opt("N", lambda root: got.append(dict(root.DATA)) or len(got)) is None
    assert list(r.opts) == ["!g", "!h", "!i"] and r.cz == 3
    assert r.POINT["_iter_n"] == "_iter_n" and r.globals["_iter_n"] == 0
    lab.requests.clear()

    assert r.opt_function2([4, 2, 99]) == 1
    first = sets(lab)
    # the first call walks everything: static keys, markers, both placeholders
    assert first[0] == {"ROLL": True, "k": 5, "g": 2, "h": 2, "i": 4, "e": 0, "f": 1}
    assert got[0]["m"] == [22] * 6 and got[0]["_iter_n"] == [1] * 6
    assert writes == [1, 3, 2]
    assert (r.roll, r.dirty) == (False, False)

    lab.requests.clear()
    assert r.opt_function2([0, 3]) == 2
    second = [d for d in sets(lab) if "f" in d]
    # only the sweep-dependent part again; the leftover marker leads
    assert "k" not in second[0] and second[0]["ROLL"] is True
    assert not any("ROLL" in d for d in second[1:])
    assert got[1]["m"] == [33] * 6 and got[1]["_iter_n"] == [2] * 6

    r.set_iter_zero()
    r.opt_function2([0, 1])
    assert got[2]["_iter_n"] == [1] * 6
    run = datafile.load(r.DATA_FILE)
    assert run["LOGS"] == ["LOG_0"]
    assert run["LOG_0"]["DATA"]["_iter_n"].tolist() == [1] * 6 + [2] * 6 + [1] * 6


def test_opt_function_and_default_handler(lab):
    r = lab.build()
    r.setup_opt("N")
    assert r.opt_function2([1, 1]) == 0  # the default handler
    seen = []
    r.data_handle_function = lambda data: seen.append(data) or "value"
    assert r.opt_function([0, 5]) == "value"
    assert seen[0] is r.DATA and seen[0]["m"] == [55] * 6
    assert seen[0]["_iter_n"] == [1] * 6 and r.globals["_iter_n"] == 1


def test_objective_errors(lab):
    r = lab.build()
    with pytest.raises(Exception, match="setup_opt"):
        r.opt_function2([1, 2])
    r.setup_opt("N")
    with pytest.raises(IndexError):
        r.opt_function2([1])
    assert r.globals["_iter_n"] == 1 and r.dirty is True
    assert r.setup_opt("X") is None
    assert r.globals["_iter_n"] == 0


# ---------------------------------------------------------------- failed calls
@pytest.fixture
def failing(lab, monkeypatch):
    """An optimisation over the 2 x 3 sweep whose point channels are m (the
    placeholders), f (the inner sweep value) and z (a hook), written every 3
    points. `hooks[(call, run index)]` runs while z is measured at that point
    of that call; `refuse` makes every chunk write to the run file fail as a
    read-only file does."""
    state = {"call": 0, "ri": 0, "hooks": {}, "refuse": False}
    real = datafile.data_write

    def write(fn, chunk, names, key):
        if state["refuse"] and fn == r.DATA_FILE:
            raise PermissionError(13, "Permission denied", fn)
        return real(fn, chunk, names, key)

    monkeypatch.setattr(datafile, "data_write", write)

    def hook():
        action = state["hooks"].get((state["call"], state["ri"]))
        state["ri"] += 1
        if action:
            action()
        return state["ri"] - 1

    r = make_root(lab, lab.tmp, sweeps={"!e": [0, 1], "!f": [1, 2, 3]},
                  point={"m": "$!g * 10 + $!h", "f": "$!f", "z": "hook()"})
    r["!g"] = ex.opt(1)
    r["!h"] = ex.opt(1)
    r.globals["hook"] = hook
    r.setup_opt("N")
    assert r.cz == 3

    def call(arg):
        state["call"] += 1
        state["ri"] = 0
        return r.opt_function2(arg)

    return r, state, call


@pytest.fixture
def lab_dir(lab, tmp_path):
    lab.tmp = tmp_path
    return lab


def stored(path, key):
    run = datafile.load(path)[key]
    return {name: column.tolist() for name, column in run["DATA"].items()}, run


def recovery_files(r):
    folder = os.path.dirname(r.DATA_FILE)
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if "recovered" in f)


def assert_on_own_cells(run, indices, call):
    """The recovery file's DATA_dim holds the points of `indices` (run indices
    of the call `call`) on their own cells of the 2 x 3 grid, NaN elsewhere."""
    dims = run["DATA_dim"]
    for c in range(6):
        cell = divmod(c, 3)
        if c in indices:
            assert dims["z"][cell] == c and dims["f"][cell] == run["VOLS"]["!f"][cell[1]]
            assert dims["_iter_n"][cell] == call
        else:
            assert all(np.isnan(dims[name][cell]) for name in dims)


@pytest.mark.parametrize("fail_at", [1, 2, 4])
def test_a_half_measured_point_is_never_written(lab_dir, failing, fail_at):
    """Two calls in a row fail in the channel z at run index `fail_at` (1 and
    4: right after a chunk write); a third call succeeds. The complete points
    of each call are in the run file once, channels of equal length."""
    r, state, call = failing

    def boom():
        raise RuntimeError("channel failed")

    state["hooks"][(1, fail_at)] = state["hooks"][(2, fail_at)] = boom
    for arg in ([2, 3], [6, 7]):
        with pytest.raises(Exception, match="channel failed"):
            call(arg)
    assert call([4, 5]) == 0
    data, _ = stored(r.DATA_FILE, r.LOG_KEY)
    assert {len(column) for column in data.values()} == {2 * fail_at + 6}
    assert data["z"] == list(range(fail_at)) * 2 + list(range(6))
    assert data["_iter_n"] == [1] * fail_at + [2] * fail_at + [3] * 6
    assert data["m"] == [33] * fail_at + [77] * fail_at + [55] * 6  # both placeholders take arg[1]
    assert data["f"] == ([1, 2, 3] * 2)[:fail_at] * 2 + [1, 2, 3] * 2
    assert recovery_files(r) == []


@pytest.mark.parametrize("harm", ["deleted", "replaced", "read_only"])
def test_later_calls_never_rewrite_or_recreate(lab_dir, failing, harm):
    """The run file is harmed during the first call (at run index 2; the
    write after run index 3 fails). Each call's completed points are kept
    once; no later call writes them again or makes a run anew."""
    r, state, call = failing
    run_file = r.DATA_FILE

    def harm_file():
        if harm == "deleted":
            os.remove(run_file)
        elif harm == "replaced":  # by a copy: the same run group, another file
            shutil.copyfile(run_file, run_file + ".copy")
            os.replace(run_file + ".copy", run_file)
        else:
            state["refuse"] = True  # read-only

    state["hooks"][(1, 2)] = harm_file
    with pytest.raises(Exception) as info:
        call([1, 1])
    first = str(info.value).splitlines()[0]
    recovery = first.rpartition(" are in the recovery file ")[2]
    assert run_file in first and recovery_files(r) == [recovery]
    data, run = stored(recovery, r.LOG_KEY)
    assert data["z"] == [1, 2, 3] and data["_iter_n"] == [1] * 3
    assert_on_own_cells(run, [1, 2, 3], 1)

    seen = [recovery]
    for n in (2, 3):
        with pytest.raises(Exception) as info:
            call([n, n])
        if harm == "read_only":
            # the call's first point, refused by the run file, in a new file
            first = str(info.value).splitlines()[0]
            recovery = first.rpartition(" are in the recovery file ")[2]
            assert run_file in first and recovery_files(r) == sorted(seen + [recovery])
            seen.append(recovery)
            data, run = stored(recovery, r.LOG_KEY)
            assert data["z"] == [0] and data["_iter_n"] == [n]
            assert_on_own_cells(run, [0], n)
        else:
            # the call ends before it measures anything, naming the run file
            assert str(info.value).startswith('the run file "%s" is no longer the run\'s file' % run_file)
            assert ("deleted" if harm == "deleted" else "another file has taken its place") in str(info.value)
            assert state["ri"] == 0 and recovery_files(r) == seen
    if harm == "deleted":
        assert not os.path.exists(run_file)
    else:
        # the run file (or the copy in its place) holds the first call's first point only
        data, _ = stored(run_file, r.LOG_KEY)
        assert data["z"] == [0] and data["_iter_n"] == [1]
