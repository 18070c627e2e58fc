import copy
import os
import shutil
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

from Vesk.Utils import datafile as df


@pytest.fixture
def fn(tmp_path):
    path = str(tmp_path / "DATA.hdf5")
    df.create_basic(path, {"x": 0}, ["v", "tr"])
    return path


def dataset(fn, *path):
    with h5py.File(fn, "r") as f:
        ds = f["/".join(path)]
        return {"shape": ds.shape, "chunks": ds.chunks, "maxshape": ds.maxshape,
                "dtype": ds.dtype, "values": ds[()]}


def members(fn):
    """Paths of everything below the root but the two name lists."""
    out = []
    with h5py.File(fn, "r") as f:
        f.visit(out.append)
    return [m for m in out if m not in ("VOL_NAMES", "CHANNEL_NAMES")]


# ---------------------------------------------------------------- sweep values

def test_vol_write_types_from_all_values(fn):
    df.vol_write(fn, {"x": [0.0, 0.5, 1.0], "y": [1, 2], "z": [0, 0.5, 1], "c": [1, 2j],
                      "s": ["lo", "hi"], "b": [True, False]}, "LOG_0")
    got = {k: dataset(fn, "LOG_0", "VOLS", k) for k in "xyzcsb"}
    assert got["x"]["dtype"] == np.float64 and got["x"]["values"].tolist() == [0.0, 0.5, 1.0]
    assert got["y"]["dtype"] == np.int64 and got["y"]["values"].tolist() == [1, 2]
    # integers followed by reals store as reals, nothing truncated
    assert got["z"]["dtype"] == np.float64 and got["z"]["values"].tolist() == [0.0, 0.5, 1.0]
    assert got["c"]["dtype"] == np.complex128 and got["c"]["values"].tolist() == [1, 2j]
    assert got["s"]["dtype"] == np.dtype("S64") and got["s"]["values"].tolist() == [b"lo", b"hi"]
    assert got["b"]["dtype"] == bool
    assert got["x"]["chunks"] is None and got["x"]["maxshape"] == (3,)


def test_vol_write_replaces_named_sweeps_only(fn):
    df.vol_write(fn, {"x": [1, 2, 3], "y": [5]}, "LOG_0")
    df.vol_write(fn, {"x": lambda: [9.5]}, "LOG_0")     # a callable definition
    assert dataset(fn, "LOG_0", "VOLS", "x")["values"].tolist() == [9.5]
    assert dataset(fn, "LOG_0", "VOLS", "y")["values"].tolist() == [5]


def test_vol_write_failures_keep_earlier_sweeps(fn):
    with pytest.raises(IndexError):
        df.vol_write(fn, {"a": [1], "b": [], "c": [2]}, "LOG_0")
    assert members(fn) == ["LOG_0", "LOG_0/VOLS", "LOG_0/VOLS/a"]
    with pytest.raises((TypeError, ValueError)):
        df.vol_write(fn, {"m": [[1, 2], [3, 4]]}, "LOG_1")
    with pytest.raises(TypeError, match=r"^Argument 'log_key' has incorrect type \(expected str, got int\)$"):
        df.vol_write(fn, {"x": [1]}, 0)


# ---------------------------------------------------------------- channel data

def test_point_channel_grows(fn):
    df.data_write(fn, [[2.5]], ["v"], "LOG_0")
    first = dataset(fn, "LOG_0", "DATA", "v")
    assert (first["shape"], first["chunks"], first["maxshape"]) == ((1,), (8192,), (None,))
    assert first["dtype"] == np.float64
    df.data_write(fn, [list(np.arange(10.0))], ["v"], "LOG_0")
    after = dataset(fn, "LOG_0", "DATA", "v")
    assert after["shape"] == (11,)
    assert after["values"].tolist() == [2.5] + list(np.arange(10.0))


