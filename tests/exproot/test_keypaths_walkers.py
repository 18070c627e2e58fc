"""Tree walkers: get / have / set / on_set by component, list and key-path text."""
import pytest

import Vesk.Base.exproot as ex
import Vesk.Utils.common as cm


@pytest.fixture
def tree():
    return {"a": {"x": 1, "y": [10, 20, 30]}, "b": 2}


def inconsistent(kind, comp, tp):
    return f'type inconsitent of {kind} "{comp}" and type "{tp}"'


def order(d):
    """Key order of every dict level, for checking moves."""
    if type(d) is dict:
        return [(k, order(v)) for k, v in d.items()]
    if type(d) is list:
        return [order(v) for v in d]
    return d


@pytest.mark.parametrize(
    "path, expected",
    [("a/y/#-1", 30), ("/a//y/#1/", 20), ("a/y/#-3", 10), ("b", 2), ("!DAC-ch1", 7), ("a b", 8)],
)
def test_get_reads_by_path(tree, path, expected):
    tree["!DAC-ch1"] = 7
    tree["a b"] = 8
    assert ex.get_key_str(tree, path) == expected


@pytest.mark.parametrize("path", ["", "/", "//"])
def test_empty_path_is_the_root(tree, path):
    assert ex.get_key_str(tree, path) is tree
    assert ex.have_key_str(tree, path) is True


def test_reads_return_the_stored_objects(tree):
    assert ex.get_key_str(tree, "a/y") is tree["a"]["y"]
    assert ex.get_key_list(tree, ["a"]) is tree["a"]


@pytest.mark.parametrize(
    "path, error, message",
    [
        ("a/z", KeyError, "'z'"),
        ("a/y/#3", IndexError, "list index out of range"),
        ("a/y/x", ex.InConsistentException, inconsistent("dictionary-key", "x", "<class 'list'>")),
        ("a/#0", ex.InConsistentException, inconsistent("list-index", "#0", "<class 'dict'>")),
        ("b/c", ex.InConsistentException, inconsistent("dictionary-key", "c", "<class 'int'>")),
        ("a/y/#x", ValueError, "invalid literal for int"),
        ("a/y/#", ValueError, "invalid literal for int"),
        ("a/#x", ex.InConsistentException, inconsistent("list-index", "#x", "<class 'dict'>")),
    ],
)
def test_get_failures(tree, path, error, message):
    with pytest.raises(error) as info:
        ex.get_key_str(tree, path)
    assert message in str(info.value)


def test_inconsistent_exception_is_a_plain_exception_with_one_argument(tree):
    assert ex.InConsistentException.__bases__ == (Exception,)
    with pytest.raises(ex.InConsistentException) as info:
        ex.get_key_str(tree, "a/x/q")
    assert info.value.args == (inconsistent("dictionary-key", "q", "<class 'int'>"),)
    made = ex.incost_exception("#1", tuple)
    assert type(made) is ex.InConsistentException
    assert str(made) == inconsistent("list-index", "#1", "<class 'tuple'>")


@pytest.mark.parametrize(
    "path, expected",
    [
        ("a/y/#2", True),
        ("a/y/#-3", True),
        ("a/y/#3", False),
        ("a/y/#-4", False),
        ("a/y/#99999999999999999999999", False),
        ("a/z", False),
        ("b/c", False),
        ("a/y/x", False),
        ("a/#0", False),
        ("a/#x", False),
    ],
)
def test_have_answers_without_raising(tree, path, expected):
    assert ex.have_key_str(tree, path) is expected


def test_have_raises_for_a_bad_index_at_a_list(tree):
    with pytest.raises(ValueError):
        ex.have_key_str(tree, "a/y/#x")


@pytest.mark.parametrize("fn", ["get_key", "have_key", "on_set_get_key"])
def test_empty_component_raises_index_error(fn):
    with pytest.raises(IndexError):
        getattr(ex, fn)({"": 1}, "")


