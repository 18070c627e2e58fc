"""Run planning (sort, order, show_order, get_vols, get_opts) and channel
compilation (decide_run_keys)."""
import pytest

import Vesk.Base.exproot as ex


def seq_keys(r):
    return [r.CabTab.get(i) for i in range(len(r.seq))]


def test_worked_example(root, capsys):
    f = ex.vlin(0, 1, 3)
    for k, v in [("a", 1), ("f", f), ("b", "$f * 2"), ("c", 3)]:
        root.set(k, v)
    root.sort()
    assert list(root.s) == ["a", "c", "f", "b"]
    assert list(root.sta) == ["a", "c"] and list(root.dyn) == ["f", "b"]
    assert root.seq == [root.s[k] for k in ["a", "c", "f", "b"]]
    assert root.CabTab == {0: "a", 1: "c", 2: "f", 3: "b"} and root.dynstart == 2
    assert root.s["f"].path == "f" and root.s["f"].hasRef is True
    assert root.s["b"].v == "${f} * 2" and root.base["b"] == "$f * 2"
    root.show_order()
    assert capsys.readouterr().out == "a\nc\nf\nb\n"
    vols = root.get_vols()
    assert list(vols) == ["f"] and list(vols["f"]) == [0, 0.5, 1]
    assert root.get_opts() == {}


def test_before_any_plan(root, capsys):
    root.set("f", ex.vlin(0, 1, 2))
    root.show_order()
    assert capsys.readouterr().out == ""
    assert root.get_vols() == {} and root.get_opts() == {}


def test_empty_plan(root):
    root.sort()
    assert root.s == {} and root.sta == {} and root.dyn == {} and root.seq == []
    assert root.CabTab == {} and root.CHANNEL_NAMES == [] and root.CHANNEL_NAMES_SHOT == []
    assert root.lcm == 0 and root.alcm == 0 and root.dynstart == 0


def test_nested_sweep_and_list(root):
    root.set("l", [3, "$x"])
    root.set("x", 1)
    root.set("d", {"p": 1, "q": {"f": ex.vlin(0, 1, 2)}})
    root.set("e", 5)
    root.sort()
    # Kahn order: x first, l freed by it goes to the end
    assert list(root.sta) == ["x", "e", "l"] and list(root.dyn) == ["d"]
    # the list's elements, then the list node; the dictionary subtree in post-order
    l_node, d_node = root.s["l"], root.s["d"]
    assert root.seq[2:5] == [l_node.v[0], l_node.v[1], l_node]
    assert root.dynstart == 5
    assert root.seq[5:] == [d_node.v["p"], d_node.v["q"].v["f"], d_node.v["q"], d_node]
    assert root.CabTab == {0: "x", 1: "e", 4: "l", 8: "d"}
    assert l_node.v[1].v == "${x}" and root.s["x"].path == "x"
    assert root.get_vols().keys() == {"d_q_f"}


def test_dependent_key_follows_sweep(root):
    root.set("f", ex.vlin(0, 1, 2))
    root.set("g", "$f + 1")
    root.set("h", 1)
    root.sort()
    assert not getattr(root.s["g"], "iVolFlag", False)
    assert list(root.dyn) == ["f", "g"] and list(root.sta) == ["h"]


def test_opts_listed(root):
    o = ex.opt(0) if _opt_takes_arg() else ex.opt()
    root.set("o", o)
    root.sort()
    assert root.get_opts() == {"o": o}


def _opt_takes_arg():
    try:
        ex.opt(0)
        return True
    except TypeError:
        return False


def test_order_pairs(root):
    root.order(["a", "b", "c"], ("d",), [], ["e", "f"])
    root.order()
    assert root.exos == [["a", "b"], ["b", "c"], ["e", "f"]]


def test_explicit_pair_changes_plan(root):
    for k in ["y", "x", "z"]:
        root.set(k, 1)
    root.order(["x", "y"], ["nope", "z"])
    root.sort()
    assert list(root.s) == ["x", "z", "y"]


def test_sort_twice_equal_results_new_nodes(root):
    root.set("a", 1)
    root.set("f", ex.vlin(0, 1, 2))
    root.TRACE["t"] = "$a"
    root.sort()
    first = (list(root.s), root.CabTab, root.dynstart, root.CHANNEL_NAMES)
    seq = root.seq
    root.sort()
    assert (list(root.s), root.CabTab, root.dynstart, root.CHANNEL_NAMES) == first
    assert all(a is not b for a, b in zip(seq, root.seq))


def test_cycle_fails(root):
    root.set("a", "$b")
    root.set("b", "$a")
    with pytest.raises(Exception) as info:
        root.sort()
    assert "loop" in str(info.value)


# ---------------------------------------------------------------- channels

def contents(shot):
    return {k: (rk.rec_idx, rk.content) for k, rk in shot.items()}