def test_trace_channel_and_shape_checks(fn):
    df.data_write(fn, [[np.linspace(0, 1, 100)]], ["tr"], "LOG_0")
    first = dataset(fn, "LOG_0", "DATA", "tr")
    assert (first["shape"], first["chunks"], first["maxshape"]) == ((1, 100), (82, 100), (None, 100))
    msg3 = ('-chunk_write-, writing file "{}", the channel name "tr"\n chunk sub dimention must be same , '
            'input is <(101,)> , dataset is <(100,)> \n').format(fn)
    with pytest.raises(AssertionError) as info:
        df.data_write(fn, [[np.zeros(101)] * 2], ["tr"], "LOG_0")
    assert str(info.value) == msg3
    msg2 = ('-chunk_write-, writing file "{}", the channel name "tr"\n chunk dimention changed , '
            'input is <(3,)> , dataset is <(1, 100)> \n').format(fn)
    with pytest.raises(AssertionError) as info:
        df.data_write(fn, [[1.0, 2.0, 3.0]], ["tr"], "LOG_0")
    assert str(info.value) == msg2
    with pytest.raises(AssertionError, match="chunk dimention changed"):
        df.data_write(fn, [[]], ["tr"], "LOG_0")
    assert dataset(fn, "LOG_0", "DATA", "tr")["shape"] == (1, 100)


# An HDF5 chunk holds at least the points of the first data chunk and at
# least 64 KiB of values, so a run that starts with a one-point write does
# not leave a file of one-point chunks.
@pytest.mark.parametrize("first,chunks", [
    ([1.5], (8192,)),                                 # float64: 8 bytes a point
    ([True], (65536,)),                               # bool: 1 byte
    ([1 + 2j, 3j], (4096,)),                          # complex128: 16 bytes
    (["a"], (1024,)),                                 # S64: 64 bytes
    ([np.zeros(1000)], (9, 1000)),                    # 8000-byte traces
    ([np.zeros((3, 4), np.float32)], (1366, 3, 4)),   # 48-byte points
    ([np.zeros(10000)] * 12, (12, 10000)),            # first chunk longer than 64 KiB
    (list(np.arange(10000.0)), (10000,)),
])
def test_chunk_length_along_first_axis(fn, first, chunks):
    df.data_write(fn, [first], ["v"], "LOG_0")
    got = dataset(fn, "LOG_0", "DATA", "v")
    assert got["chunks"] == chunks
    assert got["shape"] == np.shape(first) and got["maxshape"] == (None,) + np.shape(first)[1:]
    df.data_write(fn, [first], ["v"], "LOG_0")
    assert got["chunks"] == dataset(fn, "LOG_0", "DATA", "v")["chunks"]


def test_appends_to_datasets_of_one_point_chunks(fn):
    # files written with one point per HDF5 chunk keep taking rows
    with h5py.File(fn, "a") as f:
        f.create_dataset("LOG_0/DATA/v", shape=(0,), chunks=(1,), maxshape=(None,), dtype="f8")
        f.create_dataset("LOG_0/DATA/tr", shape=(0, 3), chunks=(1, 3), maxshape=(None, 3), dtype="i8")
    df.data_write(fn, [[1.0], [[1, 2, 3]]], ["v", "tr"], "LOG_0")
    df.data_write(fn, [[2.0, 3.0], [[4, 5, 6], [7, 8, 9]]], ["v", "tr"], "LOG_0")
    v, tr = dataset(fn, "LOG_0", "DATA", "v"), dataset(fn, "LOG_0", "DATA", "tr")
    assert v["chunks"] == (1,) and v["values"].tolist() == [1.0, 2.0, 3.0]
    assert tr["chunks"] == (1, 3) and tr["values"].tolist() == [[1, 2, 3], [4, 5, 6], [7, 8, 9]]


@pytest.mark.parametrize("dtype", [">f8", "<f4", ">i4", "u1", "<i8", "?"])
def test_appends_keep_the_stored_element_type(fn, dtype):
    # rows of the stored type, of another byte order or width, and plain numbers
    with h5py.File(fn, "a") as f:
        f.create_dataset("LOG_0/DATA/v", shape=(0,), chunks=(4,), maxshape=(None,), dtype=dtype)
        f.create_dataset("LOG_0/DATA/tr", shape=(0, 2), chunks=(4, 2), maxshape=(None, 2), dtype=dtype)
    chunks = [np.array([0, 1, 1]).astype(dtype), np.array([0, 1, 1]).astype(np.dtype(dtype).newbyteorder()),
              [1, 0]]
    for rows in chunks:
        rows = np.asarray(rows)
        df.data_write(fn, [rows, np.stack([rows, rows[::-1]], axis=1)], ["v", "tr"], "LOG_0")
    v, tr = dataset(fn, "LOG_0", "DATA", "v"), dataset(fn, "LOG_0", "DATA", "tr")
    expected = [0, 1, 1, 0, 1, 1, 1, 0]
    assert v["dtype"] == np.dtype(dtype) and tr["dtype"] == np.dtype(dtype)
    assert v["values"].tolist() == expected
    assert tr["values"].tolist() == [[0, 1], [1, 1], [1, 0], [0, 1], [1, 1], [1, 0], [1, 0], [0, 1]]


