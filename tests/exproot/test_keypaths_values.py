"""Sweep values, optimisation placeholders, run keys and SI-suffix numbers."""
import itertools
import pickle
import random
import subprocess
import sys

import numpy as np
import pytest
import regex

import Vesk.Base.exproot as ex
import Vesk.Utils.common as cm

asserts_on = pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions disabled")


def test_type_tags():
    assert (ex.vol.__maj_type__, ex.vol.__mnr_type__) == ("VLX", "vol")
    assert (ex.opt.__maj_type__, ex.opt.__mnr_type__) == ("VLX", "opt")
    assert cm.isit(ex.vol([1]), "VLX") and cm.m_isit(ex.opt(0), "opt")
    assert not hasattr(ex.RK, "__maj_type__")


@pytest.mark.parametrize(
    "made, values",
    [
        (lambda: ex.vlin(0, 1, 5), [0.0, 0.25, 0.5, 0.75, 1.0]),
        (lambda: ex.vspn(10, 2, 3), [9.0, 10.0, 11.0]),
        (lambda: ex.vspn(0, 3, 4), [-1.5, -0.5, 0.5, 1.5]),
        (lambda: ex.vspn(1, 1, 2), [0.5, 1.5]),
        (lambda: ex.vstp(10, 2, 0.5), [9.0, 9.5, 10.0, 10.5]),
        (lambda: ex.vlin(a=1, b=3, c=3), [1.0, 2.0, 3.0]),
    ],
)
def test_sweep_constructors(made, values):
    v = made()
    assert type(v) is ex.vol
    assert isinstance(v.arg, np.ndarray)
    np.testing.assert_allclose(v.arg, values)
    assert v.ret() is v.arg


def test_constructor_errors_are_numpys():
    with pytest.raises(TypeError):
        ex.vlin(0, 1, 2.5)
    with pytest.raises(ZeroDivisionError):
        ex.vstp(0, 1, 0)


@pytest.mark.parametrize("arg", [[1, 2], "ab", range(3), np.arange(2), print, {"a": 1}])
def test_vol_keeps_its_definition(arg):
    v = ex.vol(arg)
    assert v.arg is arg and v.ret() is arg
    assert ex.vol(arg_=arg).arg is arg


@pytest.mark.parametrize("make, values", [
    (lambda: (x * x for x in range(4)), [0, 1, 4, 9]),
    (lambda: (x for x in []), []),
    (lambda: map(float, "12"), [1.0, 2.0]),
    (lambda: iter([3, 1]), [3, 1]),
    (lambda: iter(range(2)), [0, 1]),
    (lambda: zip([1, 2], "ab"), [(1, "a"), (2, "b")]),
    (lambda: itertools.islice(itertools.count(5), 3), [5, 6, 7]),
])
def test_vol_takes_a_one_use_iterable_into_a_list(make, values):
    # its values are read many times by a run: taken once, when it is made
    v = ex.vol(make())
    assert type(v.arg) is list and v.arg == values and v.ret() is v.arg
    assert ex.vol(arg_=make()).arg == values
    assert (v + ex.vol(make())).arg == values + values


@asserts_on
@pytest.mark.parametrize("arg", [5, None, 1.5])
def test_vol_refuses_what_is_neither_iterable_nor_callable(arg):
    with pytest.raises(AssertionError) as info:
        ex.vol(arg)
    assert info.value.args == ()


def test_vol_assertion_is_skipped_when_optimised(tmp_path):
    code = "import Vesk.Base.exproot as ex; print(ex.vol(5).arg)"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)}, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "5"


def test_vol_concatenation():
    a, b = ex.vol([1, 2]), ex.vol(range(3))
    c = a + b
    assert type(c) is ex.vol and c.arg == [1, 2, 0, 1, 2]
    assert a.arg == [1, 2] and b.arg == range(3)
    d = ex.vlin(0, 1, 2) + ex.vol(np.array([5.0]))
    assert d.arg == [0.0, 1.0, 5.0]

    class HasArg:
        arg = (7,)

    assert (a + HasArg()).arg == [1, 2, 7]


def test_vol_concatenation_failures():
    with pytest.raises(AttributeError):
        ex.vol([1]) + 5
    with pytest.raises(TypeError):
        ex.vol(print) + ex.vol([1])
    with pytest.raises(TypeError):
        [1] + ex.vol([1])
    assert not hasattr(ex.vol([1]), "__len__") and not hasattr(ex.vol, "__iter__")


