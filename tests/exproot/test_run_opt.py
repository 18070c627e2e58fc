"""Optimisation hooks: placeholders filled from the parameter sequence, one
run record for all objective calls, the call counter, handlers, roll markers
and the write period."""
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
