"""Construction of Root, its run attributes, namespace and key access."""
import weakref

import pytest

import Vesk.Base.exproot as ex

RUN_ATTRS = [
    ["SAVE_PATH", ""], ["DATA_FILE", ""], ["LOG_KEY", ""], ["SAVE_PATH_MAJ", ""],
    ["SAVE_PATH_MNR", ""], ["SETTING_PATH", ""], ["DIR_TO_SAVE", []], ["FILE_TO_SAVE", []],
    ["ACTIONS", []], ["POINT", {}], ["TRACE", {}], ["GRAPHER", None], ["TOKEN_KEY", "ROLL"],
    ["DELAY", 0], ["LASTDO", []], ["CHUNK_SIZE", 50],
]


def test_fresh_object_attributes(new_root):
    r = new_root()
    assert r.__run_attr__ == RUN_ATTRS
    assert all(type(p) is list for p in r.__run_attr__)
    for name, default in RUN_ATTRS:
        assert getattr(r, name) == default and type(getattr(r, name)) is type(default)
    assert r.addr == "127.0.0.1:1" and r.TIMEOUT == 200
    assert r.base == {} and type(r.defs) is ex.MDICT and r.defs == {}
    assert r.exos == [] and r.vb == {} and r.cabage == {} and r.MACROS == {} and r.KFM == {}
    assert r.BEF == [] and r.AHEAD == [] and r.AFF == []
    assert r.fresh is True and r.roll is True and r.dirty is True
    assert not hasattr(r, "s") and not hasattr(r, "Temp")


def test_default_timeout_by_keyword():
    r = ex.Root(addr="127.0.0.1:1")
    try:
        assert r.TIMEOUT == 6666
    finally:
        r.__socket__.close(linger=0)


def test_objects_share_no_defaults(new_root):
    a, b = new_root(), new_root()
    a.POINT["x"] = "1"
    a.ACTIONS.append("k")
    a.__run_attr__[9][1]["y"] = "2"
    assert b.POINT == {} and b.ACTIONS == [] and b.__run_attr__[9][1] == {}
    assert a.BEF is not b.BEF and a.globals is not b.globals


def test_namespace_members(new_root):
    r = new_root()
    g = r.globals
    assert list(g) == ["np", "root", "self", "w_method", "q_method", "gkstr"]
    assert g["np"] is ex.np and g["gkstr"] is ex.get_key_str
    # the object itself, through a weak proxy: the namespace does not keep it alive
    assert type(g["root"]) is weakref.ProxyType and g["root"] == r and g["self"] == r
    assert g["root"].__class__ is ex.Root and g["root"].globals is g
    assert g["w_method"].__func__ is r.wmethod.__func__ and g["w_method"].__self__ == r
    assert g["q_method"].__func__ is r.qmethod.__func__ and g["q_method"].__self__ == r


def test_keys_follow_plan(new_root):
    r = new_root()
    r.set("d", "$c * 2")
    r.set("c", ex.vlin(0, 1, 2))
    r.set("a", 2)
    assert r.keys() == ["d", "c", "a"]
    r.sort()
    assert r.keys() == ["a", "c", "d"] == list(r.s)
    r.set("e", 5)
    assert "e" not in r.keys()
    r.sort()
    assert "e" in r.keys()


def test_set_keeps_position_item_assignment_moves(new_root):
    r = new_root()
    r.set("a", 1)
    r.set("b", {"x": 1, "y": 2})
    r.set("c", 3)
    r.set("a", 10)
    assert list(r.base) == ["a", "b", "c"] and r.base["a"] == 10
    r["a"] = 11
    assert list(r.base) == ["b", "c", "a"]
    r["b/x"] = 5
    assert list(r.base) == ["c", "a", "b"] and list(r.base["b"]) == ["y", "x"]
    assert r["b/x"] == 5


def test_getitem_returns_stored_object(new_root):
    r = new_root()
    inner = [1, 2]
    r.set("a", {"l": inner})
    assert r["a/l"] is inner
    assert r[""] is r.base
    assert r["a/l/#-1"] == 2


@pytest.mark.parametrize("op, context, cause", [
    (lambda r: r.set("x/y", 1), 'Root-set key : "x/y"\n', KeyError),
    (lambda r: r.set("", 1), 'Root-set key : ""\n', IndexError),
    (lambda r: r.__setitem__("", 1), 'Root-__setitem__ key : ""\n', IndexError),
    (lambda r: r.__setitem__("x/y", 1), 'Root-__setitem__ key : "x/y"\n', KeyError),
    (lambda r: r["nope"], 'Root-getting key : "nope"\n', KeyError),
    (lambda r: r["a/#5"], 'Root-getting key : "a/#5"\n', IndexError),
    (lambda r: r["a/k"], 'Root-getting key : "a/k"\n', ex.InConsistentException),
])
def test_key_access_errors_wrapped(new_root, op, context, cause):
    r = new_root()
    r.set("a", [1])
    before = dict(r.base)
    with pytest.raises(Exception) as info:
        op(r)
    assert type(info.value) is Exception
    assert str(info.value).startswith(context)
    assert str(info.value) == context + str(info.value.__cause__)
    assert isinstance(info.value.__cause__, cause)
    assert r.base == before


def test_item_assignment_translates_twice(new_root):
    r = new_root()
    r.defs.update({"amp": "gen-amp", "gen": "dev"})
    r.set("dev-amp", 0)
    r.set("other", 1)
    assert r.map("amp") == "gen-amp"
    r["amp"] = 3
    assert r.base == {"other": 1, "dev-amp": 3}
    assert list(r.base) == ["other", "dev-amp"]


def test_am_keep_ctx(new_root):
    r = new_root()
    r.am(mode="a", other="b")
    r.am(mode="c")
    assert r.MACROS == {"mode": "c", "other": "b"}
    r.keep(np="numpy-replaced", x=1)
    assert r.globals["np"] == "numpy-replaced" and r.globals["x"] == 1
    r.ctx(x=2)
    assert r.globals["x"] == 2
    with pytest.raises(TypeError):
        r.keep(1)


def test_construction_with_refused_address_fails():
    import zmq
    with pytest.raises(zmq.ZMQError):
        ex.Root("no-port-here")
