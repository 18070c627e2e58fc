import collections
import copy
import json

import sys

import pytest

import Vesk.Utils.jsonfile as jf

# assertion checks are skipped when the interpreter runs with -O
needs_asserts = pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions disabled")


def lines(err):
    return str(err).split("\n")


# ------------------------------------------------------------------ mux_key

@pytest.mark.parametrize("key,expected", [
    ("a::b", ["a", "b"]),
    ("a::b::c", ["a", "b::c"]),
    ("::x", ["", "x"]),
    ("a::", ["a", ""]),
    (":::", ["", ":"]),
    ("a:b", None),
    ("plain", None),
    ("", None),
])
def test_mux_key_splits_at_first_double_colon(key, expected):
    assert jf.mux_key(key) == expected
    assert jf.mux_key(k=key) == expected


# ------------------------------------------------------------------ pre_mux_keys

def test_pre_mux_keys_maps_bases_in_order_and_skips_empty_bases():
    keys = ["b::x", "", "::y", "a", "c::d::e"]
    got = jf.pre_mux_keys(keys)
    assert got == {"b": "b::x", "a": "a", "c": "c::d::e"}
    assert list(got) == ["b", "a", "c"]
    # a dictionary gives its keys; any iterable of texts will do
    assert jf.pre_mux_keys(dict.fromkeys(keys)) == got
    assert jf.pre_mux_keys(k for k in keys) == got


@needs_asserts
@pytest.mark.parametrize("keys,message", [
    (["a", 1], "the key of dict must be <class 'str'> instead of <class 'int'>"),
    ({("a",): 1}, "the key of dict must be <class 'str'> instead of <class 'tuple'>"),
    (["fast", "fast::x"], 'there are duplicated key "fast" as "fast::x"'),
    (["x::1", "y", "x::2", 5], 'there are duplicated key "x" as "x::2"'),
    # JSON escapes can give lone surrogates; they are named like any text
    (["\ud800", "\ud800::x"], 'there are duplicated key "\ud800" as "\ud800::x"'),
])
def test_pre_mux_keys_refusals(keys, message):
    with pytest.raises(AssertionError) as info:
        jf.pre_mux_keys(keys)
    assert str(info.value) == message


@needs_asserts
def test_pre_mux_keys_refuses_text_subclass():
    class Key(str):
        pass

    with pytest.raises(AssertionError, match="instead of <class '.*Key'>"):
        jf.pre_mux_keys([Key("a")])


# ------------------------------------------------------------------ mux_act

def test_mux_act_returns_the_chosen_value_itself():
    chosen = {"f": 1}
    assert jf.mux_act("b", {"a": {}, "b": chosen}) is chosen
    assert jf.mux_act(k_="b", sd={"b": 2}, M={}) == 2


def test_mux_act_macro_is_replaced_once():
    sd = {"a": 1, "b": 2, "$n": 3}
    assert jf.mux_act("$m", sd, {"m": "b"}) == 2
    # the macro's value is used unchanged, even when it starts with "$"
    assert jf.mux_act("$m", sd, {"m": "$n", "n": "a"}) == 3


@needs_asserts
@pytest.mark.parametrize("sel,sd,M,message", [
    ("$m", {"a": 1}, None, 'the marcro mux key "$m" not found in Marcro'),
    ("$m", {"a": 1}, {"n": "a"}, 'the marcro mux key "$m" not found in Marcro'),
    ("c", {"a": 1, "b": 2}, {}, 'there is no sub key "c" in mux '),
    ("$m", {"a": 1, "3": 2}, {"m": 3}, 'there is no sub key "3" in mux '),
    ("$m", {"a": 1, "b": 2}, {"m": "$x"}, 'there is no sub key "$x" in mux '),
    # alternatives with an empty base cannot be chosen
    ("::a", {"::a": 1, "b": 2}, {}, 'there is no sub key "::a" in mux '),
    ("b::c", {"b": 1}, {}, 'there is no sub key "b::c" in mux '),
    ("fine", {"fine::slow": 5}, {},
     "dictionary could be subbed at \"fine::slow\" , but seeing <class 'int'>"),
    ("fine", {"fine::slow": collections.OrderedDict(slow=1)}, {},
     "dictionary could be subbed at \"fine::slow\" , but seeing <class 'collections.OrderedDict'>"),
    ("fast", {"fast": 1, "fast::x": {"x": 2}}, {}, 'there are duplicated key "fast" as "fast::x"'),
    ("$\udcff", {"a": 1}, None, 'the marcro mux key "$\udcff" not found in Marcro'),
    ("\udcff", {"a": 1}, {}, 'there is no sub key "\udcff" in mux '),
    ("\udcff", {"\udcff::s": 5}, {},
     "dictionary could be subbed at \"\udcff::s\" , but seeing <class 'int'>"),
])
def test_mux_act_assertions(sel, sd, M, message):
    args = (sel, sd) if M is None else (sel, sd, M)
    with pytest.raises(AssertionError) as info:
        jf.mux_act(*args)
    assert str(info.value) == message


def test_mux_act_empty_selection_is_an_index_error():
    with pytest.raises(IndexError):
        jf.mux_act("", {"a": 1})