def test_channels_worked_example(root):
    root.set("amp", {"gain": 2})
    root.set("!freq", ex.vlin(0, 1, 2))
    root.TRACE.update({"*raw": "&scope/trace", "spec": "abs($raw) * $amp/gain"})
    root.POINT.update({"peak": "max($spec)", "*norm": "$peak / ${!freq}"})
    root.sort()
    assert contents(root.TRACE_SHOT) == {
        "raw": (-1, 'q_method("scope/trace")'),
        "spec": (0, 'abs(self.Temp["CHANNEL-raw" ] ) * gkstr(self.Temp ,"amp/gain")'),
    }
    assert contents(root.POINT_SHOT) == {
        "peak": (1, 'max(self.Temp["CHANNEL-spec" ] )'),
        "norm": (-1, 'self.Temp["CHANNEL-peak" ]  / gkstr(self.Temp ,"!freq")'),
    }
    assert root.rec_key_TRACE == ["spec"] and root.rec_key_POINT == ["peak"]
    assert root.CHANNEL_NAMES == ["spec", "peak"]
    assert root.CHANNEL_NAMES_SHOT == ["raw", "spec", "peak", "norm"]
    assert root.lcm == 2 and root.alcm == 4
    assert root.s["amp"].v["gain"].hasRef is True and root.s["amp"].v["gain"].path == "amp/gain"
    assert root.s["!freq"].path == "!freq"
    assert str(root.TRACE_SHOT["spec"]) == root.TRACE_SHOT["spec"].content
    assert list(root.TRACE) == ["*raw", "spec"]


def test_channels_without_references(root):
    root.TRACE.update({"t1": "1", "*t2": "2"})
    root.POINT.update({"p1": "3"})
    root.sort()
    assert root.CHANNEL_NAMES == ["t1", "p1"] and root.CHANNEL_NAMES_SHOT == ["t1", "t2", "p1"]
    assert root.lcm == 2 and root.alcm == 3
    assert contents(root.POINT_SHOT) == {"p1": (1, "3")}


def test_decide_run_keys_indices_and_default(root):
    rec, ret = root.decide_run_keys({"t1": "1", "*t2": "2", "t3": "3"})
    assert rec == ["t1", "t3"]
    assert contents(ret) == {"t1": (0, "1"), "t2": (-1, "2"), "t3": (1, "3")}
    rec, ret = root.decide_run_keys({"a": "x", "b": "y"}, 2)
    assert contents(ret) == {"a": (2, "x"), "b": (3, "y")}
    rec, ret = root.decide_run_keys(L={"*": "0"})
    assert contents(ret) == {"": (-1, "0")} and rec == []


def test_reference_forms(root):
    root.set("a", 1)
    root.set("c", 2)
    root.sort()
    rec, ret = root.decide_run_keys({"x": "$a + $a + ${a}", "c": "0", "y": "$c",
                                     "m": "&{dev/volt} + &dev/v"})
    assert ret["x"].content == ('gkstr(self.Temp ,"a") + gkstr(self.Temp ,"a") + '
                                'gkstr(self.Temp ,"a")')
    assert ret["y"].content == 'gkstr(self.Temp ,"c")'   # the setting wins over the channel
    assert ret["m"].content == 'q_method("dev/volt") + q_method("dev/v")'
    root.defs.update({"dev": "real"})
    rec, ret = root.decide_run_keys({"m": "&{dev/volt}"})
    assert ret["m"].content == 'q_method("real/volt")'


def test_point_may_use_computed_trace(root):
    root.TRACE.update({"*hidden": "1"})
    root.POINT.update({"p": "$hidden * 2"})
    root.sort()
    assert root.POINT_SHOT["p"].content == 'self.Temp["CHANNEL-hidden" ]  * 2'


@pytest.mark.parametrize("trace, point, key, ref", [
    ({"t": "$p"}, {"p": "1"}, "t", "$p"),
    ({"t": "$t"}, {}, "t", "$t"),
    ({"t": "${later}", "later": "1"}, {}, "t", "${later}"),
    ({"spec": "abs($raw) * $gain2", "raw": "1"}, {}, "spec", "$raw"),
])
def test_unresolved_channel_reference(root, trace, point, key, ref):
    root.TRACE.update(trace)
    root.POINT.update(point)
    with pytest.raises(Exception) as info:
        root.sort()
    assert str(info.value) == 'CHANNELS  at key "%s" , cant find reference "%s"' % (key, ref)


@pytest.mark.parametrize("table", [{"*a": "1", "a": "2"}, {"a": "1", "*a": "2"}])
def test_channel_marked_and_unmarked_refused(root, table):
    root.POINT.update(table)
    with pytest.raises(Exception) as info:
        root.sort()
    assert '"a"' in str(info.value) and str(info.value).startswith("CHANNELS")


def test_channel_dollar_reference_needs_plan(root):
    with pytest.raises(AttributeError):
        root.decide_run_keys({"x": "$a"})
    assert root.decide_run_keys({"x": "&a"})[1]["x"].content == 'q_method("a")'
