"""Setting-expression evaluation: eval_str, eval_str_tmp, eval_hier."""
import numpy as np
import pytest

import Vesk.Base.exproot as ex


@pytest.mark.parametrize("text, vb, expected", [
    ("$a * $a", {"a": 3}, 9),
    ("${a} + $a", {"a": 3}, 6),
    ("$ab + $a", {"a": 1, "ab": 10}, 11),
    ("$a - $ab", {"a": 1, "ab": 10}, -9),
    ("${src/amp} * 2 + 1.5u", {"src/amp": 2}, 4 + 1.5e-6),
    ("$v / 10m", {"v": 1}, 100.0),
    ("2k + 3M + 1n", {}, 2000 + 3_000_000 + 1e-9),
    ("$ch1k * 2", {"ch1k": 4}, 8),      # the SI rewrite keeps out of key paths
    ("${!f/x2m} + 1", {"!f/x2m": 1}, 2),
    ("'12k'", {}, "((12) * 1000) "),    # ...but reaches into string literals
    ("'\ue000' * $a + '1k'", {"a": 2}, "\ue000\ue000((1) * 1000) "),
    ("  $a + 1", {"a": 1}, 2),           # leading blanks and tabs, as eval() takes them
    ("\t2k ", {}, 2000),
])
def test_eval_str_rewrites(root, text, vb, expected):
    root.vb.update(vb)
    got = root.eval_str(text)
    if isinstance(expected, str):
        assert got == expected
    else:
        assert got == pytest.approx(expected)


def test_eval_str_tmp_reads_temp(root):
    root.vb["a"] = 1
    root.Temp = {"a": 5, "!dev/k1m": 2}
    assert root.eval_str_tmp("$a * 2") == 10
    assert root.eval_str_tmp("${!dev/k1m} + 1k") == 1002


@pytest.mark.parametrize("method, text, shown, cause", [
    ("eval_str", "${src/amp} * 2 + 1.5u", 'self.vb["src/amp"] * 2 + ((1.5) / 1000_000) ', KeyError),
    ("eval_str", "1 +", "1 +", SyntaxError),
    ("eval_str", "undefined_name", "undefined_name", NameError),
    ("eval_str", "&dev/x", "&dev/x", SyntaxError),
    ("eval_str_tmp", "$a", 'self.Temp["a"]', AttributeError),
])
def test_eval_errors_wrapped(root, method, text, shown, cause):
    with pytest.raises(Exception) as info:
        getattr(root, method)(text)
    err = info.value
    assert type(err) is Exception and isinstance(err.__cause__, cause)
    assert str(err) == 'eval_str - "%s"\n%s' % (shown, err.__cause__)


def test_eval_str_non_text_not_wrapped(root):
    with pytest.raises(TypeError):
        root.eval_str(None)


def test_eval_namespace_and_builtins(root):
    assert "__builtins__" not in root.globals
    root.keep(k=3)
    assert root.eval_str("len([1, 2]) + k") == 5
    assert "__builtins__" in root.globals
    root.eval_str("(z := 7)")
    assert root.globals["z"] == 7
    root.globals["self"] = type("Other", (), {"vb": {"a": "other"}})()
    assert root.eval_str("$a") == "other"


def test_keyboard_interrupt_passes(root):
    def interrupt():
        raise KeyboardInterrupt
    root.keep(interrupt=interrupt)
    with pytest.raises(KeyboardInterrupt):
        root.eval_str("interrupt()")


def test_eval_hier_rebuilds_and_keeps_input(root):
    inner = [2, "3k"]
    w = {"a": "1+1", "b": inner, "c": True, "1+1": None, "d": {"e": "$x"}}
    root.vb["x"] = "vx"
    got = root.eval_hier(w)
    assert got == {"a": 2, "b": [2, 3000], "c": True, "1+1": None, "d": {"e": "vx"}}
    assert list(got) == list(w)
    assert got["b"] is not inner and inner == [2, "3k"] and w["a"] == "1+1"


@pytest.mark.parametrize("value", [
    (1, "2"), 1 + 2j, np.float64(2.5), np.arange(3), ex.MDICT(a="b"),
    type("L", (list,), {})(["1+1"]),
])
def test_eval_hier_keeps_unknown_values(root, value):
    # kept as they are (not replaced by None), also inside a container
    assert root.eval_hier(value) is value
    got = root.eval_hier([value, "1"])
    assert got[0] is value and got[1] == 1


@pytest.mark.parametrize("value", [None, 0, 1.5, False])
def test_eval_hier_scalars(root, value):
    assert root.eval_hier(value) is value


def test_eval_hier_sweep_value_from_text(root):
    root.keep(vlin=ex.vlin)
    got = root.eval_hier({"f": "vlin(0, 1, 3)"})
    assert type(got["f"]) is ex.vol
    assert list(got["f"].ret()) == [0, 0.5, 1]


def test_eval_hier_first_error_stops(root):
    calls = []
    root.keep(note=lambda x: calls.append(x) or x)
    with pytest.raises(Exception) as info:
        root.eval_hier(["note(1)", "nope", "note(2)"])
    assert str(info.value).startswith('eval_str - "nope"\n')
    assert calls == [1]


def test_self_referencing_tree_raises_recursion_error(root):
    w = []
    w.append(w)
    with pytest.raises(RecursionError):
        root.eval_hier(w)


def _kilo_is_1024(monkeypatch):
    monkeypatch.setitem(ex.nreps, "k", "(({}) * 1024) ")


def _new_table(monkeypatch):
    monkeypatch.setattr(ex, "nreps", dict(ex.nreps, k="(({}) * 1024) "))


def _no_si_numbers(monkeypatch):
    monkeypatch.setattr(ex, "nums", "(?!)")


@pytest.mark.parametrize("change, text, before, after", [
    (_kilo_is_1024, "2k", 2000, 2048),
    (_new_table, "2k", 2000, 2048),
    (_no_si_numbers, "x2m + 0", Exception, 7),
])
def test_eval_str_follows_the_module_tables(root, monkeypatch, change, text, before, after):
    # the same text, evaluated before and after the SI tables change, gives
    # what a fresh evaluation gives
    root.globals["x2m"] = 7
    if before is Exception:
        with pytest.raises(Exception):
            root.eval_str(text)
    else:
        assert root.eval_str(text) == before
    change(monkeypatch)
    assert root.eval_str(text) == after
    assert root.eval_str(text + " ") == after
    root.Temp = {}
    assert root.eval_str_tmp(text) == after
