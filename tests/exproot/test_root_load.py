"""Settings documents (load, dict_to_root_rec) and settings directories
(load_dir)."""
import json
import os
import sys

import pytest

import Vesk.Base.exproot as ex


def test_worked_example(root):
    doc = {
        "BEF": ["src-reset"],
        "ORDER": [["f", "!out", "t"]],
        "STAGING": {"f": 5, "!out": "$f * 2", "amp": 0.1, "t": [1, "$g"]},
        "NAME": "src",
        "MAP": {"amp": "gen-amp"},
    }
    root.load(doc)
    assert dict(root.defs) == {"amp": "gen-amp"}
    assert list(root.base.items()) == [
        ("src-f", 5), ("!src-out", "${src-f} * 2"), ("gen-amp", 0.1), ("src-t", [1, "$g"])]
    assert root.exos == [["src-f", "!src-out"], ["!src-out", "src-t"]]
    assert root.BEF == ["src-reset"]
    # the document's own list is what base holds
    assert root.base["src-t"] is doc["STAGING"]["t"]


@pytest.mark.parametrize("connect, applied", [
    (0, False), (False, False), (0.0, False), (None, True), ("false", True), (True, True)])
def test_connect_switch(root, connect, applied):
    root.load({"CONNECT": connect, "MAP": {"a": "b"}, "RUN": {"DELAY": 3},
               "STAGING": {"x": 1}})
    assert (root.base == {"x": 1}) is applied
    assert (root.DELAY == 3) is applied and (dict(root.defs) == {"a": "b"}) is applied


def test_restaging_keeps_position(root):
    root.load({"STAGING": {"a": 1, "b": 2}})
    root.load({"STAGING": {"a": 3}})
    assert list(root.base.items()) == [("a", 3), ("b", 2)]


def test_nested_reference_rewritten_in_users_dict(root):
    nested = {"x": "$a + 1", "y": "$other"}
    root.load({"STAGING": {"a": 1, "n": nested}}, "p")
    assert root.base["p-n"] is nested
    assert nested == {"x": "${p-a} + 1", "y": "$other"}


def test_unknown_top_level_values_are_kept(root):
    root.keep(vlin=ex.vlin)
    root.load({"STAGING_IMMEDIATE": {"t": "(1, 2)", "v": "vlin(0, 1, 2)", "c": "1+2j",
                                     "l": ["(3, 4)"], "n": "2m"}})
    assert root.base["t"] == (1, 2) and type(root.base["v"]) is ex.vol
    assert root.base["c"] == 1 + 2j and root.base["l"] == [(3, 4)]
    assert root.base["n"] == pytest.approx(0.002)


def test_immediate_reference_reads_vb(root):
    with pytest.raises(Exception) as info:
        root.load({"STAGING_IMMEDIATE": {"a": "$b"}})
    assert str(info.value).startswith('eval_str - "self.vb["b"]"\n')
    root.vb["b"] = 4
    root.load({"STAGING_IMMEDIATE": {"a": "$b * 2"}})
    assert root.base["a"] == 8


def test_alias_key_not_prefixed_and_reference_to_alias(root):
    root.load({"MAP": {"amp": "gen-amp"}, "NAME": "src",
               "STAGING": {"amp": 1, "k": "$amp + ${amp}"}})
    assert root.base == {"gen-amp": 1, "src-k": "${gen-amp} + ${gen-amp}"}


def test_order_section(root):
    root.load({"ORDER": [["a", "b", "c"], ["d"], [], "xy"]}, "p-")
    assert root.exos == [["p-a", "p-b"], ["p-b", "p-c"], ["p-x", "p-y"]]


def test_run_bef_aff_ahead(root):
    ahead = root.AHEAD
    root.load({"RUN": {"DELAY": 2, "ACTIONS": ["k"]}, "BEF": ["a"], "AFF": ["b"], "AHEAD": ["c"]})
    root.load({"BEF": ["a2"], "AHEAD": ["d"]})
    assert root.DELAY == 2 and root.ACTIONS == ["k"] and root.CHUNK_SIZE == 50
    assert root.BEF == ["a", "a2"] and root.AFF == ["b"] and root.AHEAD == ["c", "d"]
    assert root.AHEAD is ahead


def test_import_sections(root, tmp_path, monkeypatch):
    from Vesk.Utils import common
    reloaded = []
    monkeypatch.setattr(common, "rl", lambda m: reloaded.append(m.__name__))
    root.load({"IMPORT": {"json": "js", "os.path": ""}, "IMPORT_ONCE": {"math": "m"}})
    root.load({"IMPORT": {"json": "js"}, "IMPORT_ONCE": {"math": "m"}})
    import json as json_mod, math
    assert root.globals["js"] is json_mod and root.globals["m"] is math
    assert root.globals["join"] is os.path.join
    assert reloaded == ["json", "posixpath", "json"]


@pytest.mark.parametrize("doc, prx, err, text", [
    ({"STAGING": {"a": 1}}, None, TypeError,
     "Argument 'prx' has incorrect type (expected str, got NoneType)"),
    ({"STAGING": {"a!": 1}}, "", AssertionError, 'key "a!" climax should only be at start'),
    ({"STAGING": {"!a!": 1}}, "", AssertionError, 'key "!a!" could only have one climax'),
    ({"STAGING": {"x/y": 1}}, "", Exception, 'Root-set key : "x/y"\n'),
    ({"NAME": 3}, "", TypeError, None),
    ({"BEF": "a"}, "", TypeError, None),
    ({"ORDER": [5]}, "", TypeError, None),
    ({"ORDER": [{"a": 1, "b": 2}]}, "", KeyError, None),
    ({"STAGING": {"": 1}}, "", IndexError, None),
])
def test_load_failures(root, doc, prx, err, text):
    if err is AssertionError and sys.flags.optimize:
        pytest.skip("assertions are disabled under -O")
    with pytest.raises(err) as info:
        root.load(doc, prx)
    if text is not None:
        assert str(info.value).startswith(text)
    if prx is None:
        assert root.base == {}


