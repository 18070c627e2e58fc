"""Sweep layering of the top level, sweep listing, flattening into the
evaluation sequence and position lookup, as a run's planning drives them."""
import pytest

import Vesk.Base.exproot as ex


def plan(tree, exos=()):
    """The planning steps in their order: wrap, mark, order each top-level
    node, layer the top level, split it and flatten it."""
    root = ex.toiev(tree)
    ex.mark_ref_rec(root, root, "")
    ex.mark_ref_extra(root, list(exos))
    for k, node in root.v.items():
        ex.topo_KAHN(node)
        node._cabage_key_ = k
    s = ex.topo_VOL_dict(root.v)
    keys = list(s)
    first = next((i for i, k in enumerate(keys) if getattr(s[k], "iVolFlag", False)), len(keys))
    seq, tab = [], {}
    for k in keys[:first]:
        ex.dfs_create_list(s[k], seq, k, tab)
    dynstart = len(seq)
    for k in keys[first:]:
        ex.dfs_create_list(s[k], seq, k, tab)
    return root, s, seq, tab, dynstart


def worked_tree():
    return {
        "gain": {"lo": 1, "hi": 3},
        "freq": ex.vol([1, 2]),
        "span": "$freq * 2",
        "chan": [3, 5],
        "pw": ex.vol([7, 8, 9]),
        "lvl": "$pw + $gain/hi",
        "tag": "$span",
        "mix": "$lvl + $span",
    }


def test_worked_example_in_full():
    tree = worked_tree()
    root, s, seq, tab, dynstart = plan(tree)
    assert list(s) == ["gain", "chan", "freq", "span", "tag", "pw", "lvl", "mix"]
    assert dynstart == 6
    expected = [
        ("gain/lo", None), ("gain/hi", "gain/hi"), ("gain", None),
        ("chan/#0", None), ("chan/#1", None), ("chan", None),
        ("freq", "freq"), ("span", "span"), ("tag", None),
        ("pw", "pw"), ("lvl", "lvl"), ("mix", None),
    ]
    assert len(seq) == len(expected)
    for pos, (key_path, written) in enumerate(expected):
        node = seq[pos]
        assert node is root[key_path], pos
        assert getattr(node, "path", None) == written, pos
    assert tab == {2: "gain", 5: "chan", 6: "freq", 7: "span", 8: "tag", 9: "pw", 10: "lvl", 11: "mix"}
    assert list(tab) == sorted(tab)
    assert seq[10].v == "${pw} + ${gain/hi}"
    assert seq[11].v == "${lvl} + ${span}"
    # sweep nodes keep 2, the others 0 or nothing
    assert {k: getattr(s[k], "rVolFlag", None) for k in s} == {
        "gain": None, "chan": None, "freq": 2, "span": 0, "tag": 0, "pw": 2, "lvl": 0, "mix": 0}
    vols = ex.get_vols_kiev(s, "vol")
    assert list(vols) == ["freq", "pw"]
    assert vols["freq"] is tree["freq"].arg and vols["pw"] is tree["pw"].arg
    assert ex.get_vols_kiev(s, "opt") == {}
    for idx, key in [(0, "gain"), (2, "gain"), (3, "chan"), (6, "freq"), (11, "mix"), (12, "")]:
        assert ex.locate_cab(tab, idx) == key


