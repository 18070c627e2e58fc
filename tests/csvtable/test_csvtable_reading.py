"""load_mtx_csv against a plain reading of the same file through the csv module,
float() and numpy, on random texts, on files larger than one read, and when the
module's names were replaced."""
import builtins
import csv
import io
import itertools
import math
import random
import subprocess
import sys

import numpy as np
import pytest
import regex

from Vesk.Utils import csvtable


def reference_digest(rows):
    lines = []
    for row in rows:
        line = []
        for cell in row:
            try:
                line.append(float(cell))
            except ValueError:
                pass
        if line:
            lines.append(line)
    if len(lines) == 1:
        return lines[0][0] if len(lines[0]) == 1 else np.array(lines[0])
    return np.array(lines)


def reference_load(fn):
    """The tables as the csv reader, the name pattern, float() and numpy give them."""
    with open(fn, "r") as f:
        first = f.readline()
        if first.startswith("\ufeff"):
            first = first[1:]
        rows = list(csv.reader(itertools.chain([first], f)))
    names = regex.compile("[_a-zA-Z][_a-zA-Z0-9]")
    kwds = [(i, row[0]) for i, row in enumerate(rows) if row and regex.match(names, row[0]) is not None]
    res = {}
    for k, (i, name) in enumerate(kwds):
        end = kwds[k + 1][0] if k + 1 < len(kwds) else len(rows)
        res[name] = reference_digest(rows[i + 1:end])
    return res


def outcome(load, fn):
    try:
        return load(fn)
    except Exception as e:  # noqa: BLE001 - the kind of error is compared
        return type(e)


def same_value(a, b):
    if isinstance(b, float):
        return type(a) is float and (a == b or math.isnan(a) and math.isnan(b)) \
            and math.copysign(1, a) == math.copysign(1, b)
    return (type(a) is np.ndarray and a.dtype == b.dtype and a.shape == b.shape
            and np.array_equal(a, b, equal_nan=True) and np.array_equal(np.signbit(a), np.signbit(b)))


def assert_same(got, want):
    if isinstance(want, type):
        assert got is want
        return
    assert isinstance(got, dict) and list(got) == list(want)
    for key in want:
        assert same_value(got[key], want[key]), (key, got[key], want[key])


def check_file(fn):
    assert_same(outcome(csvtable.load_mtx_csv, fn), outcome(reference_load, fn))


TOKENS = ["1", "2", "07", ".5", "3.", "-", "+", "e", "E", "e-3", "_", "1_0", "0x1", " ", " ", "\t",
          ",", ",", ",", ",", "\"", "\"\"", "\n", "\n", "\n", "\r", "\r\n", "ab", "x", "T", "nan", "-inf",
          "Infinity", "nAn", "1e400", "-1e-400", "\x00", "é", "\u0663", "\u00a0", "\u2003", "\ufeff",
          "\u20ac", "\U0001F600", "\x1c", "\v", "gain", "_1"]


@pytest.mark.parametrize("seed", range(300))
def test_random_texts_read_as_the_csv_module_reads_them(tmp_path, seed):
    rnd = random.Random(seed)
    text = "".join(rnd.choice(TOKENS) for _ in range(rnd.randrange(1, 80)))
    if rnd.random() < 0.5:
        text = rnd.choice(["ab\n", "\ufeffab\n", "x1,", "\"ab\n"]) + text
    fn = tmp_path / "t.csv"
    fn.write_bytes(text.encode("utf-8"))
    check_file(str(fn))


@pytest.mark.parametrize("seed", range(100))
def test_random_bytes_decode_as_the_text_file_decodes_them(tmp_path, seed):
    rnd = random.Random(seed)
    pieces = [b"1", b",", b"\n", b"ab", b"\r", b"\x80", b"\xbf", b"\xc0", b"\xc2", b"\xdf", b"\xe0", b"\xed",
              b"\xef", b"\xf0", b"\xf4", b"\xf5", b"\xff", b"\xa0", b"\x90", b"\x8f", "\u20ac".encode()]
    fn = tmp_path / "t.csv"
    fn.write_bytes(b"ab\n" + b"".join(rnd.choice(pieces) for _ in range(rnd.randrange(1, 12))))
    check_file(str(fn))


@pytest.mark.parametrize("cell", [
    "0", "-0", "+0.0", "1e308", "1.7976931348623157e308", "1.8e308", "4.9e-324", "2e-324", "1e-400",
    "123456789012345678901234567890", "0.1", "0.30000000000000004", "9007199254740993", "1_2.3_4e1_0",
    "  7  ", "\t-.5\n", "1e", "e1", "1.2.3", "--1", "+-1", "1__0", "1_", "_1", "inF", "+INFINITY", "-nan",
    "infinit", "nanx", "0x10", "1 0", "\x1c1", "\u00a01\u00a0", "\u0661\u0662", "1\x00",
    "." + "0" * 400 + "1", "1" * 400,
])
def test_cells_convert_as_float_does(tmp_path, cell):
    fn = tmp_path / "t.csv"
    fn.write_bytes(("ab\n" + "\"" + cell + "\",5\n").encode("utf-8"))
    check_file(str(fn))


ROW = "\u00a01.5,\u20ac,\U0001F600,2\r\n"  # 21 bytes: characters of 2, 3 and 4 bytes and CR LF


