import math
import sys

import numpy as np
import pytest

from Vesk.Utils import csvtable


WORKED = "(bench 3)\ngain,,\n1,2\nx,3,4\noffset,0.5\n0.25\nvec\n1, 2 ,3\nlabel only\nnan,9\n"


def load_text(tmp_path, text, name="t.csv", encoding="utf-8"):
    fn = tmp_path / name
    fn.write_bytes(text.encode(encoding))
    return csvtable.load_mtx_csv(str(fn))


def same(value, expected):
    if isinstance(expected, float):
        return type(value) is float and (value == expected or (math.isnan(value) and math.isnan(expected)))
    return (isinstance(value, np.ndarray) and value.dtype == np.float64
            and value.shape == np.shape(expected) and np.array_equal(value, expected, equal_nan=True))


def check(result, expected):
    assert list(result) == list(expected)
    for key, value in expected.items():
        assert same(result[key], value), (key, result[key])


def test_worked_example(tmp_path):
    check(load_text(tmp_path, WORKED), {
        "gain": np.array([[1.0, 2.0], [3.0, 4.0]]),
        "offset": 0.25,
        "vec": np.array([1.0, 2.0, 3.0]),
        "label only": np.zeros(0),
        "nan": np.zeros(0),
    })


@pytest.mark.parametrize("text,expected", [
    ("", {}),
    ("1,2\n3\n", {}),                                         # no name row at all
    ("1,2\nab\n5\n", {"ab": 5.0}),                            # rows before the first name ignored
    ("ab\nx,1,_\n_,2\n", {"ab": np.array([[1.0], [2.0]])}),  # one-character first cells are data
    ("ab\n1\n\n\n", {"ab": 1.0}),                            # blank lines vanish
    ("ab\n1\nwords only\n", {"ab": 1.0, "words only": np.zeros(0)}),
    ("ab,7,8\ncd\n", {"ab": np.zeros(0), "cd": np.zeros(0)}),  # numbers on a name row are ignored
    ("ab\n1,,2\n1,abc,2\n", {"ab": np.array([[1.0, 2.0], [1.0, 2.0]])}),
    ("ab\n\" 2 \",1_000\n", {"ab": np.array([2.0, 1000.0])}),
    ("ab\n\"1,5\",3\n", {"ab": 3.0}),                          # a quoted comma is one cell, no number
    ("ab\n1\ncd\n2\nab\n3,4\n", {"ab": np.array([3.0, 4.0]), "cd": 2.0}),  # repeat keeps first place
    ("gain\n1\ngain \n2\n", {"gain": 1.0, "gain ": 2.0}),     # names verbatim
    ("\"qq\"\n1\n", {"qq": 1.0}),
    ("ab\n nan\n", {"ab": float("nan")}),
    ("ab\n-inf,+nan,1e3\n", {"ab": np.array([-np.inf, np.nan, 1000.0])}),
    ("ab\r\n1\r\n2\r", {"ab": np.array([[1.0], [2.0]])}),
])
def test_tables(tmp_path, text, expected):
    check(load_text(tmp_path, text), expected)


@pytest.mark.parametrize("first,is_name", [
    ("inf", True), ("nan", True), ("NaN", True), ("Infinity", True), ("e5", True), ("_1", True),
    ("-inf", False), ("+nan", False), ("1e3", False), ("2x", False), (" ab", False), ("x", False),
])
def test_what_names_a_table(tmp_path, first, is_name):
    result = load_text(tmp_path, "start\n{}\n".format(first))
    assert list(result) == (["start", first] if is_name else ["start"])


def test_byte_order_mark_keeps_the_first_table(tmp_path):
    check(load_text(tmp_path, "\ufeffgain,\n1,2\noff\n3\n"), {"gain": np.array([1.0, 2.0]), "off": 3.0})
    check(load_text(tmp_path, "\ufeff\"gain\"\n1\n"), {"gain": 1.0})


def test_names_pattern_is_looked_up_at_each_call(tmp_path, monkeypatch):
    monkeypatch.setattr(csvtable, "names", csvtable.regex.compile("T_"))
    check(load_text(tmp_path, "ab\n1\nT_x\n2\n"), {"T_x": 2.0})


def test_missing_file_raises_and_prints_nothing(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        csvtable.load_mtx_csv(str(tmp_path / "nope.csv"))
    assert capsys.readouterr().out == ""


def test_ragged_rows_raise_numpys_error(tmp_path):
    with pytest.raises(ValueError):
        load_text(tmp_path, "ab\n1,2\n3\n")


@pytest.mark.parametrize("rows,expected", [
    ([], np.zeros(0)),
    ([["1.5"]], 1.5),
    ([[2, "x", 3.5]], np.array([2.0, 3.5])),
    (["12"], np.array([1.0, 2.0])),            # a text row is taken character by character
    ([[b"1"], ["2"]], np.array([[1.0], [2.0]])),
])
def test_digest(rows, expected):
    assert same(csvtable.digest(rows), expected)
    assert same(csvtable.digest(_lines_=rows), expected)


@pytest.mark.parametrize("cell", [None, [1]])
def test_digest_passes_type_errors(cell):
    with pytest.raises(TypeError):
        csvtable.digest([["1", cell]])


@pytest.mark.parametrize("call", [
    lambda: csvtable.load_mtx_csv(),
    lambda: csvtable.load_mtx_csv("a", "b"),
    lambda: csvtable.digest(),
    lambda: csvtable.digest([], x=1),
])
def test_argument_count(call):
    with pytest.raises(TypeError):
        call()


def test_module_names_and_docs():
    import csv
    import regex
    assert csvtable.np is np and csvtable.csv is csv and csvtable.regex is regex
    assert csvtable.cm is sys.modules["Vesk.Utils.common"]
    assert csvtable.names.pattern == "[_a-zA-Z][_a-zA-Z0-9]"
    assert csvtable.load_mtx_csv(fn=__file__) is not None
    assert csvtable.load_mtx_csv.__doc__ == (
        "  \n    This will regard the file as a depth = 1 dictionary\n"
        "    and value of each key is a scalar ,1d or 2d thing \n    depend on their size\n  ")
    assert csvtable.digest.__doc__ == (
        "\n    the lines are given list of line,\n    where a line is again a list that\n"
        "    has string as element,\n\n    now these element must be all double\n\n"
        "    depending on the size \n    it migt return a scalar double, 1d or 2d np.array\n  ")
