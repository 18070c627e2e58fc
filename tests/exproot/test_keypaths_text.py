"""Key-path text: splitting, joining, relative resolution and the small helpers."""
import pytest

import Vesk.Base.exproot as ex


@pytest.mark.parametrize(
    "fn, arg, expected",
    [
        ("spk", "", []),
        ("spk", "/", []),
        ("spk", "/a//b/", ["a", "b"]),
        ("spk", "a", ["a"]),
        ("spk", " a ", [" a "]),
        ("spk", "a/./../#1", ["a", ".", "..", "#1"]),
        ("spk", "é/ü", ["é", "ü"]),
        ("spdash", "-", []),
        ("spdash", "a--b-", ["a", "b"]),
        ("spdash", "DAC2-ch3", ["DAC2", "ch3"]),
        ("jnk", [], ""),
        ("jnk", ["a"], "a"),
        ("jnk", ["a", "", "b"], "a//b"),
        ("jnk", ["a", ""], "a/"),
        ("jnk", ["", ""], "/"),
        ("jnk", ("x", "y"), "x/y"),
        ("spdash1", "a-b-c", ["a", "b-c"]),
        ("spdash1", "--a", ["a"]),
        ("spdash1", "-a-b", ["a", "b"]),
        ("spdash1", "a", ["a"]),
        ("spdash1", "a-", ["a", ""]),
        ("spdash1", "a--b", ["a", "-b"]),
        ("spdash1", "", [""]),
        ("spdash1", "-", [""]),
    ],
)
def test_split_and_join(fn, arg, expected):
    assert getattr(ex, fn)(arg) == expected


def test_join_after_split_drops_outer_and_empty_separators():
    assert ex.jnk(ex.spk("/a//b/")) == "a/b"


@pytest.mark.parametrize(
    "cur, ref, expected",
    [
        ("a/b/c", "x", ["a", "b", "x"]),
        ("a/b/c", "../x", ["a", "x"]),
        ("a/b/c", "./x", ["a", "b", "x"]),
        ("a/b/c", "../../../x", ["x"]),
        ("a/b/c", "/x", ["a", "b", "x"]),
        ("a/b/c", "x/..", ["a", "b"]),
        ("a/b/c", "", ["a", "b"]),
        ("a/b", "..", []),
        ("", "x", ["x"]),
        ("a/#2/b", "c", ["a", "#2", "c"]),
    ],
)
def test_relative_resolution(cur, ref, expected):
    assert ex.resolve_local_key_str(cur, ref) == expected


def test_resolution_leaves_the_current_list_alone():
    cur = ["a", "b", "c"]
    assert ex.resolve_local_key_list(cur, ["..", "..", "y"]) == ["y"]
    assert ex.resolve_local_key_list(cur_list=cur, key_list=["z"]) == ["a", "b", "z"]
    assert cur == ["a", "b", "c"]


@pytest.mark.parametrize(
    "fn, arg, expected",
    [
        ("slash", "", ""),
        ("slash", "a", "a/"),
        ("slash", "a/", "a/"),
        ("slash", "a//", "a//"),
        ("dot", "", ""),
        ("dot", "x", "x."),
        ("dot", "x.", "x."),
        ("noslash", "//a/b//", "a/b"),
        ("noslash", "///", ""),
        ("noslash_front", "/a/", "a/"),
        ("noslash_back", "/a/", "/a"),
        ("nodot", "ab..", "ab"),
        ("nodot", "a.b", "a.b"),
        ("nodot", "...", ""),
        ("clix", "", ""),
        ("clix", "a", "!a"),
        ("clix", "!a", "!a"),
        ("clix", "!!a", "!!a"),
        ("no_clix", "!!a", "a"),
        ("no_clix", "", ""),
        ("no_clix", "a!", "a!"),
    ],
)
def test_text_helpers(fn, arg, expected):
    assert getattr(ex, fn)(arg) == expected


def test_slash_extends_a_path_without_a_leading_separator_at_the_root():
    assert ex.slash("") + "x" == "x"
    assert ex.slash("a/b") + "x" == "a/b/x"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: ex.spk(5), AttributeError),
        (lambda: ex.spdash(None), AttributeError),
        (lambda: ex.jnk(["a", 3]), TypeError),
        (lambda: ex.jnk(5), TypeError),
        (lambda: ex.resolve_local_key_list(5, ["x"]), AttributeError),
        (lambda: ex.slash(5), TypeError),
        (lambda: ex.spk(), TypeError),
    ],
)
def test_wrong_kinds_fail_with_the_interpreters_errors(call, error):
    with pytest.raises(error):
        call()


def test_jnk_refuses_a_non_text_component_with_the_concatenation_error():
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "int"\) to str'):
        ex.jnk(["a", 3])