def test_planning_with_list_references_and_nested_containers():
    scan_def, amp_def = [1, 2], [3]
    tree = {
        "scan": [{"f": "$../#1"}, "$#2 * 2", ex.vol(scan_def)],
        "base": {"y": "$x + 1", "x": 1},
        "out": "$scan/#0/f + $base/y",
        "amp": ex.vol(amp_def),
        "mix": "$amp * $out",
    }
    root, s, seq, tab, dynstart = plan(tree)
    assert list(s) == ["base", "scan", "out", "amp", "mix"]
    assert list(root.v["base"].v) == ["x", "y"] and list(tree["base"]) == ["y", "x"]
    assert root.v["scan"].order == [2, 1, 0]
    expected = [
        ("base/x", "base/x"), ("base/y", "base/y"), ("base", None),
        ("scan/#2", "scan/#2"), ("scan/#1", "scan/#1"), ("scan/#0/f", "scan/#0/f"), ("scan/#0", None),
        ("scan", None), ("out", "out"), ("amp", "amp"), ("mix", None),
    ]
    assert [n for n in seq] == [root[p] for p, _ in expected]
    assert [getattr(n, "path", None) for n in seq] == [w for _, w in expected]
    assert dynstart == 3
    assert tab == {2: "base", 7: "scan", 8: "out", 9: "amp", 10: "mix"}
    texts = {p: root[p].v for p in ("base/y", "scan/#1", "scan/#0/f", "out", "mix")}
    assert texts == {
        "base/y": "${base/x} + 1", "scan/#1": "${scan/#2} * 2", "scan/#0/f": "${scan/#1}",
        "out": "${scan/#0/f} + ${base/y}", "mix": "${amp} * ${out}",
    }
    assert root["scan/#0"].iRefI == ["#1"] and root["scan/#1"].iRefO == ["#0"]
    assert root["out"].iRefI == ["scan", "base"]
    vols = ex.get_vols_kiev(s)
    assert list(vols) == ["scan_2", "amp"] and vols["scan_2"] is scan_def and vols["amp"] is amp_def
    assert [ex.locate_cab(tab, i) for i in range(12)] == (
        ["base"] * 3 + ["scan"] * 5 + ["out", "amp", "mix", ""])


def test_layer_steps_on_first_layer():
    root = ex.toiev(worked_tree())
    ex.mark_ref_rec(root, root, "")
    kiev = ex.topo_KAHN_dict_iev(root.v)
    assert list(kiev) == ["gain", "freq", "chan", "pw", "span", "lvl", "tag", "mix"]
    ex.clear_vol_dict(kiev)
    ex.clear_ref_kiev(kiev)
    ex.load_ref_kiev(kiev)
    ex.set_vol_dict(kiev)
    ex.mark_vol_dict(kiev)
    flags = {k: getattr(n, "rVolFlag", 0) for k, n in kiev.items()}
    assert flags == {"gain": 0, "freq": 2, "chan": 0, "pw": 2, "span": 1, "lvl": 1, "tag": 1, "mix": 1}
    A, B, C = ex.topo_VOL_split(kiev)
    assert (list(A), list(B), list(C)) == (["gain", "chan"], ["freq"], ["pw", "span", "lvl", "tag", "mix"])
    ex.clear_vol_dict(kiev)
    assert {k: getattr(n, "rVolFlag", None) for k, n in kiev.items()}["gain"] is None
    assert kiev["freq"].rVolFlag == 0


@pytest.mark.parametrize("tree, order", [
    ({}, []),
    # no sweep: plain Kahn order
    ({"b": "$a", "a": 1, "c": 2}, ["a", "c", "b"]),
    # a key after a sweep that needs none of it moves in front
    ({"s": ex.vol([1]), "x": 1}, ["x", "s"]),
    # a sweep node depending on another follows it and the keys it leads
    ({"s1": ex.vol([1]), "d1": "$s1", "s2": {"v": ex.vol([2]), "r": "$../s1"}, "o": 0},
     ["o", "s1", "d1", "s2"]),
    ({"w": "$k", "k": 1, "s1": ex.vol([1]), "s2": {"v": ex.vol([2]), "r": "$../w"}}, ["k", "w", "s1", "s2"]),
    # a key depending on two sweeps follows the later one
    ({"a": ex.vol([1]), "b": ex.vol([2]), "m": "$a + $b", "n": "$a"}, ["a", "n", "b", "m"]),
])
def test_layered_orders(tree, order):
    root = ex.toiev(tree)
    ex.mark_ref_rec(root, root, "")
    top = dict(root.v)
    out = ex.topo_VOL_dict(root.v)
    assert list(out) == order
    assert out is not root.v and root.v == top and list(root.v) == list(top)


def test_layering_loop_and_empty():
    root = ex.toiev({"a": "$b", "b": "$a", "s": ex.vol([1])})
    ex.mark_ref_rec(root, root, "")
    with pytest.raises(Exception, match='around key "a" has a loop'):
        ex.topo_VOL_dict(root.v)
    empty = {}
    out = ex.topo_VOL_dict(empty)
    assert out == {} and out is not empty