@pytest.mark.parametrize(
    "node, comp, kind",
    [
        ((1, 2), "#0", "list-index"),
        (ex.DICT(a=1), "a", "dictionary-key"),
        (type("L", (list,), {})([1]), "#0", "list-index"),
        ({"#1": 5}, "#1", "list-index"),
    ],
)
def test_only_exact_containers_are_entered(node, comp, kind):
    with pytest.raises(ex.InConsistentException, match=kind):
        ex.get_key(node, comp)
    with pytest.raises(ex.InConsistentException, match=kind):
        ex.set_key_value(node, comp, 0)
    assert ex.have_key(node, comp) is False


def test_minus_one_on_empty_and_full_lists():
    with pytest.raises(IndexError):
        ex.get_key([], "#-1")
    assert ex.have_key([], "#-1") is False
    assert ex.get_key([1, 2, 3], "#-1") == 3


def test_set_keeps_positions_and_never_creates_levels(tree):
    ex.set_key_str(tree, "a/x", 5)
    assert order(tree) == [("a", [("x", 5), ("y", [10, 20, 30])]), ("b", 2)]
    ex.set_key_str(tree, "a/z", 7)
    assert list(tree["a"]) == ["x", "y", "z"]
    ex.set_key_str(tree, "a/y/#-1", 33)
    assert tree["a"]["y"] == [10, 20, 33]
    before = order(tree)
    with pytest.raises(IndexError):
        ex.set_key_str(tree, "a/y/#3", 40)
    with pytest.raises(KeyError):
        ex.set_key_str(tree, "c/d", 1)
    with pytest.raises(ValueError):
        ex.set_key_str(tree, "a/y/#x", 1)
    assert order(tree) == before


def test_set_stores_the_object_itself(tree):
    value = [1]
    ex.set_key_list(tree, ["a", "new"], value)
    assert tree["a"]["new"] is value


def test_on_set_moves_every_passed_key_last(tree):
    ex.set_key_str(tree, "a/z", 7)
    ex.on_set_key_str(tree, "a/x", 6)
    assert order(tree) == [("b", 2), ("a", [("y", [10, 20, 30]), ("z", 7), ("x", 6)])]
    ex.on_set_key_str(tree, "a/y/#0", 11)
    assert order(tree) == [("b", 2), ("a", [("z", 7), ("x", 6), ("y", [11, 20, 30])])]
    # already last everywhere: nothing moves
    before = order(tree)
    ex.on_set_key_str(tree, "a/y/#1", 20)
    assert order(tree) == before


def test_failed_on_set_leaves_passed_keys_moved_and_values_intact(tree):
    tree["c"] = 3
    with pytest.raises(KeyError):
        ex.on_set_key_str(tree, "a/q/r", 1)
    assert list(tree) == ["b", "c", "a"]
    assert tree["a"] == {"x": 1, "y": [10, 20, 30]}


def test_on_set_get_key_moves_a_present_key_only():
    d = {"p": 1, "q": 2}
    assert ex.on_set_get_key(d, "p") == 1
    assert list(d) == ["q", "p"]
    with pytest.raises(KeyError):
        ex.on_set_get_key(d, "zz")
    assert list(d) == ["q", "p"]
    lst = [1, 2]
    assert ex.on_set_get_key(lst, "#0") == 1 and lst == [1, 2]


def test_on_set_get_key_list_moves_the_whole_path(tree):
    tree["c"] = {"k": 1, "l": 2}
    assert ex.on_set_get_key_list(tree, ["a", "x"]) == 1
    assert list(tree) == ["b", "c", "a"] and list(tree["a"]) == ["y", "x"]


@pytest.mark.parametrize("path", ["", "/"])
@pytest.mark.parametrize("fn", ["set_key_str", "on_set_key_str"])
def test_set_with_empty_path_raises_and_changes_nothing(tree, fn, path):
    before = order(tree)
    with pytest.raises(IndexError):
        getattr(ex, fn)(tree, path, 1)
    assert order(tree) == before