def test_datasets_of_other_files_keep_their_limits(fn):
    # datasets that data_write never makes: fixed size, or not chunked at all
    with h5py.File(fn, "a") as f:
        f.create_dataset("LOG_0/DATA/v", data=[1.0, 2.0])
        f.create_dataset("LOG_1/DATA/v", shape=(2,), maxshape=(3,), chunks=(2,), dtype="f8")
    with pytest.raises(TypeError, match="Only chunked datasets can be resized"):
        df.data_write(fn, [[3.0]], ["v"], "LOG_0")
    df.data_write(fn, [[3.0]], ["v"], "LOG_1")
    with pytest.raises(RuntimeError, match="maximal size"):
        df.data_write(fn, [[4.0]], ["v"], "LOG_1")
    assert dataset(fn, "LOG_0", "DATA", "v")["values"].tolist() == [1.0, 2.0]
    assert dataset(fn, "LOG_1", "DATA", "v")["values"].tolist() == [0.0, 0.0, 3.0]


def test_later_chunks_add_channels_and_repeat_names(fn):
    df.data_write(fn, [[1.0]], ["v"], "LOG_0")
    df.data_write(fn, [[2.0], [True, False]], ["v", "b"], "LOG_0")   # a channel new to the group
    df.data_write(fn, [[3.0], [4.0]], ["v", "v"], "LOG_0")           # one name twice in a chunk
    df.data_write(fn, [[5.0], [True]], ["v", "b"], "LOG_0")
    assert dataset(fn, "LOG_0", "DATA", "v")["values"].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]
    b = dataset(fn, "LOG_0", "DATA", "b")
    assert b["dtype"] == bool and b["values"].tolist() == [True, False, True]


def test_scalar_entry_and_empty_entries(fn):
    msg1 = '-chunk_write-, writing file "{}", the channel name "v", shape not storable as ()\n'.format(fn)
    with pytest.raises(AssertionError) as info:
        df.data_write(fn, [4.0], ["v"], "LOG_0")
    assert str(info.value) == msg1
    with pytest.raises(IndexError):          # no dataset yet: nothing to decide a type from
        df.data_write(fn, [[]], ["v"], "LOG_0")
    assert "LOG_0" not in members(fn)
    df.data_write(fn, [[1.0]], ["v"], "LOG_0")
    df.data_write(fn, [[]], ["v"], "LOG_0")
    with pytest.raises(AssertionError) as info:  # a scalar is no row, also once the dataset exists
        df.data_write(fn, [4.0], ["v"], "LOG_0")
    assert str(info.value) == msg1
    assert dataset(fn, "LOG_0", "DATA", "v")["values"].tolist() == [1.0]


def test_empty_names_make_groups_only(fn):
    df.data_write(fn, [], [], "LOG_3")
    assert members(fn) == ["LOG_3", "LOG_3/DATA"]


@pytest.mark.parametrize("args,arg,expected,got", [
    (("F", [[1]], ("v",), "LOG_0"), "chunked_names", "list", "tuple"),
    ((None, [[1]], ["v"], "LOG_0"), "fn", "str", "NoneType"),
    (("F", [[1]], ["v"], b"LOG_0"), "log_key", "str", "bytes"),
])
def test_data_write_type_errors(tmp_path, args, arg, expected, got):
    fn = str(tmp_path / "never.hdf5")
    args = tuple(fn if a == "F" else a for a in args)
    with pytest.raises(TypeError, match=r"^Argument '%s' has incorrect type \(expected %s, got %s\)$" % (arg, expected, got)):
        df.data_write(*args)
    assert not os.path.exists(fn)


