"""Rewriting of a loaded document section's references to braced global paths."""
import collections

import pytest

import Vesk.Base.exproot as ex


class Aliases:
    """Alias table answering a fixed mapping of whole paths."""

    def __init__(self, table=None):
        self.table = table or {}
        self.asked = []

    def _map_ret_none_(self, p):
        self.asked.append(p)
        return self.table.get(p)


def lockin_table():
    md = ex.MDICT()
    md.update({"lockin": "dev7"})
    return md


def section():
    return {
        "gain": 3,
        "!bias": "$gain / 2",
        "calc": {"a": "$!bias + $lockin-freq", "b": ["${gain}", "$other/x", "$../a"], "c": "$b"},
    }


def test_worked_example_section():
    droot = section()
    calc = droot["calc"]
    b = calc["b"]
    assert ex.to_global_ref_dict(droot, lockin_table(), "amp-", droot) is None
    assert droot == {
        "gain": 3,
        "!bias": "${amp-gain} / 2",
        "calc": {"a": "${!amp-bias} + ${dev7-freq}",
                 "b": ["${amp-gain}", "$other/x", "$../a"], "c": "$b"},
    }
    # rewritten in place: the containers are the same objects
    assert droot["calc"] is calc and droot["calc"]["b"] is b
    assert list(droot) == ["gain", "!bias", "calc"]


@pytest.mark.parametrize("text, prx, aliases, out", [
    ("gain * 2", "p-", {}, "gain * 2"),
    ("$gain * $gain", "p-", {}, "${p-gain} * ${p-gain}"),
    ("${gain} + $gain", "p-", {}, "${p-gain} + ${p-gain}"),
    ("$gain", "", {}, "${gain}"),
    ("$gain", "p-", {"gain": "dev1"}, "${dev1}"),
    ("$gain/x + $nope", "p-", {}, "${p-gain/x} + $nope"),
    ("&gain + $gain", "p-", {}, "&gain + ${p-gain}"),
    # every reference is rewritten where it stands
    ("$gain2 + $gain", "p-", {}, "$gain2 + ${p-gain}"),
    ("${gain2} + $gain + ${gain}", "p-", {}, "${gain2} + ${p-gain} + ${p-gain}"),
    # a leading "/" names the stored key, not a new one
    ("$/gain", "amp-", {}, "${amp-gain}"),
])
def test_to_global_ref_str(text, prx, aliases, out):
    droot = {"gain": {"x": 1}}
    assert ex.to_global_ref_str(droot, Aliases(aliases), prx, text) == out


def test_alias_asked_before_section():
    md = Aliases({"gain": "dev1"})
    assert ex.to_global_ref_str({"gain": 1}, md, "p-", "$gain + ${other}") == "${dev1} + ${other}"
    assert md.asked == ["gain", "other"]


def test_untouched_values_and_containers():
    tup = ("$gain",)
    od = collections.OrderedDict(k="$gain")
    sub = type("L", (list,), {})(["$gain"])
    D = {"gain": 1, "t": tup, "o": od, "s": sub, "n": None, "f": 1.5, "L": ["$gain", ["$gain"], {"q": "$gain"}]}
    assert ex.to_global_ref_dict(D, Aliases(), "p-", D) is None
    assert D["t"] is tup and D["o"] == {"k": "$gain"} and list(D["s"]) == ["$gain"]
    assert D["L"] == ["${p-gain}", ["${p-gain}"], {"q": "${p-gain}"}]
    L = ["$gain", 3]
    assert ex.to_global_ref_list({"gain": 1}, Aliases(), "", L) is None
    assert L == ["${gain}", 3]


def test_failure_stops_midway():
    class Boom:
        def _map_ret_none_(self, p):
            if p == "bad":
                raise KeyError("bad")
            return None

    D = {"gain": 1, "a": "$gain", "b": "$bad", "c": "$gain"}
    with pytest.raises(KeyError):
        ex.to_global_ref_dict(D, Boom(), "p-", D)
    assert D == {"gain": 1, "a": "${p-gain}", "b": "$bad", "c": "$gain"}


def test_self_containing_section_raises_recursion_error():
    D = {"x": "$x"}
    D["me"] = D
    with pytest.raises(RecursionError):
        ex.to_global_ref_dict(D, Aliases(), "", D)
