import collections
import json
import math

import numpy as np
import sys

import pytest

import Vesk.Utils.jsonfile as jf

# assertion checks are skipped when the interpreter runs with -O
needs_asserts = pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions disabled")

T = "\t"


def test_worked_example_layout():
    tree = {"name": "x", "n": 3, "on": True, "gain": 1.5, "off": None, "pts": [1, 2.5, "a"],
            "sub": {"a": [], "b": {}}, "m": [1, [2, 3], {"c": False}]}
    expected = "\n".join([
        "{",
        T + '"name":"x",',
        T + '"n":3,',
        T + '"on":true,',
        T + '"gain":1.5,',
        T + '"off":null,',
        T + '"pts":[1,2.5,"a"],',
        T + '"sub":{',
        T * 2 + '"a":[],',
        T * 2 + '"b":{',
        T * 2 + "}",
        T + "},",
        T + '"m":[',
        T * 2 + "1,",
        T * 2 + "[2,3],",
        T * 2 + "{",
        T * 3 + '"c":false',
        T * 2 + "}",
        T + "]",
        "}",
    ])
    assert jf.dumps(tree) == expected
    assert json.loads(expected) == tree


@pytest.mark.parametrize("value,text", [
    (5, "5"),
    (-12, "-12"),
    (10 ** 30, "1" + "0" * 30),
    ("x", '"x"'),
    ("", '""'),
    (None, "null"),
    (True, "true"),
    (False, "false"),
    ([], "[]"),
    ([1, 2], "[1,2]"),
    ([None, True, "a", 0.5], '[null,true,"a",0.5]'),
    ({}, "{\n}"),
    ([[]], "[\n\t[]\n]"),
    ([{}], "[\n\t{\n\t}\n]"),
    ([[1, 2], [3]], "[\n\t[1,2],\n\t[3]\n]"),
    ([1, {"a": [2]}], '[\n\t1,\n\t{\n\t\t"a":[2]\n\t}\n]'),
    ({"a": {"b": {}}}, '{\n\t"a":{\n\t\t"b":{\n\t\t}\n\t}\n}'),
])
def test_values_and_layout(value, text):
    assert jf.dumps(value) == text


@pytest.mark.parametrize("value,text", [
    (0.5, "0.5"),
    (3.0, "3.0"),
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (1e-05, "1e-05"),
    (0.0001, "0.0001"),
    (1.5e16, "1.5e+16"),
    (1e16, "1e+16"),
    (9999999999999998.0, "9999999999999998.0"),
    (0.1 + 0.2, "0.30000000000000004"),
    (-2.5e-300, "-2.5e-300"),
    (float("nan"), "NaN"),
    (float("inf"), "Infinity"),
    (float("-inf"), "-Infinity"),
])
def test_floats_use_shortest_text_and_json_words_for_non_finite(value, text):
    assert jf.dumps(value) == text
    got = json.loads(text)  # the words for non-finite values are those json reads back
    assert got == value or (math.isnan(value) and math.isnan(got))


@pytest.mark.parametrize("level", [0, 1, 2, 5])
def test_level_indents_containers_only(level):
    assert jf.dumps({}, level) == "{\n" + T * level + "}"
    assert jf.dumps({"a": 1}, idt=level) == "{\n" + T * (level + 1) + '"a":1\n' + T * level + "}"
    assert jf.dumps([[1]], level) == "[\n" + T * (level + 1) + "[1]\n" + T * level + "]"
    assert jf.dumps(7, level) == "7" and jf.dumps("s", level) == '"s"'


@pytest.mark.parametrize("text,written", [
    ('say "hi"', r'"say \"hi\""'),
    ("back\\slash", r'"back\\slash"'),
    ("line\nbreak\ttab\rret", r'"line\nbreak\ttab\rret"'),
    ("\b\f", r'"\b\f"'),
    ("\x00\x01\x1f", r'"\u0000\u0001\u001f"'),
    ("\x7f µ Ω \u2028 😀", '"\x7f µ Ω \u2028 😀"'),
])
def test_string_escapes(text, written):
    assert jf.dumps(text) == written
    assert jf.dumps({text: text}) == "{\n\t" + written + ":" + written + "\n}"
    assert json.loads(written) == text


