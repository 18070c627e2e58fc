"""Evaluation-tree nodes: wrapping a settings tree, indexing, edge lists."""
import collections

import pytest

import Vesk.Base.exproot as ex


def example_tree():
    return {"a": 1, "b": [2, {"c": "some text"}], "t": (1, 2)}


def test_class_shape():
    assert ex.IEV.__maj_type__ == "IEV"
    assert ex.IEV.__module__ == "Vesk.Base.exproot"
    assert ex.IEV.__bases__ == (object,)
    n = ex.IEV(5)
    assert vars(n) == {"v": 5}
    assert ex.IEV.gv(n) == 5 and n.gv() == 5


def test_toiev_example_and_indexing():
    tree = example_tree()
    text = tree["b"][1]["c"]
    root = ex.toiev(tree)
    assert ex.isiev(root)
    assert list(root.v) == ["a", "b", "t"]
    assert root.v is not tree
    assert root.v["a"].v == 1
    b = root.v["b"]
    assert type(b.v) is list and len(b.v) == 2
    assert b.v[0].v == 2 and list(b.v[1].v) == ["c"]
    assert root.v["t"].v is tree["t"]
    leaf = root["b/#1/c"]
    assert leaf is b.v[1].v["c"] and leaf.v is text
    assert root[""] is root and root["/"] is root
    with pytest.raises(IndexError):
        root["b/#5"]
    with pytest.raises(ex.InConsistentException):
        root["a/#0"]
    with pytest.raises(KeyError):
        root["zz"]
    # the settings tree is untouched by wrapping and by node changes
    root.v["b"].v[1].v["c"].v = "changed"
    root.v = {}
    assert tree == example_tree()


@pytest.mark.parametrize("value", [
    (1, [2]), collections.OrderedDict(a=[1]), type("L", (list,), {})([1, 2]), None, "x", 3.5,
])
def test_toiev_leaves(value):
    node = ex.toiev(value)
    assert node.v is value


def test_toiev_empty_containers():
    d, l = ex.toiev({}), ex.toiev([])
    assert d.v == {} and type(d.v) is dict
    assert l.v == [] and type(l.v) is list


def test_toiev_shared_container_gets_two_subtrees():
    inner = [1]
    root = ex.toiev({"x": inner, "y": inner})
    assert root.v["x"] is not root.v["y"]


def test_toiev_self_containing_raises_recursion_error():
    tree = {}
    tree["me"] = tree
    with pytest.raises(RecursionError):
        ex.toiev(tree)


def test_isiev():
    assert ex.isiev(ex.IEV(None))
    assert not ex.isiev(3)
    assert not ex.isiev("IEV")
    assert not ex.isiev({"v": 1})


@pytest.mark.parametrize("adder", ["add_iRefI", "add_iRefO", "add_rRefI", "add_rRefO"])
def test_edge_adders(adder):
    n = ex.IEV(0)
    attr = adder[4:]
    assert not n.has(attr)
    assert getattr(n, adder)("b") is None
    getattr(n, adder)("a")
    getattr(n, adder)("b")
    assert getattr(n, attr) == ["b", "a"]


def test_reset_and_load():
    n = ex.IEV(0)
    n.run_ref_clear()
    n.init_ref_reset()
    assert vars(n) == {"v": 0}
    n.add_iRefI("x")
    n.load_ref()
    assert n.rRefI == ["x"] and not n.has("rRefO")
    n.rRefI.remove("x")
    assert n.iRefI == ["x"]
    n.add_iRefO("y")
    n.add_rRefO("z")
    keep = n.rRefO
    n.run_ref_clear()
    assert n.rRefI == [] and n.rRefO == [] and n.rRefO is keep
    n.init_ref_reset()
    assert n.iRefI == [] and n.iRefO == []


def test_nxt_slot_and_has():
    n = ex.IEV(1)
    with pytest.raises(AttributeError):
        n.get_nxt()
    n.set_nxt("o")
    assert n.get_nxt() == "o"
    n.clear_nxt()
    assert n.get_nxt() is None
    assert n.has("v") and not n.has("hasRef")
    with pytest.raises(TypeError):
        n.has(1)