def test_first_chunk_type_from_all_values(fn):
    df.data_write(fn, [[2, 1.5, 3], [[1, 2], [3.5, 4j]]], ["v", "tr"], "LOG_0")
    v = dataset(fn, "LOG_0", "DATA", "v")
    tr = dataset(fn, "LOG_0", "DATA", "tr")
    assert v["dtype"] == np.float64 and v["values"].tolist() == [2.0, 1.5, 3.0]
    assert tr["dtype"] == np.complex128 and tr["values"].tolist() == [[1, 2], [3.5, 4j]]


@pytest.mark.parametrize("first,later,stored", [
    ([1, 2], [3.0, 4.0], np.int64),       # integral reals fit an integer dataset unchanged
    ([1.0], [2], np.float64),
    ([1.0], [1 + 0j], np.float64),
    ([True], [0, 1], np.bool_),
    ([np.float32(1)], [0.5, np.nan], np.float32),  # reals the stored precision holds exactly
    ([np.float32(1)], [np.float64(0.5), np.float64(np.nan)], np.float32),  # as a binary decoder hands them
    # values the stored type would alter: the dataset takes numpy's wider type
    ([1, 2], [3.5], np.float64),
    ([1, 2], [np.nan], np.float64),
    ([1.0], [1 + 2j], np.complex128),
    ([True], [2], np.int64),
    ([True, False], [0.5], np.float64),
    ([np.int8(1)], [300], np.int64),
    ([-3, 2], [1j, 2.5], np.complex128),
    ([np.float32(1)], [0.1], np.float64),  # a narrow real type would round them
    ([np.float32(1)], [np.float64(0.1)], np.float64),
    ([np.float16(1)], [np.float32(0.1)], np.float32),
    ([np.float32(1)], [1e300], np.float64),
    ([np.complex64(1j)], [0.1j], np.complex128),
])
def test_later_chunk_fits_or_widens_stored_type(fn, first, later, stored):
    df.data_write(fn, [first], ["v"], "LOG_0")
    df.data_write(fn, [later], ["v"], "LOG_0")
    after = dataset(fn, "LOG_0", "DATA", "v")
    assert after["dtype"] == stored and after["shape"] == (len(first) + len(later),)
    values = after["values"].tolist()
    assert values[:len(first)] == [complex(x) if stored == np.complex128 else x for x in first]
    np.testing.assert_array_equal(after["values"][len(first):], np.asarray(later))


@pytest.mark.parametrize("first,later", [
    ([1, 2], ["3.5 V"]),               # a text where numbers were recorded
    ([1.0], ["ok"]),
    ([2 ** 62 + 1], [0.5]),            # no wider type keeps the stored integer
    ([np.uint64(2 ** 64 - 1)], [-1]),
])
def test_later_chunk_no_type_takes_is_refused(fn, first, later):
    df.data_write(fn, [first], ["v"], "LOG_0")
    before = dataset(fn, "LOG_0", "DATA", "v")
    with pytest.raises(ValueError, match=r'^-chunk_write-, writing file ".*", the channel name "v"\n'):
        df.data_write(fn, [later], ["v"], "LOG_0")
    after = dataset(fn, "LOG_0", "DATA", "v")
    assert after["shape"] == before["shape"] and after["dtype"] == before["dtype"]
    assert after["values"].tolist() == before["values"].tolist()


LONG_BYTES = b"\x01" * (1 << 20)


@pytest.mark.parametrize("first,later", [
    ([1.0], [2.0, LONG_BYTES]),                     # a float dataset, appended directly
    ([1.0], [np.bytes_(LONG_BYTES)]),
    ([1], ["x" * 65]),
    ([True], [np.str_("y" * 1000)]),                # booleans and complex numbers: through h5py
    ([1j], [b"z" * 200]),
    ([np.zeros(2)], [np.array([b"w" * 100, b"w"])]),  # a trace row of texts
    (None, [1.0, LONG_BYTES]),                      # a dataset still to be made, numbers first
    ([1.0], np.array([LONG_BYTES])),                # the entry itself an array of texts
])
def test_long_text_where_numbers_are_stored_is_refused_shortly(fn, first, later):
    if first is not None:
        df.data_write(fn, [first], ["v"], "LOG_0")
    before = members(fn) if first is None else dataset(fn, "LOG_0", "DATA", "v")
    with pytest.raises(ValueError) as info:
        df.data_write(fn, [later], ["v"], "LOG_0")
    head, _, rest = str(info.value).partition("\n")
    assert head == '-chunk_write-, writing file "%s", the channel name "v"' % fn
    assert rest.startswith(" texts can not be stored as numbers , input holds a text of ") and len(rest) < 200
    if first is None:
        assert members(fn) == before
    else:
        after = dataset(fn, "LOG_0", "DATA", "v")
        assert after["shape"] == before["shape"] and after["dtype"] == before["dtype"]