def test_predo_sends_gets(new_root, instrument):
    instrument.values.update({"a": 1, "b": 2})
    r = new_root(instrument.addr, 2000)
    r.load({"PREDO": ["a", "b"]})
    assert [q.d for q in instrument.requests] == [["a"], ["b"]]


# ---------------------------------------------------------------- directories

def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content if isinstance(content, str) else json.dumps(content))


def test_directory_walk_example(root, tmp_path):
    exp = tmp_path / "exp"
    write(exp / ".git" / "x.json", "not json")
    write(exp / "00-lib.py", "def twice(x):\n    return 2 * helper(x)\nhelper = lambda x: x\n")
    write(exp / "10-main.json", {"STAGING_IMMEDIATE": {"k": "twice(2)"}})
    write(exp / "20-rack-b" / "30-inner-c" / "x.json", {"STAGING": {"k": 1}})
    write(exp / "20-rack-b" / "dev.json", {"NAME": "g1", "STAGING": {"k": 2}})
    write(exp / "notes.txt", "ignored")
    write(exp / "copy", "marker = 'py-suffixed'\n")
    root.load_dir(str(exp))
    assert list(root.base.items()) == [("k", 4), ("c-k", 1), ("b-g1-k", 2)]
    assert root.globals["marker"] == "py-suffixed"


def test_sorted_by_character_code(root, tmp_path):
    write(tmp_path / "a.json", {"STAGING": {"a": 1}})
    write(tmp_path / "B.json", {"STAGING": {"b": 1}})
    write(tmp_path / "2-x" / "d.json", {"STAGING": {"two": 1}})
    write(tmp_path / "10-x" / "d.json", {"STAGING": {"ten": 1}})
    root.load_dir(str(tmp_path))
    assert list(root.base) == ["x-ten", "x-two", "b", "a"]


def test_macros_and_selection(root, tmp_path):
    write(tmp_path / "a.json", {"MACRO": {"mode": "fast"},
                                "STAGING::$mode": {"fast": {"s": 1}, "slow": {"s": 2}}})
    write(tmp_path / "b.json", {"MACRO": {"mode": "slow", "other": "o"},
                                "STAGING": {"t::$mode": {"fast": 10, "slow": 20}}})
    root.load_dir(str(tmp_path))
    assert root.base == {"s": 1, "t": 10}
    assert root.MACROS == {"mode": "fast", "other": "o"}


def test_macro_set_before_walk_wins(root, tmp_path):
    write(tmp_path / "a.json", {"MACRO": {"mode": "fast"},
                                "STAGING": {"t::$mode": {"fast": 10, "slow": 20}}})
    root.am(mode="slow")
    root.load_dir(str(tmp_path))
    assert root.base == {"t": 20}


def test_python_names_visible_after_copy(root, tmp_path):
    write(tmp_path / "00-a.json", {"STAGING_IMMEDIATE": {"x": "f()"}})
    write(tmp_path / "00-defs.py", "def f():\n    return 1\n")
    with pytest.raises(Exception) as info:
        root.load_dir(str(tmp_path))
    assert str(info.value).startswith(" -root- reading file '00-a.json'\neval_str - \"f()\"\n")
    assert "f" not in root.globals


def test_nested_failure_texts(root, tmp_path):
    write(tmp_path / "20-rack-b" / "30-inner-c" / "x.json", "{broken")
    with pytest.raises(Exception) as info:
        root.load_dir(str(tmp_path))
    text = str(info.value)
    assert text.startswith(" -root- reading directory '20-rack-b'\n"
                           " -root- reading directory '30-inner-c'\n"
                           " -root- reading file 'x.json'\n")
    py = tmp_path / "other" / "bad.py"
    write(py, "1 / 0\n")
    with pytest.raises(Exception) as info:
        root.load_dir(str(tmp_path / "other"))
    assert str(info.value) == " -root- reading file '%s'\ndivision by zero" % py
    assert isinstance(info.value.__cause__, ZeroDivisionError)


def test_failed_python_file_binds_nothing(root, tmp_path):
    write(tmp_path / "a.py", "early = 1\nglobals()['direct'] = 2\nraise ValueError('x')\n")
    with pytest.raises(Exception):
        root.load_dir(str(tmp_path))
    assert "early" not in root.globals and root.globals["direct"] == 2


def test_path_that_is_a_file(root, tmp_path):
    write(tmp_path / "f.json", {})
    with pytest.raises(NotADirectoryError):
        root.load_dir(str(tmp_path / "f.json"))


def test_link_cycle_refused(root, tmp_path):
    write(tmp_path / "top" / "sub" / "a.json", {"STAGING": {"a": 1}})
    os.symlink(tmp_path / "top", tmp_path / "top" / "sub" / "loop")
    with pytest.raises(Exception) as info:
        root.load_dir(str(tmp_path / "top"))
    text = str(info.value)
    assert text.startswith(" -root- reading directory 'sub'\n -root- reading directory 'loop'\n")
    assert str(tmp_path / "top") in text


def test_link_to_sibling_is_walked(root, tmp_path):
    write(tmp_path / "top" / "x" / "a.json", {"STAGING": {"a": 1}})
    os.symlink(tmp_path / "top" / "x", tmp_path / "top" / "y")
    root.load_dir(str(tmp_path / "top"))
    assert root.base == {"x-a": 1, "y-a": 1}
