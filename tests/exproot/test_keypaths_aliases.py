"""The alias table: dash-path DICT subscripts and MDICT head translation."""
import random

import pytest

import Vesk.Base.exproot as ex


@pytest.fixture
def table():
    t = ex.MDICT()
    # merged the way a MAP section is: a plain dict update
    t.update(
        {
            "amp": "LOCKIN1",
            "bias": "DAC2-ch3",
            "gate": "@bias",
            "mag": {"x": "MAGNET-field", "y": "@amp"},
            "m": "@mag",
            "n": 5,
        }
    )
    return t


def test_classes():
    assert ex.MDICT.__bases__ == (ex.DICT,)
    assert ex.DICT.__bases__ == (dict,)
    assert isinstance(ex.MDICT(), dict)


def test_dash_write_creates_plain_levels_and_reads_back():
    d = ex.DICT()
    d["a-b-c"] = 1
    assert d == {"a": {"b": {"c": 1}}}
    assert type(dict.__getitem__(d, "a")) is dict
    assert type(d["a-b"]) is dict
    assert d["a-b-c"] == 1
    assert d["a"] == {"b": {"c": 1}}
    assert d[""] is d
    assert "a" in d and "a-b" not in d
    with pytest.raises(KeyError):
        d["x"]
    with pytest.raises(KeyError):
        d["a-x"]
    d["a--b-"] = 2
    assert d["a-b"] == 2
    d["a-q"] = 3
    assert list(d["a"]) == ["b", "q"]


@pytest.mark.parametrize("path, error", [("", IndexError), ("-", IndexError), ("a-b", TypeError)])
def test_dash_write_failures_store_nothing(path, error):
    d = ex.DICT(a="text")
    with pytest.raises(error):
        d[path] = 1
    assert d == {"a": "text"}


def test_dash_read_through_a_leaf_is_a_type_error():
    d = ex.DICT(a=5)
    with pytest.raises(TypeError):
        d["a-b"]


@pytest.mark.parametrize(
    "key, expected",
    [
        ("!amp-freq", "!LOCKIN1-freq"),
        ("gate/offset", "DAC2-ch3/offset"),
        ("mag-x/range", "MAGNET-field/range"),
        ("m-y", "LOCKIN1"),
        ("mag-x-y", "MAGNET-field-y"),
        ("amp.gain", "LOCKIN1.gain"),
        ("amp/amp", "LOCKIN1/amp"),
        ("amp#3 x", "LOCKIN1#3 x"),
        ("-amp", "LOCKIN1"),
        ("mag", None),
        ("n-1", None),
        ("other/x", None),
        ("#0/amp", None),
        ("-/x", None),
        ("!!amp", None),
        ("!", None),
        ("", None),
    ],
)
def test_translation(table, key, expected):
    assert table._map_ret_none_(key) == expected
    assert table._map_(key) == (key if expected is None else expected)


def test_untranslated_key_is_returned_itself(table):
    key = "".join(["other", "/x"])
    assert table._map_(key) is key


def test_flat_dashed_alias_name_is_never_reached(table):
    table.update({"q-r": "FLAT"})
    assert table._map_ret_none_("q-r") is None
    table["q-r"] = "NESTED"
    assert table._map_("q-r") == "NESTED"


@pytest.mark.parametrize("value", ["@", "@nothing", "", [1], None, ex.DICT(x="y")])
def test_values_that_translate_nothing(table, value):
    table.update({"v": value})
    assert table._map_ret_none_("v-x") is None
    assert table._map_ret_none_("v") is None


def test_indirection_resolves_against_the_whole_table(table):
    table.update({"sub": {"k": "@bias"}})
    assert table._map_("sub-k/z") == "DAC2-ch3/z"
    assert table._map_rec_("sub-k", table) == "DAC2-ch3"
    assert table._map_rec_("k", table["sub"]) == "DAC2-ch3"


@pytest.mark.parametrize(
    "aliases, key",
    [
        ({"a": "@a"}, "a/x"),
        ({"a": "@b", "b": "@a"}, "!a-y"),
        ({"a": "@b", "b": "@c", "c": "@b"}, "a"),
        ({"s": {"k": "@a"}, "a": "@a"}, "s-k"),
    ],
)
def test_indirection_cycles_raise_naming_the_key(aliases, key):
    t = ex.MDICT()
    t.update(aliases)
    with pytest.raises(ValueError, match="alias cycle") as info:
        t._map_(key)
    assert f'"{key}"' in str(info.value)
    with pytest.raises(ValueError):
        t._map_ret_none_(key)


def test_a_chain_passing_the_same_alias_twice_is_not_a_cycle(table):
    table.update({"g2": "@gate", "pair": {"a": "@gate", "b": "@g2"}})
    assert table._map_("pair-a") == "DAC2-ch3"
    assert table._map_("pair-b") == "DAC2-ch3"


def test_translation_changes_nothing(table):
    before = dict(table)
    for key in ["amp", "m-y", "gate/x", "zz"]:
        table._map_(key)
    assert dict(table) == before


def test_self_containing_sub_table_is_bounded():
    t = ex.MDICT()
    sub = {}
    sub["a"] = sub
    t.update({"a": sub})
    assert t._map_ret_none_("a-a-a-a") is None


def literal_map_ret_none(table, sk):
    """Head found by the module's head pattern, looked up without indirection."""
    found = ex.ref3.findall(sk)
    if not found:
        return None
    head = found[0].split("!")[-1]
    ks_, sd = head, table
    while True:
        while True:
            ks = ks_.split("-", 1)
            if len(ks) == 2 and ks[0] == "":
                ks_ = ks[1]
                continue
            break
        if ks[0] not in sd:
            return None
        v = dict.__getitem__(sd, ks[0])
        if type(v) is str:
            mtc = v if len(ks) == 1 else v + "-" + ks[1]
            return sk.replace(head, mtc, 1)
        if len(ks) == 2 and type(v) is dict:
            ks_, sd = ks[1], v
            continue
        return None


def test_heads_agree_with_the_head_pattern_on_generated_keys():
    t = ex.MDICT()
    t.update({"a": "X", "bb": {"a": "Y", "b": {"a": "Z"}}, "a-b": "FLAT", "_": "U"})
    rnd = random.Random(11)
    keys = ["".join(rnd.choice("ab-_!/.# 9é") for _ in range(rnd.randint(0, 8))) for _ in range(20000)]
    wrong = [k for k in keys if t._map_ret_none_(k) != literal_map_ret_none(t, k)]
    assert wrong == []