@pytest.mark.parametrize("first,later,stored", [
    ([1.0], ["2.5", b"1e3"], [1.0, 2.5, 1000.0]),      # short texts numpy reads as numbers
    ([1.0], ["1" + "0" * 63], [1.0, 1e63]),
    (["a"], ["b" * 100], [b"a", b"b" * 64]),         # texts where texts are stored: cut
])
def test_texts_the_dataset_takes_are_stored(fn, first, later, stored):
    df.data_write(fn, [first], ["v"], "LOG_0")
    df.data_write(fn, [later], ["v"], "LOG_0")
    assert dataset(fn, "LOG_0", "DATA", "v")["values"].tolist() == stored


def test_widened_dataset_keeps_its_layout_and_other_channels(fn):
    # the first chunk of one point makes an integer dataset; the second's
    # fractions widen it in place of the old one, traces and chunks as before
    df.data_write(fn, [[0], [np.arange(3)], [5]], ["x", "tr", "k"], "LOG_0")
    old = dataset(fn, "LOG_0", "DATA", "tr")
    df.data_write(fn, [[0.25, 0.5], [np.arange(3) + 0.5, np.arange(3) + 2j], [6, 7]], ["x", "tr", "k"], "LOG_0")
    x, tr, k = (dataset(fn, "LOG_0", "DATA", n) for n in ("x", "tr", "k"))
    assert x["dtype"] == np.float64 and x["values"].tolist() == [0.0, 0.25, 0.5]
    assert tr["dtype"] == np.complex128 and tr["chunks"] == old["chunks"] and tr["shape"] == (3, 3)
    assert tr["values"].tolist() == [[0, 1, 2], [0.5, 1.5, 2.5], [2j, 1 + 2j, 2 + 2j]]
    assert k["dtype"] == np.int64 and k["values"].tolist() == [5, 6, 7]
    with h5py.File(fn, "r") as f:
        assert sorted(f["LOG_0/DATA"].keys()) == ["k", "tr", "x"]
        assert f["LOG_0/DATA/x"].maxshape == (None,)


def test_failing_chunk_writes_no_channel_and_keeps_arguments(fn):
    df.data_write(fn, [[1.0], [np.zeros(4)]], ["v", "tr"], "LOG_0")
    names = ["v", "tr"]
    bad = [
        (ValueError, [[2.0, 3.0], [np.ones(4), np.ones(5)]]),   # ragged traces in one chunk
        (AssertionError, [[2.0, 3.0], [np.ones(3)] * 2]),      # second channel misfits
        (ValueError, [[2.0, "3.5 V"], [np.ones(4)] * 2]),       # first channel misfits
        (IndexError, [[2.0]]),                                  # fewer entries than names
    ]
    for error, chunk in bad:
        saved = copy.deepcopy(chunk)
        with pytest.raises(error):
            df.data_write(fn, chunk, names, "LOG_0")
        assert repr(chunk) == repr(saved)
        assert dataset(fn, "LOG_0", "DATA", "v")["shape"] == (1,)
        assert dataset(fn, "LOG_0", "DATA", "tr")["shape"] == (1, 4)
    df.data_write(fn, [[2.0, 3.0], [np.ones(4)] * 2], names, "LOG_0")
    assert dataset(fn, "LOG_0", "DATA", "v")["values"].tolist() == [1.0, 2.0, 3.0]
    assert dataset(fn, "LOG_0", "DATA", "tr")["values"].tolist() == [[0.0] * 4, [1.0] * 4, [1.0] * 4]


def test_text_channel(fn):
    df.data_write(fn, [["a", "b" * 70]], ["v"], "LOG_0")
    v = dataset(fn, "LOG_0", "DATA", "v")
    assert v["dtype"] == np.dtype("S64") and v["values"].tolist() == [b"a", b"b" * 64]


