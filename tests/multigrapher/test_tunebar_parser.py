import pytest

import Vesk.Utils.multigrapher.palette as pal
import Vesk.Utils.multigrapher.tunebar as tb

CN = ["freq", "S11", "S12", "S21"]
F = "freq"


def test_module_names():
    assert tb.re is pal.re and tb.de_space is pal.de_space and tb.style is pal.style
    assert tb.re_bras.pattern == r"\([^()]*\)" and tb.re_bras.flags == pal.re.compile("").flags


@pytest.mark.parametrize("text,pairs", [
    ("(freq,S21;S1.)", [(F, "S21"), (F, "S11"), (F, "S12")]),
    ("(freq,S11|S21)", [(F, "S11"), (F, "S21")]),
    ("(freq,S21;S11)", [(F, "S21"), (F, "S11")]),
    ("(freq,S1)", []),
    ("(freq,S1|S11)", [(F, "S11")]),
    ("(freq,S[12]1)", [(F, "S11"), (F, "S21")]),
    ("(freq,S21;S2.)", [(F, "S21")]),
    ("(freq,.+)", [(F, "freq"), (F, "S11"), (F, "S12"), (F, "S21")]),
    ("(freq,S21)(freq,S21)", [(F, "S21"), (F, "S21")]),
    ("(fr eq , S 21)", [(F, "S21")]),
    ("(freq,S21),x,(freq,S12)", [(F, "S21"), (F, "S12")]),
    ("((freq,S21))", [(F, "S21")]),
    ("(x,(freq,S21))", [(F, "S21")]),
    ("(freq,S21", []),
    ("(freq,S21,S11)", [(F, "S21")]),
    ("(freq,;S21;)", [(F, "S21")]),
    ("(freq,)", []),
    ("(freq)", []),
    ("(Freq,S21)", []),
    ("freq,S21", []),
    ("(freq,S11)\n(freq,S21)", [(F, "S11")]),
    ("(freq,\tS21)", []),
    ("(freq,s21)", []),
    ("(S21,freq;S21)", [("S21", "freq"), ("S21", "S21")]),
    ("", []),
    # items that do not compile are skipped; the rest of the text still counts
    ("(freq,S[12)", []),
    ("(freq,S[12;S21)", [(F, "S21")]),
    ("(freq,*;S1.)(freq,+)", [(F, "S11"), (F, "S12")]),
    ("(freq,S21\\)", []),
    ("(freq,?)(freq,S11)", [(F, "S11")]),
])
def test_pairs(text, pairs):
    assert tb.xy_pair_from_match(text, CN) == pairs


@pytest.mark.parametrize("text", ["(freq,S21)", "(freq,.*)", "(,)"])
def test_no_channel_names_no_pairs(text):
    assert tb.xy_pair_from_match(text, []) == []


def test_pair_text_may_be_any_value():
    class Text:
        def __str__(self):
            return "(freq, S21)"

    assert tb.xy_pair_from_match(Text(), CN) == [(F, "S21")]
    assert tb.xy_pair_from_match(("freq", "S21"), CN) == []
    assert tb.xy_pair_from_match(None, CN) == []
    out = tb.xy_pair_from_match("(freq,S21)", tuple(CN))
    assert out == [(F, "S21")] and type(out) is list and type(out[0]) is tuple


@pytest.mark.parametrize("a,names", [
    ("S21;S1.;S11", ["S21", "S11", "S12"]),
    (";;", []),
    ("S 2 1", ["S21"]),
    ("S11\nS21", ["S11"]),
    ("S(1", []),
    ("S\\d+", ["S11", "S12", "S21"]),
])
def test_get_matches(a, names):
    assert tb.get_matches(a, CN) == names


def test_get_matches_iterates_names_once_per_pattern():
    seen = []

    class Names:
        def __iter__(self):
            seen.append(1)
            return iter(CN)

    assert tb.get_matches("S11;S12;", Names()) == ["S11", "S12"]
    assert len(seen) == 2