def test_opt():
    o = ex.opt(3)
    assert o.idx == 3 and o.optv is None and o.ret() is o
    assert ex.opt(idx=-1).idx == -1


@pytest.mark.parametrize("idx, tp", [(True, "bool"), (3.0, "float"), (None, "NoneType"), ("1", "str"),
                                     (np.int64(1), "numpy.int64")])
def test_opt_refuses_anything_but_an_exact_int(idx, tp):
    with pytest.raises(TypeError) as info:
        ex.opt(idx)
    assert str(info.value) == f"Argument 'idx' has incorrect type (expected int, got {tp})"


def test_run_key():
    r = ex.RK()
    assert (r.rec_idx, r.content, str(r)) == (-1, "", "")
    r = ex.RK(2, "vb['a'] * 2")
    assert (r.rec_idx, str(r)) == (2, "vb['a'] * 2")
    assert ex.RK(content_="x", rec_idx_=0).rec_idx == 0
    with pytest.raises(TypeError):
        str(ex.RK(0, 5))


def test_classes_pickle_by_reference():
    v = pickle.loads(pickle.dumps(ex.vol([1, 2])))
    assert type(v) is ex.vol and v.arg == [1, 2]
    o = pickle.loads(pickle.dumps(ex.opt(4)))
    assert type(o) is ex.opt and o.idx == 4


@pytest.mark.parametrize(
    "text, expected",
    [
        ("vlin(0, 10m, 101)", "vlin(0, ((10) / 1000) , 101)"),
        ("1.5k*x + 2u", "((1.5) * 1000) *x + ((2) / 1000_000) "),
        ("1m+1m", "((1) / 1000) +((1) / 1000) "),
        ("1.5m + 5m", "((1.5) / 1000)  + ((5) / 1000) "),
        ("15m+5m", "((15) / 1000) +((5) / 1000) "),
        ("0.5T", "((0.5) * 1000_000_000_000) "),
        ("10ms", "((10) / 1000) s"),
        ("2mm", "((2) / 1000) m"),
        ("x_2n", "x_((2) / 1000_000_000) "),
        ("1e3k", "1e((3) * 1000) "),
        ("1.2.5m", "1.((2.5) / 1000) "),
        ("007p", "((007) / 1000_000_000_000) "),
        ("3K 4M 5G", "((3) * 1000)  ((4) * 1000_000)  ((5) * 1000_000_000) "),
        ("vb['/ch1m']", "vb['/ch((1) / 1000) ']"),
        ("'é' + 10k", "'é' + ((10) * 1000) "),
        ("3f + 3P", "3f + 3P"),
        ("1.5 + 10", "1.5 + 10"),
        ("3.m", "3.m"),
        ("1e3", "1e3"),
        ("", ""),
    ],
)
def test_do_nums(text, expected):
    assert ex.do_nums(text) == expected


@pytest.mark.parametrize("text, value", [("2k", 2000), ("10m", 0.01), ("1.5k*2", 3000.0), ("3u*1M", 3.0)])
def test_do_nums_text_evaluates(text, value):
    assert eval(ex.do_nums(text)) == pytest.approx(value)
    assert type(eval(ex.do_nums("2k"))) is int


def test_do_nums_follows_the_module_constants(monkeypatch):
    monkeypatch.setitem(ex.nreps, "m", "milli({}) ")
    assert ex.do_nums("5m+5m") == "milli(5) +milli(5) "
    monkeypatch.setattr(ex, "nums", "[0-9]+x")
    monkeypatch.setitem(ex.nreps, "x", "times({})")
    assert ex.do_nums("3x + 4m") == "times(3) + 4m"


def test_do_nums_refuses_a_non_text():
    with pytest.raises(TypeError):
        ex.do_nums(5)


def literal_do_nums(s):
    """The rewrite step by step: every match found by the pattern library, each
    replacing its first occurrence in the text rewritten so far."""
    for e in regex.findall(ex.nums, s):
        s = s.replace(e, ex.nreps[e[-1]].format(e[:-1]), 1)
    return s


def test_do_nums_agrees_with_the_pattern_library_on_generated_texts():
    rnd = random.Random(7)
    alphabet = "0123456789..pnumkKMGTfPxe_ '/é"
    texts = ["".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 14))) for _ in range(20000)]
    wrong = [t for t in texts if ex.do_nums(t) != literal_do_nums(t)]
    assert wrong == []