@needs_asserts
@pytest.mark.parametrize("value,named", [
    ((1, 2), "<class 'tuple'>"),
    ({1, 2}, "<class 'set'>"),
    (collections.OrderedDict(a=1), "<class 'collections.OrderedDict'>"),
    (np.float64(1.5), "<class 'numpy.float64'>"),
    ([1, np.float64(1.5)], "<class 'numpy.float64'>"),
    ({"a": {"b": [np.int64(1)]}}, "<class 'numpy.int64'>"),
    (np.zeros(2), "<class 'numpy.ndarray'>"),
    (object(), "<class 'object'>"),
])
def test_types_outside_the_table_are_refused(value, named):
    with pytest.raises(AssertionError) as info:
        jf.dumps(value)
    assert str(info.value) == "cant dump {} object".format(named)


class Text(str):
    pass


@needs_asserts
@pytest.mark.parametrize("key,named", [
    (1, "<class 'int'>"),
    (True, "<class 'bool'>"),
    (("a",), "<class 'tuple'>"),
    (None, "<class 'NoneType'>"),
    (Text("a"), "<class '{}.Text'>".format(__name__)),
])
def test_keys_must_be_exact_texts(key, named):
    with pytest.raises(AssertionError) as info:
        jf.dumps({"ok": [{key: 1}]})
    assert str(info.value) == "dumpDict - cant hash {} in json".format(named)


def test_table_entries_added_by_a_script_take_part(monkeypatch):
    seen = []

    def dump_tuple(target, idt):
        seen.append(idt)
        return jf.dumpList(target, idt)

    monkeypatch.setitem(jf.DFUNC, tuple, dump_tuple)
    # tuples are no exact lists: the outer list stays on one line
    assert jf.dumps({"a": [(1, 2), (3, [4])]}) == \
        '{\n\t"a":[[1,2],[\n\t\t\t3,\n\t\t\t[4]\n\t\t]]\n}'
    assert seen == [2, 2]
    assert jf.dumps([[(1,)]]) == "[\n\t[[1]]\n]"
    monkeypatch.setitem(jf.DFUNC, int, lambda target, idt: "int%d" % idt)
    assert jf.dumps([1, True]) == "[int1,true]"
    monkeypatch.setitem(jf.DBOOL, True, "yes")
    assert jf.dumps([True, False]) == "[yes,false]"


@needs_asserts
def test_replacing_the_whole_table(monkeypatch):
    monkeypatch.setattr(jf, "DFUNC", {list: jf.dumpList, str: lambda t, i: "S"})
    assert jf.dumps(["a", "b"]) == "[S,S]"
    with pytest.raises(AssertionError, match="cant dump <class 'int'> object"):
        jf.dumps([1])


def test_writer_returning_no_text_is_an_error(monkeypatch):
    monkeypatch.setitem(jf.DFUNC, int, lambda target, idt: target)
    assert jf.dumps(3) == 3  # a top-level result is handed back as the writer gives it
    with pytest.raises(TypeError):
        jf.dumps([3])


@needs_asserts
def test_writers_called_directly_apply_their_rule():
    assert jf.dumpNone(123, 0) == "null"
    assert jf.dumpBool(True, 0) == "true" and jf.dumpBool(False, 9) == "false"
    assert jf.dumpInt(True, 0) == "True"
    assert jf.dumpFloat(2.0, 0) == "2.0" and jf.dumpFloat(np.float64(float("nan")), 0) == "NaN"
    assert jf.dumpString("a\"", 0) == '"a\\""'
    assert jf.dumpList((1, 2), 0) == "[1,2]"
    assert jf.dumpList(([1],), 1) == "[\n\t\t[1]\n\t]"
    od = collections.OrderedDict([("b", 1), ("a", (2,))])
    with pytest.raises(AssertionError, match="tuple"):
        jf.dumpDict(od, 0)  # members still go through the exact-type dispatch
    assert jf.dumpDict(target=collections.OrderedDict(b=1, a=2), idt=0) == '{\n\t"b":1,\n\t"a":2\n}'
    with pytest.raises(TypeError):
        jf.dumpInt(1)


def test_self_containing_trees_raise_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        jf.dumps(loop)
    node = {}
    node["x"] = [node]
    with pytest.raises(RecursionError):
        jf.dumps(node)
    # the module still works afterwards
    assert jf.dumps([[1]]) == "[\n\t[1]\n]"


def test_nothing_is_shared_between_calls():
    tree = {"a": [1, {"b": "c"}]}
    first = jf.dumps(tree)
    jf.dumps({"z": [[]]}, 3)
    assert jf.dumps(tree) == first
    assert tree == {"a": [1, {"b": "c"}]}