@pytest.mark.parametrize("tree, names", [
    ({"freq": ex.vol([1])}, ["freq"]),
    ({"src": {"f": ex.vol([1]), "g": 2}}, ["src_f"]),
    ({"scan": [5, ex.vol([1]), ex.vol([2])]}, ["scan_1", "scan_2"]),
    ({"m": [[ex.vol([1])]]}, ["m_0_0"]),
    ({"t": (ex.vol([1]),)}, []),
    ({"a_b": ex.vol([1]), "a": {"b": ex.vol([2])}}, ["a_b"]),
])
def test_sweep_names(tree, names):
    root = ex.toiev(tree)
    vols = ex.get_vols_kiev(root.v)
    assert list(vols) == names


def test_sweep_name_clash_keeps_first_place_last_value():
    later = [2]
    root = ex.toiev({"a_b": ex.vol([1]), "x": ex.vol([0]), "a": {"b": ex.vol(later)}})
    vols = ex.get_vols_kiev(root.v, w="vol")
    assert list(vols) == ["a_b", "x"] and vols["a_b"] is later


def test_get_vols_iev_defaults_and_opt():
    placeholder = ex.opt(3)
    root = ex.toiev({"p": [placeholder, ex.vol([1])]})
    assert ex.get_vols_iev(root) == {"_p_1": [1]}
    assert ex.get_vols_iev(root, "r", "opt") == {"r_p_0": placeholder}
    assert ex.get_vols_iev(ex.IEV(3)) == {}
    with pytest.raises(TypeError):
        ex.get_vols_iev(ex.toiev({1: ex.vol([1])}))
    # a leaf builds no name, so any top-level key will do
    assert ex.get_vols_kiev({7: ex.IEV(ex.vol([1])), 8: ex.IEV(2)}) == {7: [1]}


def test_flatten_list_order_and_paths():
    root = ex.toiev({"l": [{"f": 1}, 2]})
    lst = root.v["l"]
    lst.order = [1, 0]
    lst.v[0].v["f"].hasRef = True
    lst.v[1].hasRef = True
    root.hasRef = True
    seq = []
    ex.dfs_create_list(root, seq, "", {})
    assert seq == [lst.v[1], lst.v[0].v["f"], lst.v[0], lst, root]
    assert lst.v[1].path == "l/#1" and lst.v[0].v["f"].path == "l/#0/f" and root.path == ""


def test_flatten_table_positions_and_default():
    a, b = ex.IEV(1), ex.IEV([ex.IEV(2)])
    a._cabage_key_ = "a"
    b._cabage_key_ = "b"
    b.order = [0]
    seq, table = ["x"], {}
    ex.dfs_create_list(a, seq, "a", table)
    ex.dfs_create_list(b, seq, "b", CK=table)
    assert seq == ["x", a, b.v[0], b] and table == {1: "a", 3: "b"}
    # without a table the entries go to the shared one; nothing else changes
    ex.dfs_create_list(a, seq, "again")
    ex.dfs_create_list(cur=a, L=seq)
    assert table == {1: "a", 3: "b"} and seq[-2:] == [a, a]


def test_flatten_errors():
    with pytest.raises(AttributeError):
        ex.dfs_create_list(ex.toiev([1]), [])
    with pytest.raises(TypeError):
        r = ex.toiev({1: 2})
        ex.dfs_create_list(r, [], "")


@pytest.mark.parametrize("table, idx, key", [
    ({2: "a", 5: "b"}, 5, "b"),
    ({2: "a", 5: "b"}, 3, "b"),
    ({2: "a", 5: "b"}, 6, ""),
    ({}, 0, ""),
])
def test_locate_cab(table, idx, key):
    assert ex.locate_cab(table, idx) == key


def deep_chain(kind, depth=100000):
    """A node chain nested `depth` levels deep through dictionaries or lists."""
    root = node = ex.IEV({} if kind == "dict" else [])
    for _ in range(depth):
        child = ex.IEV({} if kind == "dict" else [])
        if kind == "dict":
            node.v["k"] = child
        else:
            node.v.append(child)
            node.order = [0]
        node = child
    return root


@pytest.mark.parametrize("kind", ["dict", "list"])
@pytest.mark.parametrize("walk", [
    lambda r: ex.topo_KAHN(r),
    lambda r: ex.get_vols_iev(r, "x"),
    lambda r: ex.dfs_create_list(r, [], "", {}),
], ids=["topo_KAHN", "get_vols_iev", "dfs_create_list"])
def test_deep_node_tree_raises_recursion_error(kind, walk):
    with pytest.raises(RecursionError):
        walk(deep_chain(kind))