@pytest.mark.parametrize("shift", range(len(ROW.encode("utf-8"))))
def test_large_files_read_alike_at_every_split(tmp_path, shift):
    """Files larger than one read: multi-byte characters and CR LF fall at every
    place of the first read's end."""
    rows = 1 + (1 << 20) // len(ROW.encode("utf-8"))
    text = "ab\n" + "." * shift + "\n" + ROW * rows + "cd\r" + "x,3\r"
    fn = tmp_path / "big.csv"
    fn.write_bytes(text.encode("utf-8"))
    result = csvtable.load_mtx_csv(str(fn))
    assert list(result) == ["ab", "cd"] and result["cd"] == 3.0
    assert np.array_equal(result["ab"], np.tile([1.5, 2.0], (rows, 1)))


@pytest.mark.parametrize("data", [b"ab\n1,\xff\n", b"ab\n1,\xc3", b"ab\n\xed\xa0\x80\n", b"ab\n\xf4\x90\x80\x80\n",
                                  b"ab\n\xc0\xaf\n", b"\xef\xbb"])
def test_undecodable_bytes_raise_the_decoders_error(tmp_path, data):
    fn = tmp_path / "t.csv"
    fn.write_bytes(data)
    with pytest.raises(UnicodeDecodeError):
        csvtable.load_mtx_csv(str(fn))


@pytest.fixture
def small_field_limit():
    old = csv.field_size_limit(6)
    yield 6
    csv.field_size_limit(old)


@pytest.mark.parametrize("cell,fits", [("123456", True), ("1234567", False), ("é" * 6, True), ("é" * 7, False),
                                       ("\"12\"\"456\"", True), ("\"12\"\"4567\"", False)])
def test_cells_longer_than_the_csv_field_limit(tmp_path, small_field_limit, cell, fits):
    fn = tmp_path / "t.csv"
    fn.write_bytes("ab\n1,{}\n".format(cell).encode("utf-8"))
    if fits:
        check_file(str(fn))
    else:
        with pytest.raises(csv.Error, match=r"field larger than field limit \(6\)"):
            csvtable.load_mtx_csv(str(fn))


def test_a_replaced_digest_receives_the_blocks(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(csvtable, "digest", lambda block: seen.append(block) or len(block))
    fn = tmp_path / "t.csv"
    fn.write_bytes(b"0\nab\n1,x\n\ncd\n")
    assert csvtable.load_mtx_csv(str(fn)) == {"ab": 2, "cd": 0}
    assert seen == [[["1", "x"], []], []]


def test_a_replaced_csv_module_splits_the_file(tmp_path, monkeypatch):
    class Semicolons:
        @staticmethod
        def reader(lines):
            return csv.reader(lines, delimiter=";")
    monkeypatch.setattr(csvtable, "csv", Semicolons)
    fn = tmp_path / "t.csv"
    fn.write_bytes(b"ab;1\n1;2\n")
    result = csvtable.load_mtx_csv(str(fn))
    assert list(result) == ["ab"] and result["ab"].tolist() == [1.0, 2.0]


def test_a_file_opened_with_another_encoding(tmp_path, monkeypatch):
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda fn, mode: real_open(fn, mode, encoding="latin-1"))
    fn = tmp_path / "t.csv"
    fn.write_bytes("café\n1,2\n".encode("latin-1"))
    result = csvtable.load_mtx_csv(str(fn))
    assert list(result) == ["café"] and result["café"].tolist() == [1.0, 2.0]


def test_arrays_are_plain_numpy_arrays(tmp_path):
    fn = tmp_path / "t.csv"
    fn.write_bytes(b"ab\n" + b"1,2,3\n" * 5000)
    value = csvtable.load_mtx_csv(str(fn))["ab"]
    assert value.shape == (5000, 3) and value.flags.owndata and value.flags.writeable and value.base is None
    value.resize((15000,))  # owns its memory: numpy may grow it in place


# The loader's peak memory above what the process held before it, in KiB:
# VmHWM, the peak of this process alone (ru_maxrss would carry the peak of
# the process that started it). "held" keeps the file's bytes twice while
# loading, as a loader that holds more than the file would.
MEASURE = """
import sys
from Vesk.Utils import csvtable

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

path, how = sys.argv[1], sys.argv[2]
before = status("VmRSS")
if how == "held":
    with open(path, "rb") as f:
        held = f.read()
    held = [held, bytearray(held)]
table = csvtable.load_mtx_csv(path)["table"]
print(status("VmHWM") - before, table.shape)
"""


@pytest.mark.parametrize("how", ["load", "held"])
def test_memory_while_loading_stays_below_the_files_size(tmp_path, how):
    rows = 200000
    fn = tmp_path / "big.csv"
    line = ",".join(repr(x) for x in np.random.default_rng(3).random(10)) + "\n"
    fn.write_text("table\n" + line * rows)
    size_kib = fn.stat().st_size / 1024
    out = subprocess.run([sys.executable, "-c", MEASURE, str(fn), how], capture_output=True, text=True, check=True)
    grown_kib, shape = out.stdout.split(" ", 1)
    assert shape.strip() == "({}, 10)".format(rows)
    if how == "load":
        assert int(grown_kib) < size_kib, (grown_kib, size_kib)
    else:  # the measure sees what is held beyond the file's size
        assert int(grown_kib) >= 2 * size_kib, (grown_kib, size_kib)
