"""Sending a point's settings: instrument keys, grouped and selective
settings, the run snapshot and the failure cases."""
import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import common

from run_support import Recorder, wire


@pytest.fixture
def root(rep_server):
    server = rep_server(Recorder())
    r = ex.Root(server.addr)
    r.server = server
    r.Temp = {}
    return r


def test_point_with_marker_group_and_selective(root):
    sel_off = common.SEL_ACT(False, 3)
    point = {
        "!ROLL": True,
        "plain": 1,
        "!grp": common.MSET({"!in": 2, "out": 3, "!sub": common.MSET({"!deep": 4})}),
        "!on": common.SEL_ACT(1, "v"),
        "!off": sel_off,
        "!two": common.SEL_ACT(2, "x"),
        "nosend": common.SEL_ACT(True, "y"),
        "!amp": 0.5,
    }
    assert root.set_val(point) is None
    assert wire(root.server) == [("SET", {"ROLL": True, "in": 2, "deep": 4, "on": "v", "amp": 0.5})]
    assert list(root.Temp) == ["!ROLL", "plain", "!in", "out", "!deep", "!on", "!off", "!two", "nosend", "!amp"]
    assert root.Temp["!off"] is sel_off
    assert root.L == {"ROLL": True, "in": 2, "deep": 4, "on": "v", "amp": 0.5}
    assert "!grp" not in root.st_ex and root.st_ex["out"] == 3


def test_empty_point_and_set_single(root):
    root.set_val({"x": 1})
    root.set_single("!k", common.MSET({"!a": 1}))
    root.set_single("local", 2)
    got = wire(root.server)
    assert got[0] == ("SET", {})
    assert got[1][0] == "SET" and list(got[1][1]) == ["k"]
    assert isinstance(got[1][1]["k"], common.MSET)
    assert len(got) == 2 and root.Temp["local"] == 2 and list(root.Temp) == ["x", "!k", "local"]


def test_failures(root):
    with pytest.raises(IndexError):
        root.set_val({"!a": 1, "": 2, "!b": 3})
    assert root.Temp == {"!a": 1} and wire(root.server) == []
    with pytest.raises(Exception):
        root.set_val({"!g": common.MSET([1, 2])})
    assert root.Temp == {"!a": 1}
    del root.Temp
    with pytest.raises(AttributeError):
        root.set_val({"!a": 1})
    assert wire(root.server) == []
    root.set_val({})  # nothing to record: the request still goes out
    assert wire(root.server) == [("SET", {})]