def test_mux_act_macro_value_that_cannot_be_a_key():
    with pytest.raises(TypeError):
        jf.mux_act("$m", {"a": 1}, {"m": ["a"]})


def test_mux_act_nested_alternatives():
    assert jf.mux_act("fine", {"fast": 1, "fine::slow": {"slow": 3, "fast": 4}}) == 3
    deeper = {"x::y": {"y::z": {"z": "deep", "w": 0}}}
    assert jf.mux_act("x", deeper) == "deep"


@needs_asserts
def test_mux_act_nested_rest_is_not_split_again():
    with pytest.raises(Exception) as info:
        jf.mux_act("x", {"x::y::z": {"y::z": 1}})
    assert lines(info.value) == ['during handling mux key "y::z"',
                                 'there is no sub key "y::z" in mux ']


@needs_asserts
@pytest.mark.parametrize("M", [{}, {"m": "slow"}])
def test_mux_act_nested_choice_has_no_macro_table(M):
    sd = {"fast": 1, "fine::$m": {"slow": 3, "fast": 4}}
    with pytest.raises(Exception) as info:
        jf.mux_act("fine", sd, M)
    assert type(info.value) is Exception
    assert lines(info.value) == ['during handling mux key "$m"',
                                 'the marcro mux key "$m" not found in Marcro']
    assert type(info.value.__cause__) is AssertionError


# ------------------------------------------------------------------ mux_dict

WORKED = """{
  "rate": 1,
  "gen": {"shape::$wave": {"sine": {"f": 50}, "square": {"f": 10, "duty": 0.5}}, "amp": 2},
  "::$speed": {"fast": {"rate": 10, "points": 101}, "slow": {"rate": 2, "points": 11}},
  "filter::on": {"on": {"tau": 0.1, "order::two": {"one": 1, "two": 2}}, "off": null},
  "list": [{"a::x": {"x": 1, "y": 2}}, 3]
}"""


def test_worked_example_from_a_settings_file(tmp_path):
    path = tmp_path / "settings.json"
    path.write_text(WORKED)
    doc = jf.read(str(path))
    before = copy.deepcopy(doc)
    macros = {"wave": "square", "speed": "slow"}
    got = jf.mux_dict(doc, macros)
    assert got == {"rate": 2, "gen": {"shape": {"f": 10, "duty": 0.5}, "amp": 2}, "points": 11,
                   "filter": {"tau": 0.1, "order": 2}, "list": [{"a": 1}, 3]}
    assert list(got) == ["rate", "gen", "points", "filter", "list"]
    assert list(got["gen"]) == ["shape", "amp"]
    # the input and the macro table are left as they were
    assert doc == before and list(doc) == list(before)
    assert macros == {"wave": "square", "speed": "slow"}
    assert jf.mux_dict(D=doc, M=macros) == got


def test_containers_are_rebuilt_everything_else_is_shared():
    leaf = object()
    tup = ({"a::x": {"x": 1}},)
    sub = collections.OrderedDict([("k::v", {"v": 1})])
    text = "some text"
    doc = {"l": [leaf, tup, sub, text], "d": {"t": text}, "m::a": {"a": [leaf]}}
    got = jf.mux_dict(doc)
    assert got["l"] is not doc["l"] and got["d"] is not doc["d"]
    assert got["l"][0] is leaf and got["l"][1] is tup and got["l"][2] is sub
    assert got["d"]["t"] is text
    assert got["m"] == [leaf] and got["m"] is not doc["m::a"]["a"]
    # tuples and dictionary subclasses keep their mux keys
    assert list(got["l"][2]) == ["k::v"]


@pytest.mark.parametrize("value", [None, 3, "a::b", (1, 2), collections.OrderedDict({"a::b": {}})])
def test_non_container_is_returned_itself(value):
    assert jf.mux_dict(value) is value


def test_top_level_list_is_rebuilt():
    doc = [{"a::b": {"b": 1}}, [{"c::d": {"d": 2}}]]
    assert jf.mux_dict(doc) == [{"a": 1}, [{"c": 2}]]


@pytest.mark.parametrize("doc,expected,order", [
    ({"h": 0, "x": 1, "h::a": {"a": 5}}, {"h": 5, "x": 1}, ["h", "x"]),
    ({"h::a": {"a": 5}, "x": 1, "h": 0}, {"h": 0, "x": 1}, ["h", "x"]),
    ({"b": 0, "::a": {"a": {"c": 1, "b": 2}}}, {"b": 2, "c": 1}, ["b", "c"]),
    ({"::a": {"a": {"c": 1, "b": 2}}, "b": 0}, {"c": 1, "b": 0}, ["c", "b"]),
    ({"n::a": {"a": 7}, "s::b": {"b": "txt"}}, {"n": 7, "s": "txt"}, ["n", "s"]),
])
def test_storing_keeps_first_place_and_takes_last_value(doc, expected, order):
    got = jf.mux_dict(doc)
    assert got == expected and list(got) == order


