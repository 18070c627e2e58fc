"""Kahn ordering of dictionaries and lists of evaluation-tree nodes."""
import pytest

import Vesk.Base.exproot as ex


def nodes(names, deps):
    """A dictionary of leaf nodes; deps maps a name to the names it depends on."""
    kiev = {k: ex.IEV(k) for k in names}
    for k, ins in deps.items():
        for r in ins:
            kiev[k].add_iRefI(r)
    return kiev


def loop_message(name):
    return 'during topo KAHN , at around key "{}" has a loop'.format(name)


@pytest.mark.parametrize("names, deps, order", [
    ("fabc", {"f": ["c"], "b": ["a"]}, "acbf"),        # freed ones queue behind free ones
    ("abc", {}, "abc"),
    ("", {}, ""),
    ("abc", {"a": ["zz"]}, "abc"),                      # a name that is no key is ignored
    ("abcd", {"a": ["d"], "b": ["d"], "d": ["c"]}, "cdab"),
    ("xyz", {"x": ["z", "y"]}, "yzx"),
])
def test_dict_order(names, deps, order):
    kiev = nodes(names, deps)
    out = ex.topo_KAHN_dict_iev(kiev)
    assert "".join(out) == order
    assert out is not kiev and list(kiev) == list(names)
    assert all(out[k] is kiev[k] for k in out)
    for n in kiev.values():
        assert getattr(n, "rRefI", []) == []


@pytest.mark.parametrize("names, deps, culprit", [
    ("abcd", {"b": ["c"], "c": ["d"], "d": ["c"]}, "b"),  # names the first waiting key
    ("ab", {"a": ["a"]}, "a"),                           # depends on itself
])
def test_dict_loop(names, deps, culprit):
    with pytest.raises(Exception) as err:
        ex.topo_KAHN_dict_iev(nodes(names, deps))
    assert type(err.value) is Exception
    assert str(err.value) == loop_message(culprit)


def test_dict_reloads_working_lists_from_scratch():
    kiev = nodes("ab", {"b": ["a"]})
    kiev["a"].add_rRefI("stale")
    kiev["b"].add_rRefO("stale")
    assert list(ex.topo_KAHN_dict_iev(kiev)) == ["a", "b"]
    assert kiev["a"].rRefO == ["b"] and kiev["b"].rRefO == []
    # loading twice gives no duplicates
    ex.load_ref_kiev(kiev)
    ex.load_ref_kiev(kiev)
    assert kiev["b"].rRefI == ["a"] and kiev["a"].rRefO == ["b"]
    ex.clear_ref_kiev(kiev)
    assert kiev["b"].rRefI == [] and kiev["a"].rRefO == []


def list_nodes(n, deps):
    liev = [ex.IEV(i) for i in range(n)]
    for i, ins in deps.items():
        for j in ins:
            liev[i].add_iRefI("#%d" % j)
            liev[j].add_iRefO("#%d" % i)
    return liev


@pytest.mark.parametrize("n, deps, order", [
    (3, {0: [2]}, [1, 2, 0]),
    (0, {}, []),
    (4, {}, [0, 1, 2, 3]),
    (12, {0: [11], 11: [10]}, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0]),
])
def test_list_order(n, deps, order):
    liev = list_nodes(n, deps)
    assert ex.topo_KAHN_list_iev(liev) == order
    assert [x.v for x in liev] == list(range(n))


def test_list_loop_and_bad_names():
    with pytest.raises(Exception, match='at around key "#0" has a loop'):
        ex.topo_KAHN_list_iev(list_nodes(3, {0: [1], 1: [0]}))
    node = ex.IEV(list_nodes(3, {1: [2], 2: [1]}))
    with pytest.raises(Exception, match='at around key "#1" has a loop'):
        ex.topo_KAHN(node)
    assert not hasattr(node, "order")
    liev = [ex.IEV(0), ex.IEV(1)]
    liev[0].add_iRefO("#y")
    with pytest.raises(ValueError):
        ex.topo_KAHN_list_iev(liev)
    liev = [ex.IEV(0), ex.IEV(1)]
    liev[0].add_iRefO("#7")
    with pytest.raises(IndexError):
        ex.topo_KAHN_list_iev(liev)
    liev = [ex.IEV(0), ex.IEV(1)]
    liev[0].add_iRefO("#1")
    with pytest.raises(AttributeError):
        ex.topo_KAHN_list_iev(liev)


def test_topo_kahn_whole_tree():
    tree = {"z": {"f": "$c", "a": 1, "b": "$a", "c": 2}, "l": ["$#2", ["$#1", 0], 7], "t": (1,)}
    root = ex.toiev(tree)
    ex.mark_ref_rec(root, root, "")
    z = root.v["z"]
    assert ex.topo_KAHN(z) is None
    assert list(z.v) == ["a", "c", "b", "f"]
    lst = root.v["l"]
    ex.topo_KAHN(lst)
    assert lst.order == [1, 2, 0]
    assert lst.v[1].order == [1, 0]
    assert not hasattr(lst.v[2], "order")
    t = root.v["t"]
    ex.topo_KAHN(t)
    assert vars(t) == {"v": (1,)}
    assert list(tree["z"]) == ["f", "a", "b", "c"]


def test_outer_loop_reported_before_inner():
    tree = {"a": {"x": "$y", "y": "$x"}, "b": "$c", "c": "$b"}
    root = ex.toiev(tree)
    ex.mark_ref_rec(root, root, "")
    inner = root.v["a"]
    top, before = root.v, inner.v
    with pytest.raises(Exception, match='around key "b" has a loop'):
        ex.topo_KAHN(root)
    # nothing assigned on the failing node, nothing below it visited
    assert root.v is top and inner.v is before
    with pytest.raises(Exception, match='around key "x" has a loop'):
        ex.topo_KAHN(inner)


def test_order_pair_between_top_level_keys():
    root = ex.toiev({"amp": 1, "pts": 2, "same": 3})
    ex.mark_ref_extra(root, [["pts", "amp"], ["same", "same"]])
    with pytest.raises(Exception, match='around key "same" has a loop'):
        ex.topo_KAHN_dict_iev(root.v)
    root = ex.toiev({"amp": 1, "pts": 2})
    ex.mark_ref_extra(root, [["pts", "amp"]])
    assert list(ex.topo_KAHN_dict_iev(root.v)) == ["pts", "amp"]


def test_failing_truth_test_of_a_waiting_list_is_raised():
    class NoTruth(list):
        def __bool__(self):
            raise ValueError("no truth")

    class Node(ex.IEV):
        rRefI = property(lambda self: NoTruth(), lambda self, v: None)

    with pytest.raises(ValueError, match="^no truth$"):
        ex.topo_KAHN_dict_iev({"a": Node("a"), "b": ex.IEV("b")})