def test_unstorable_value_type_creates_nothing(fn):
    with pytest.raises(TypeError):
        df.data_write(fn, [[1.0], [None]], ["v", "tr"], "LOG_0")
    assert "LOG_0" not in members(fn)


def test_checks_skipped_under_optimize(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    code = textwrap.dedent("""
        import sys
        from Vesk.Utils import datafile as df
        fn = sys.argv[1]
        df.data_write(fn, [[[1.0, 2.0]]], ["tr"], "LOG_0")
        try:
            df.data_write(fn, [[[1.0, 2.0, 3.0]]], ["tr"], "LOG_0")
        except AssertionError:
            print("assertion")
        except Exception as e:
            print("library", type(e).__name__)
    """)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-O", "-c", code, fn], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("library")


@pytest.mark.skipif(shutil.which("h5dump") is None, reason="HDF5 command-line tools not installed")
def test_files_read_by_hdf5_tools(fn):
    df.vol_write(fn, {"x": [0.5, 1.5]}, "LOG_0")
    df.data_write(fn, [[1j], [np.ones(3)]], ["v", "tr"], "LOG_0")
    df.set_attr(fn, "FREE_CODE", "print(1)")
    out = subprocess.run(["h5dump", "-H", fn], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    for needle in ('DATASET "VOL_NAMES"', 'DATASET "CHANNEL_NAMES"', 'GROUP "LOG_0"',
                  'DATASET "tr"', "H5S_UNLIMITED", 'ATTRIBUTE "FREE_CODE"', "H5T_IEEE_F64LE"):
        assert needle in out.stdout


@pytest.mark.parametrize("value,error,cause", [
    (None, TypeError, "the run file has no storage type (dtype) for values of type NoneType"),
    ({"range": 2}, TypeError, "the run file has no storage type (dtype) for values of type dict"),
    (object(), TypeError, "the run file has no storage type (dtype) for values of type object"),
    (np.zeros(0), IndexError, "out of bounds"),       # a trace of no values
    ([1, "a"], ValueError, "invalid literal"),
])
def test_unstorable_value_names_file_and_channel(fn, value, error, cause):
    df.data_write(fn, [[1.0], [np.zeros(2)]], ["v", "tr"], "LOG_0")
    with pytest.raises(error) as info:
        df.data_write(fn, [[2.0], [value]], ["v", "bad"], "LOG_0")
    head, _, rest = str(info.value).partition("\n")
    assert head == '-chunk_write-, writing file "%s", the channel name "bad"' % fn
    assert cause in rest
    if info.value.__cause__ is not None:  # an error of numpy or the file library, with its own text
        assert str(info.value.__cause__) == rest
    assert dataset(fn, "LOG_0", "DATA", "v")["shape"] == (1,)   # nothing of the chunk written
    assert "LOG_0/DATA/bad" not in members(fn)


# ---------------------------------------------------------------- texts

@pytest.mark.parametrize("chunks, stored", [
    ([["25 °C", "µA range"]], [b"25 \xc2\xb0C", b"\xc2\xb5A range"]),
    ([[b"ACME,1"], ["Ω"]], [b"ACME,1", "Ω".encode()]),                       # bytes first, texts after
    ([[np.str_("µ")], [np.bytes_(b"x")]], ["µ".encode(), b"x"]),             # numpy's text scalars
    ([[b""], [""]], [b"", b""]),
    ([["a" * 63 + "µ"]], [b"a" * 63]),                                      # never half a character
    ([["µ" * 40]], ["µ".encode() * 32]),
    ([["\U0001F321" * 17]], ["\U0001F321".encode() * 16]),
    ([[b"x" * 70]], [b"x" * 64]),
    ([[np.array(["°C", "µV"])]], [["°C".encode(), "µV".encode()]]),           # a trace of texts
    ([["OK"], [1.5]], [b"OK", b"1.5"]),                                      # a number in texts: its text
    # bytes that are not UTF-8 among texts: stored as the bytes they are
    ([["t0", "t1"], [b"\xff5", "µ"]], [b"t0", b"t1", b"\xff5", "µ".encode()]),
    ([["25 °C", b"\xb0C \xff"]], ["25 °C".encode(), b"\xb0C \xff"]),
    ([[b"\xfe" * 70, "a" * 63 + "µ"]], [b"\xfe" * 64, b"a" * 63]),
    ([[np.bytes_(b"\xff"), np.str_("Ω")]], [b"\xff", "Ω".encode()]),
    ([[["°C", b"\xff"]], [["µV", b"\xfe"]]], [["°C".encode(), b"\xff"], ["µV".encode(), b"\xfe"]]),
])
def test_texts_and_bytes_are_stored_as_utf8_in_64_bytes(fn, chunks, stored):
    for chunk in chunks:
        df.data_write(fn, [chunk], ["v"], "LOG_0")
    v = dataset(fn, "LOG_0", "DATA", "v")
    assert v["dtype"] == np.dtype("S64")
    assert v["values"].tolist() == stored


@pytest.mark.parametrize("chunks, row", [
    ([["OK", None]], 1),                  # a dataset still to be made
    ([["OK"], [None]], 0),
    ([[b"STAT"], ["a", None]], 1),
    ([[b"\xff"], ["µ", None]], 1),        # bytes among texts
    ([[["°C", "mV"]], [["°C", None]]], 0),  # a trace of texts
])
def test_none_where_texts_are_stored_is_refused(fn, chunks, row):
    *earlier, last = chunks
    for chunk in earlier:
        df.data_write(fn, [chunk], ["v"], "LOG_0")
    before = members(fn)
    with pytest.raises(ValueError) as info:
        df.data_write(fn, [last], ["v"], "LOG_0")
    assert str(info.value) == ('-chunk_write-, writing file "%s", the channel name "v"\n None is not a text , '
                               "input holds None in row %d \n" % (fn, row))
    assert members(fn) == before
    if earlier:
        assert len(dataset(fn, "LOG_0", "DATA", "v")["values"]) == len(earlier[0])


@pytest.mark.parametrize("values, stored", [
    (["A", "B", "µΩ"], [b"A", b"B", "µΩ".encode()]),
    (["25 °C", b"\xb0C"], ["25 °C".encode(), b"\xb0C"]),      # bytes that are not UTF-8 among texts
    ([b"\xff", "Ω"], [b"\xff", "Ω".encode()]),
    (["µ" * 40], ["µ".encode() * 32]),                        # cut to 64 bytes, never half a character
    (np.array(["°C", "K"]), ["°C".encode(), b"K"]),
])
def test_vol_write_stores_texts_as_utf8(fn, values, stored):
    df.vol_write(fn, {"u": values}, "LOG_0")
    got = dataset(fn, "LOG_0", "VOLS", "u")
    assert got["dtype"] == np.dtype("S64") and got["values"].tolist() == stored
    assert df.load_vol(fn, "LOG_0")["u"].tolist() == stored


BIG = 2 ** 53 + 1


@pytest.mark.parametrize("values, refused", [
    # (values, (storage type, integer, row) of the refusal, or None: stored exactly)
    ([BIG, 0.5], ("float64", BIG, 0)),
    ([0.5, -BIG], ("float64", -BIG, 1)),
    ([np.int64(BIG), 1j], ("complex128", BIG, 0)),
    ([np.float32(0.5), BIG], ("float64", BIG, 1)),
    ([1, 2 ** 64 + 1], ("int64", 2 ** 64 + 1, 1)),
    ([2 ** 70, 1], ("int64", 2 ** 70, 0)),
    ([BIG, 3, -BIG], None),
    ([2 ** 53, 0.5], None),
    ([2 ** 60, 0.5], None),                    # a power of two: a float64 holds it
    ([np.uint64(2 ** 64 - 1)], None),
])
def test_vol_write_stores_integers_exactly_or_refuses_them(fn, values, refused):
    df.vol_write(fn, {"x": [1, 2]}, "LOG_0")
    if refused is None:
        df.vol_write(fn, {"y": values}, "LOG_0")
        assert df.load_vol(fn, "LOG_0")["y"].tolist() == values
        return
    with pytest.raises(ValueError) as info:
        df.vol_write(fn, {"y": values}, "LOG_0")
    assert str(info.value) == ('-vol_write-, writing file "%s", the sweep name "y"\n values change when stored as %s'
                               " , input holds the integer %d in row %d \n" % ((fn,) + refused))
    assert members(fn) == ["LOG_0", "LOG_0/VOLS", "LOG_0/VOLS/x"]
