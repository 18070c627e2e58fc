"""Reference syntax: module patterns, listing and stripping references,
climax-mark helpers and the key-path predicates."""
import sys

import pytest
import regex

import Vesk.Base.exproot as ex

asserts_on = pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions disabled")

REF_CHARS = "/!-_~#0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def test_module_constants():
    assert ex.words == [".."] + list(REF_CHARS)
    assert len(ex.words) == 69
    pattern_type = type(regex.compile("x"))
    for name in ("ref1", "ref2", "ref3", "ref4", "ref5", "brrrt"):
        assert isinstance(getattr(ex, name), pattern_type), name
    assert ex.ref1.pattern == r"\$\L<words>+"
    assert ex.ref2.pattern == r"\$\{\L<words>+\}"
    assert ex.ref4.pattern == r"\&\L<words>+"
    assert ex.ref5.pattern == r"\&\{\L<words>+\}"
    assert ex.ref3.pattern == "^[-_0-9a-zA-Z]+|^![-_0-9a-zA-Z]+"
    assert ex.nums == r"[0-9]+\.[0-9]+[pnumkKMGT]|[0-9]+[pnumkKMGT]"
    assert list(ex.nreps) == list("pnumkKMGT")
    assert ex.nreps["m"] == "(({}) / 1000) "
    assert ex.nreps["T"] == "(({}) * 1000_000_000_000) "
    assert [m for m in ("brt", "Brrrt", "xbrrtx", "ahead", "a") if ex.brrrt.findall(m)] == [
        "brt", "Brrrt", "xbrrtx"]


def test_constants_bound_in_order():
    names = list(vars(ex))
    order = ["vstp", "nums", "words", "ref1", "ref2", "ref3", "ref4", "ref5", "brrrt", "nreps", "do_nums"]
    present = [n for n in order if n in names]
    assert present[1:-1] == order[1:-1]
    assert [names.index(n) for n in present] == sorted(names.index(n) for n in present)


@pytest.mark.parametrize("text, refs", [
    ("$a.b", ["$a"]),
    ("$a..b", ["$a..b"]),
    ("$a...b", ["$a.."]),
    ("${a.b}", []),
    ("${}", []),
    ("$ a", []),
    ("$$a", ["$a"]),
    ("${a} + $b + ${c} + $d", ["$b", "$d", "${a}", "${c}"]),
    ("$x-1/#0~y", ["$x-1/#0~y"]),
    ("$a!b", ["$a!b"]),
    ("${!amp-bias}", ["${!amp-bias}"]),
    ("$g * $g", ["$g", "$g"]),
    ("'$q' + $é", ["$q"]),
    ("&x + &{y} + $z", ["$z"]),
])
def test_get_refs(text, refs):
    assert ex.get_refs(text) == refs


def test_get_refs_mach_and_errors():
    assert ex.get_refs_mach("&x + &{y} + $z") == ["&x", "&{y}"]
    assert ex.get_refs_mach("&{b} &a..c") == ["&a..c", "&{b}"]
    out = ex.get_refs("$a")
    assert out is not ex.get_refs("$a")
    for bad in (5, None, ["$a"]):
        with pytest.raises(TypeError):
            ex.get_refs(bad)
        with pytest.raises(TypeError):
            ex.get_refs_mach(bad)


@pytest.mark.parametrize("text, path", [
    ("${a/b}", "a/b"), ("&{a/b}", "a/b"), ("$a", "a"), ("&a", "a"),
    ("${a/#0}", "a/#0"), ("&dev-x", "dev-x"), ("${!amp-bias}", "!amp-bias"),
])
def test_ref_str(text, path):
    assert ex.ref_str(text) == path


def test_ref_str_empty():
    with pytest.raises(IndexError):
        ex.ref_str("")


@pytest.mark.parametrize("prx, s, out", [
    ("amp-", "!bias", "!amp-bias"),
    ("amp-", "gain/x", "amp-gain/x"),
    ("", "!x", "!x"),
    ("p-", "x!", "p-x!"),
    ("p-", "!", "!p-"),
])
def test_shift_climax(prx, s, out):
    assert ex.shift_climax(prx, s) == out
    assert ex.shift_climax(prx=prx, s=s) == out


def test_shift_climax_empty():
    with pytest.raises(IndexError):
        ex.shift_climax("p-", "")


@asserts_on
@pytest.mark.parametrize("key, message", [
    ("a!b", 'key "a!b" climax should only be at start'),
    ("!a!b", 'key "!a!b" could only have one climax'),
    ("a!!", 'key "a!!" could only have one climax'),
])
def test_climax_check_refuses(key, message):
    with pytest.raises(AssertionError) as err:
        ex.climax_check(key)
    assert str(err.value) == message


@pytest.mark.parametrize("key", ["!a", "", "a/b", "!amp-bias/x"])
def test_climax_check_accepts(key):
    assert ex.climax_check(key) is None


@pytest.mark.parametrize("fn, cur, ref, out", [
    ("is_outer_ref_str", "a/b", "a/c/d", True),
    ("is_outer_ref_str", "a/b", "a/b/c", False),
    ("is_outer_ref_str", "a/b", "a/b", False),
    ("is_outer_ref_str", "a/b", "a", True),          # an ancestor lies outside
    ("is_brother_ref_str", "a/b", "a/c", True),
    ("is_brother_ref_str", "a/b", "x/b", False),
    ("is_brother_ref_str", "b", "q/r", True),
    ("is_brother_ref_str", "a/b/c", "a", False),     # above the parent
    ("is_self_ref_str", "a/b", "a/b", True),
    ("is_self_ref_str", "a/b", "a", True),
    ("is_self_ref_str", "a/b", "", True),
    ("is_self_ref_str", "a/b", "a/b/c", True),
    ("is_self_ref_str", "a/b", "a/c", False),
    ("is_self_ref_str", "a/b", "c", False),
    ("brother_ref_str", "x/y/z", "x/y/w/v", "x/y/w"),
    ("brother_ref_str", "x/y/z", "p/q/r", "x/y/r"),
    ("brother_ref_str", "x/y/z", "x", None),         # no sibling on the way
])
def test_path_predicates(fn, cur, ref, out):
    assert getattr(ex, fn)(cur, ref) == out


def test_is_outer_ref_list():
    assert ex.is_outer_ref_list(["a", "b"], ["a", "c", "d"]) is True
    assert ex.is_outer_ref_list(["a", "b"], ["a", "b", "c"]) is False
    assert ex.is_outer_ref_list([], ["x"]) is False


@pytest.mark.parametrize("cur, refs, br, pr", [
    ("meas", ["freq", "amp/gain"], ["freq", "amp"], []),
    ("meas/span", ["freq"], [], ["freq"]),
    ("meas/lvl", ["amp/gain"], [], ["amp/gain"]),
    ("a/b", ["a/b/c", "a/b"], [], []),
    ("a/b", ["a/c/d", "a/c", "x/c"], ["a/c", "a/c"], ["x/c"]),
    ("pts/#1", ["pts/#0"], ["pts/#0"], []),
])
def test_handle_refs(cur, refs, br, pr):
    assert ex.handle_refs(cur, refs) == (br, pr)
