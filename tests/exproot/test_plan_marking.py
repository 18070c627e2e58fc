"""Reference marking on a node tree: resolution, rewriting, flags, sibling
dependencies and explicit order pairs."""
import copy
import sys

import pytest

import Vesk.Base.exproot as ex

asserts_on = pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions disabled")

ATTRS = ("hasRef", "iRefI", "iRefO", "iVolFlag")


def example_tree(**changes):
    tree = {
        "amp": {"gain": 2, "offset": "$gain*0.1"},
        "freq": ex.vol([1, 2, 3]),
        "meas": {"span": "$freq*0.5", "lvl": "${amp/gain}+1"},
        "pts": [5, "$#0+1"],
    }
    for path, value in changes.items():
        ex.set_key_str(tree, path.replace("__", "/"), value)
    return tree


def marks(node):
    return {a: getattr(node, a) for a in ATTRS if hasattr(node, a)}


def mark(tree):
    root = ex.toiev(tree)
    res = ex.mark_ref_rec(root, root, "")
    return root, res


def test_worked_example():
    tree = example_tree()
    before = copy.deepcopy(tree)
    root, res = mark(tree)
    assert res == ([], True)
    expected = {
        "amp": ({}, {"iRefO": ["meas"]}),
        "amp/gain": (2, {"hasRef": True, "iRefO": ["offset"]}),
        "amp/offset": ("${amp/gain}*0.1", {"iRefI": ["gain"]}),
        "freq": (None, {"hasRef": True, "iRefO": ["meas"], "iVolFlag": True}),
        "meas": ({}, {"iRefI": ["freq", "amp"]}),
        "meas/span": ("${freq}*0.5", {}),
        "meas/lvl": ("${amp/gain}+1", {}),
        "pts": ([], {}),
        "pts/#0": (5, {"hasRef": True, "iRefO": ["#1"]}),
        "pts/#1": ("${pts/#0}+1", {"iRefI": ["#0"]}),
        "": ({}, {"iVolFlag": True}),
    }
    for path, (text, flags) in expected.items():
        node = root[path]
        assert marks(node) == flags, path
        if isinstance(text, (str, int)):
            assert node.v == text, path
    # the settings tree keeps its texts
    assert tree["amp"] == before["amp"] and tree["meas"] == before["meas"] and tree["pts"] == before["pts"]

    assert ex.mark_ref_extra(root, [["pts", "amp"]]) is None
    assert root["pts"].iRefO == ["amp"]
    assert root["amp"].iRefI == ["pts"]


@pytest.mark.parametrize("changes, message", [
    ({"amp__offset": "$offset"}, 'can not reference itself or parents "$offset" at key "amp/offset"'),
    ({"amp__offset": "$../amp"}, 'can not reference itself or parents "$../amp" at key "amp/offset"'),
    ({"amp__offset": "1 + $.."}, 'can not reference itself or parents "$.." at key "amp/offset"'),
    ({"meas__span": "$frq"}, 'can not find the reference "$frq" at key "meas/span"'),
    ({"meas__span": "${frq/x}"}, 'can not find the reference "${frq/x}" at key "meas/span"'),
])
def test_marking_errors(changes, message):
    tree = example_tree(**changes)
    before = copy.deepcopy(tree)
    with pytest.raises(Exception) as err:
        mark(tree)
    assert type(err.value) is Exception
    assert str(err.value) == message
    assert tree["amp"] == before["amp"] and tree["meas"] == before["meas"]


@asserts_on
def test_climax_error_is_wrapped():
    with pytest.raises(Exception) as err:
        mark(example_tree(meas__span="$a!b"))
    assert type(err.value) is Exception
    assert str(err.value) == ('mark_ref_rec climax error at at key "meas/span"\n'
                              'key "a!b" climax should only be at start')
    assert isinstance(err.value.__cause__, AssertionError)


def test_top_level_dot_dot_is_the_root():
    root = ex.toiev({"x": "$.."})
    with pytest.raises(Exception, match=r'can not reference itself or parents "\$\.\." at key "x"'):
        ex.mark_ref_rec(root, root, "")