class Box:
    """A wrapper node, as the evaluation tree wraps settings values."""

    def __init__(self, v):
        self.v = v


def boxed(value):
    if type(value) is dict:
        return Box({k: boxed(v) for k, v in value.items()})
    if type(value) is list:
        return Box([boxed(v) for v in value])
    return Box(value)


@pytest.fixture
def hook_calls():
    calls = []

    def gv(node):
        calls.append(node)
        return node.v

    return calls, gv


def test_hook_walks_a_wrapped_tree(tree, hook_calls):
    calls, gv = hook_calls
    w = boxed(tree)
    leaf = ex.get_key_str(w, "a/y/#1", gv)
    assert isinstance(leaf, Box) and leaf.v == 20  # the node found is not unwrapped
    assert len(calls) == 3
    assert ex.have_key_str(w, "a/y/#1", m=gv) is True
    assert ex.have_key_str(w, "a/y/#5", m=gv) is False
    assert ex.have_key_list(w, ["a", "q"], gv) is False
    assert ex.have_local_key_str(w, "a/x", "y/#0", gv) is True
    assert ex.have_local_key_str(w, "a/x", "../b", gv) is True
    assert ex.have_local_key_str(w, "a/x", "../c", gv) is False
    ex.set_key_str(w, "a/y/#0", Box(9), gv)
    assert w.v["a"].v["y"].v[0].v == 9
    ex.on_set_key_str(w, "a/x", Box(8), gv)
    assert list(w.v) == ["b", "a"] and list(w.v["a"].v) == ["y", "x"]


def test_hook_is_not_called_for_no_components_and_once_for_an_empty_set(hook_calls):
    calls, gv = hook_calls
    root = Box({})
    assert ex.get_key_list(root, [], gv) is root
    assert calls == []
    with pytest.raises(IndexError):
        ex.set_key_list(root, [], 1, gv)
    assert calls == [root]


def test_hook_mismatch_names_the_type_the_hook_delivered(hook_calls):
    _, gv = hook_calls
    with pytest.raises(ex.InConsistentException, match="<class 'tuple'>"):
        ex.get_key_str(Box((1,)), "#0", gv)


def test_walkers_take_keyword_arguments(tree):
    assert ex.get_key_str(r=tree, s="a/x") == 1
    ex.set_key_list(r=tree, ks=["a", "x"], v=3, m=lambda x: x)
    assert ex.get_key(t=tree["a"], k="x") == 3
    assert ex.have_local_key_str(root=tree, cur="a/x", ref="y") is True


def test_self_containing_tree_walks_without_trouble():
    d = {}
    d["d"] = d
    assert ex.get_key_str(d, "d/d/d/d") is d
    assert ex.have_key_str(d, "d/d/e") is False


def test_expand_settings_flattens_groups_in_order():
    st = {"p": 1, "g": cm.MSET({"q": 2, "p": 3}), "r": 4}
    out = {}
    assert ex.expand_settings(st, out) is out
    assert list(out.items()) == [("p", 3), ("q", 2), ("r", 4)]


def test_expand_settings_nested_groups_and_subclasses():
    Sub = type("Sub", (cm.MSET,), {})
    st = {"a": cm.MSET({"b": Sub({"c": 1, "a": 0}), "d": 2}), "c": 5}
    assert ex.expand_settings(st, {"z": 9}) == {"z": 9, "c": 5, "a": 0, "d": 2}
    assert list(ex.expand_settings(st, {})) == ["c", "a", "d"]


def test_expand_settings_self_containing_group_raises_recursion_error():
    g = cm.MSET({})
    g.v["g"] = g
    with pytest.raises(RecursionError):
        ex.expand_settings({"x": g}, {})
