import math
import os

import pytest

import Vesk.Utils.jsonfile as jf


def put(tmp_path, text, name="s.json", encoding=None):
    path = tmp_path / name
    path.write_text(text, encoding=encoding)
    return str(path)


@pytest.mark.parametrize("text,expected", [
    ('[1, "a", null]', [1, "a", None]),
    ("42", 42),
    ("  2.5e1 \n", 25.0),
    ('"just text"', "just text"),
    ("true", True),
    ('{"b": {"z": [], "a": {}}, "a": 1}', {"b": {"z": [], "a": {}}, "a": 1}),
])
def test_any_json_value_is_returned_as_parsed(tmp_path, text, expected):
    got = jf.read(put(tmp_path, text))
    assert got == expected
    assert type(got) is type(expected)


def test_member_order_numbers_and_duplicates(tmp_path):
    doc = jf.read(put(tmp_path, '{"z": 1, "a::x": {"x": 2}, "m": 3.0, "z": 4, "e": 1e2}'))
    # a repeated name keeps its first place and takes the last value
    assert list(doc) == ["z", "a::x", "m", "e"]
    assert doc["z"] == 4
    assert type(doc["m"]) is float and type(doc["e"]) is float and type(doc["z"]) is int
    # mux keys are left as they are
    assert doc["a::x"] == {"x": 2}


def test_nan_and_infinities_are_floats(tmp_path):
    doc = jf.read(put(tmp_path, "[NaN, Infinity, -Infinity]"))
    assert math.isnan(doc[0]) and doc[1] == math.inf and doc[2] == -math.inf


def test_non_ascii_text_in_default_encoding(tmp_path):
    assert jf.read(put(tmp_path, '{"µ": "Ω"}')) == {"µ": "Ω"}


def test_path_objects_are_accepted(tmp_path):
    path = tmp_path / "p.json"
    path.write_text('{"a": 1}')
    assert jf.read(path) == {"a": 1}


@pytest.mark.parametrize("text", [
    '{"a": 1',          # unterminated
    '{"a": 1} x',       # trailing data
    "{'a': 1}",         # not JSON quotes
    "",                 # nothing at all
])
def test_malformed_json_is_wrapped_naming_the_file(tmp_path, text):
    path = put(tmp_path, text)
    with pytest.raises(Exception) as info:
        jf.read(path)
    assert type(info.value) is Exception
    head, _, rest = str(info.value).partition("\n")
    assert head == 'during reading loading file : "{}"'.format(path)
    cause = info.value.__cause__
    assert cause is not None and type(cause).__name__ == "JSONDecodeError"
    assert rest == str(cause)


def test_missing_file_is_wrapped_and_chained(tmp_path):
    path = str(tmp_path / "absent.json")
    with pytest.raises(Exception) as info:
        jf.read(path)
    assert isinstance(info.value.__cause__, FileNotFoundError)
    assert str(info.value) == 'during reading loading file : "{}"\n{}'.format(
        path, info.value.__cause__)


@pytest.mark.parametrize("text", [None, "{x"])
def test_undecodable_file_name_is_named(tmp_path, text):
    # a name that is no UTF-8 on disk comes back from listings with surrogates
    path = str(tmp_path / os.fsdecode(b"bad\xff.json"))
    if text is not None:
        with open(path, "w") as f:
            f.write(text)
    with pytest.raises(Exception) as info:
        jf.read(path)
    assert type(info.value) is Exception
    head, _, rest = str(info.value).partition("\n")
    assert head == 'during reading loading file : "{}"'.format(path)
    assert rest == str(info.value.__cause__)


def test_too_deep_text_is_wrapped_naming_the_file(tmp_path):
    path = put(tmp_path, "[" * 100000)
    with pytest.raises(Exception) as info:
        jf.read(path)
    assert type(info.value) is Exception
    assert str(info.value).startswith('during reading loading file : "{}"\n'.format(path))
    assert isinstance(info.value.__cause__, RecursionError)


def test_undecodable_file_is_wrapped(tmp_path):
    path = tmp_path / "bad.json"
    path.write_bytes(b'{"a": "\xff\xfe"}')
    with pytest.raises(Exception) as info:
        jf.read(str(path))
    assert isinstance(info.value.__cause__, UnicodeDecodeError)


def test_a_directory_is_wrapped(tmp_path):
    with pytest.raises(Exception) as info:
        jf.read(str(tmp_path))
    assert isinstance(info.value.__cause__, IsADirectoryError)


@pytest.mark.parametrize("fpath", [None, 3.5, 0])
def test_unusable_path_is_wrapped(fpath):
    # an integer is no path: it must never be taken as (and close) a descriptor
    with pytest.raises(Exception) as info:
        jf.read(fpath)
    assert type(info.value) is Exception
    assert str(info.value).startswith('during reading loading file : "{}"\n'.format(fpath))
    assert isinstance(info.value.__cause__, TypeError)
    os.fstat(0)


def test_interrupts_are_not_wrapped(tmp_path, monkeypatch):
    import json

    def interrupted(_text):
        raise KeyboardInterrupt

    monkeypatch.setattr(json, "loads", interrupted)
    with pytest.raises(KeyboardInterrupt):
        jf.read(put(tmp_path, "[1]"))


BOM = b"\xef\xbb\xbf"


@pytest.mark.parametrize("text", [
    '{"RUN": {"SAVE_PATH_MNR": "scan"}, "a::x": {"x": 1}}',
    '{\r\n\t"µ": "Ω range",\r\n\t"v": [1, 2.5, NaN]\r\n}',   # as Notepad writes it
    '[1, "\ufeff kept inside a text"]',
    "42",
    '"text"',
    "  \n{}",
])
def test_byte_order_mark_is_read_as_without_it(tmp_path, text):
    plain, marked = tmp_path / "plain.json", tmp_path / "marked.json"
    plain.write_bytes(text.encode("utf-8"))
    marked.write_bytes(BOM + text.encode("utf-8"))
    got, want = jf.read(str(marked)), jf.read(str(plain))
    assert repr(got) == repr(want)  # member order and NaN included


@pytest.mark.parametrize("data", [BOM + BOM + b"{}", BOM, b"{}" + BOM, b" " + BOM + b"{}"])
def test_only_one_leading_mark_is_dropped(tmp_path, data):
    path = tmp_path / "s.json"
    path.write_bytes(data)
    with pytest.raises(Exception) as info:
        jf.read(str(path))
    assert str(info.value).startswith('during reading loading file : "{}"\n'.format(path))
    assert type(info.value.__cause__).__name__ == "JSONDecodeError"