@pytest.mark.parametrize("tree, path, text", [
    # relative wins over absolute, in brace form too
    ({"a": {"b": 1, "c": "${b}"}, "b": 2}, "a/c", "${a/b}"),
    # relative hit is normalised
    ({"a": {"b": 1}, "k": "$a//b"}, "k", "${a/b}"),
    # an absolute hit is normalised too, so it names the recorded path
    ({"x": {"y": 1}, "meas": {"span": "${x//y}"}}, "meas/span", "${x/y}"),
    # both occurrences rewritten; a reference that starts like another stays apart
    ({"amp": {"gain": 1, "gain2": 2, "o": "$gain2 + $gain + $gain"}}, "amp/o",
     "${amp/gain2} + ${amp/gain} + ${amp/gain}"),
    ({"amp": {"gain": 1, "gain2": 2, "o": "${gain} + $gain2 + $gain"}}, "amp/o",
     "${amp/gain} + ${amp/gain2} + ${amp/gain}"),
    # "&" references are not touched
    ({"a": 1, "b": "&a + $a"}, "b", "&a + ${a}"),
    # from a/b/c, ../../x names the top-level key x
    ({"a": {"b": {"c": "$../../x"}}, "x": 1}, "a/b/c", "${x}"),
    ({"a": {"b": {"c": "$x"}}, "x": 1}, "a/b/c", "${x}"),
])
def test_resolution_and_rewriting(tree, path, text):
    root, _ = mark(tree)
    assert root[path].v == text


def test_dependency_stored_once_and_placement():
    root, _ = mark({"amp": {"gain": 1, "o": "$gain + $gain"}, "a": {"b": {"c": "$../../x/y"}}, "x": {"y": 1}})
    assert root["amp/o"].iRefI == ["gain"] and root["amp/gain"].iRefO == ["o"]
    # dependency on the siblings a and x, hasRef on the target below x
    assert root["a"].iRefI == ["x"] and root["x"].iRefO == ["a"]
    assert root["x/y"].hasRef is True and not hasattr(root["x"], "hasRef")
    assert not hasattr(root["a/b"], "iRefI") and not hasattr(root["a/b/c"], "iRefI")


def test_leaves_left_alone():
    tree = {"a": 1, "t": ("$a",), "d": type("D", (dict,), {})(k="$a"), "n": None, "s": "no refs", "x": 2.0}
    root, res = mark(tree)
    assert res == ([], False)
    for k in tree:
        assert root.v[k].v is tree[k]
        assert marks(root.v[k]) == {}
    assert marks(root) == {}


def test_sweep_flags_up_the_path():
    root, res = mark({"a": {"b": {"c": ex.opt(0)}, "q": 1}, "z": [ex.vol([1])]})
    assert res == ([], True)
    for p in ("a/b/c", "a/b", "a", "", "z", "z/#0"):
        assert root[p].iVolFlag is True, p
    assert not hasattr(root["a/q"], "iVolFlag")


def test_mark_ref_rec_keywords_and_subtree():
    root = ex.toiev({"a": {"b": 1, "c": "$b", "d": "$x"}, "x": 2})
    pr, has = ex.mark_ref_rec(root=root, cur=root.v["a"].v["d"], path="a/d")
    assert (pr, has) == (["x"], False)
    assert ex.mark_ref_rec(root=root, cur=root.v["a"], path="a") == ([], False)
    assert root["a/c"].iRefI == ["b"]
    assert root["a"].iRefI == ["x"] and root["x"].iRefO == ["a"]


def test_mark_ref_extra_pairs():
    root, _ = mark({"a": 1, "b": 2, "c": {"d": 1, "e": 2}, "l": [1, 2]})
    ex.mark_ref_extra(root, [["a", "zz"], ["zz", "a"], ["b", "a"], ["c/d", "c/e"], ("a", "b", "extra")])
    assert root["b"].iRefO == ["a"] and root["a"].iRefI == ["b"]
    assert root["a"].iRefO == ["b"] and root["b"].iRefI == ["a"]
    assert root["c/d"].iRefO == ["c/e"] and root["c/e"].iRefI == ["c/d"]


def test_mark_ref_extra_wraps_lookup_errors(monkeypatch):
    class Flaky(ex.IEV):
        """A hook that serves the two presence tests, then fails."""
        calls = 0

        def gv(self):
            Flaky.calls += 1
            if Flaky.calls > 2:
                raise KeyError("gone")
            return self.v

    root = ex.toiev({"a": 1, "b": 2})
    # monkeypatch puts back the class's own entry, not the unbound function
    monkeypatch.setattr(ex.IEV, "gv", Flaky.gv)
    with pytest.raises(Exception) as err:
        ex.mark_ref_extra(root, [["a", "b"]])
    monkeypatch.undo()
    assert str(err.value).startswith("during handling first extra order key ['a', 'b'] \n")
    assert isinstance(err.value.__cause__, KeyError)


def test_deep_tree_raises_recursion_error():
    tree = leaf = {}
    for _ in range(100000):
        leaf["k"] = {}
        leaf = leaf["k"]
    root = ex.IEV({})
    node = root
    for _ in range(100000):
        child = ex.IEV({})
        node.v["k"] = child
        node = child
    with pytest.raises(RecursionError):
        ex.mark_ref_rec(root, root, "")