def test_inner_mux_keys_are_resolved_before_the_choice():
    # fast::x is resolved first, overrides fast, so no duplicate base arises
    doc = {"k::fast": {"fast": 1, "fast::x": {"x": 2}}}
    assert jf.mux_dict(doc) == {"k": 2}


def test_macro_value_is_not_looked_up_again():
    doc = {"k::$m": {"$n": "kept", "a": "wrong"}}
    assert jf.mux_dict(doc, {"m": "$n", "n": "a"}) == {"k": "kept"}


def wrapped(doc, M=None):
    with pytest.raises(Exception) as info:
        jf.mux_dict(doc) if M is None else jf.mux_dict(doc, M)
    assert type(info.value) is Exception
    return info.value


@needs_asserts
@pytest.mark.parametrize("doc,M,expected", [
    ({"x": {"a::b::c": {"b": 1}}}, None,
     ['during handling key "x"', 'during handling key "a::b::c"',
      'there is no sub key "b::c" in mux ']),
    ({"::a": {"a": 5}}, None,
     ['during handling key "::a"', 'the sub mux without host mux be a dict at key "::a"']),
    ({"::a": {"a": collections.OrderedDict(b=1)}}, None,
     ['during handling key "::a"', 'the sub mux without host mux be a dict at key "::a"']),
    ({"k::$w": {"a": 1}}, None,
     ['during handling key "k::$w"', 'the marcro mux key "$w" not found in Marcro']),
    ({"k::dup": {"dup": 1, "dup::y": {"x": 2}}}, None,
     ['during handling key "k::dup"', 'during handling key "dup::y"',
      'there is no sub key "y" in mux ']),
    # an unselected alternative is resolved too, and fails the document
    ({"top": {"k::a": {"a": 1, "b": {"deep::$nope": {"x": 1}}}}}, {"other": "x"},
     ['during handling key "top"', 'during handling key "k::a"', 'during handling key "b"',
      'during handling key "deep::$nope"', 'the marcro mux key "$nope" not found in Marcro']),
    ({"k::x": 5}, None, ['during handling key "k::x"', "'int' object is not iterable"]),
    ({"\ud800": {"k::\udcff": {"a": 1}}}, None,
     ['during handling key "\ud800"', 'during handling key "k::\udcff"',
      'there is no sub key "\udcff" in mux ']),
    ({"::\ud800": {"\ud800": 1}}, None,
     ['during handling key "::\ud800"',
      'the sub mux without host mux be a dict at key "::\ud800"']),
])
def test_failures_carry_one_context_line_per_level(doc, M, expected):
    before = copy.deepcopy(doc)
    err = wrapped(doc, M)
    assert lines(err) == expected
    assert doc == before


def test_empty_selection_is_wrapped_index_error():
    err = wrapped({"ok": 1, "a::": {"a": 1}})
    assert lines(err)[0] == 'during handling key "a::"'
    assert type(err.__cause__) is IndexError
    assert lines(err)[1] == str(err.__cause__)


@needs_asserts
def test_non_text_member_name_yields_only_its_context_line():
    err = wrapped({"a": 1, 7: 2})
    assert str(err) == 'during handling key "7"\n'
    assert type(err.__cause__) is AssertionError


@needs_asserts
def test_error_chain_follows_the_levels():
    err = wrapped({"x": {"y": {"k::$w": {}}}})
    chain = []
    while err is not None:
        chain.append(type(err))
        err = err.__cause__
    assert chain == [Exception, Exception, Exception, AssertionError]


def test_self_containing_trees_raise_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        jf.mux_dict(loop)
    node = {}
    node["child"] = [node]
    with pytest.raises(RecursionError):
        jf.mux_dict({"root": node})


def test_deep_but_finite_tree_resolves():
    doc = {"leaf::a": {"a": 1}}
    for _ in range(200):
        doc = {"n": [doc]}
    got = jf.mux_dict(doc)
    for _ in range(200):
        got = got["n"][0]
    assert got == {"leaf": 1}


def test_interrupt_is_not_wrapped():
    class Macros(dict):
        def __contains__(self, name):
            raise KeyboardInterrupt

        def __getitem__(self, name):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        jf.mux_dict({"x": {"k::$m": {"a": 1}}}, Macros())


@needs_asserts
def test_the_default_macro_table_stays_empty():
    # a resolution without a table must not see macros of an earlier call
    jf.mux_dict({"k::$m": {"a": 1}}, {"m": "a"})
    with pytest.raises(Exception, match="not found in Marcro"):
        jf.mux_dict({"k::$m": {"a": 1}})
    with pytest.raises(AssertionError):
        jf.mux_act("$m", {"a": 1})


def test_resolved_tree_holds_no_mux_names(tmp_path):
    doc = json.loads(WORKED)
    got = jf.mux_dict(doc, {"wave": "sine", "speed": "fast"})

    def names(t):
        if isinstance(t, dict):
            for k, v in t.items():
                yield k
                yield from names(v)
        elif isinstance(t, list):
            for v in t:
                yield from names(v)

    assert not [k for k in names(got) if "::" in k]
    assert got["gen"]["shape"] == {"f": 50} and got["rate"] == 10 and got["points"] == 101
