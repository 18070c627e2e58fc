"""Names and values a lab records every day, checked against what the
instrument server was sent: channel and sweep names the run file cannot hold
as member names are refused before anything is sent; texts outside ASCII and
bytes answers are stored as UTF-8; no value is stored altered; and a value
the run file cannot take ends the run at the point that gave it, the points
before it kept."""
import os
import re
import warnings

import numpy as np
import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import datafile

from run_support import BIG, TEXT_BYTES, Lab, cut, make_root, points_sent, wire


@pytest.fixture
def lab(rep_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def start(answer=lambda state, key: 0.5):
        return rep_server(Lab(answer))

    return start


def rows(r):
    return {name: ds.tolist() for name, ds in datafile.load_data(r.DATA_FILE, r.LOG_KEY).items()}


# ---------------------------------------------------------------- names

@pytest.mark.parametrize("kind, name, why", [
    ("channel", "dI/dV", 'the character "/" separates the groups of an HDF5 path'),
    ("channel", "/V", 'the character "/" separates the groups of an HDF5 path'),
    ("channel", "V/", 'the character "/" separates the groups of an HDF5 path'),
    ("channel", ".", '"." alone names the group that would hold it'),
    ("channel", "", "an HDF5 file has no empty member name"),
    ("channel", "a\x00b", 'the character "\\x00" ends a member name in an HDF5 file'),
    ("trace channel", "S/N", 'the character "/" separates the groups of an HDF5 path'),
    ("sweep", "!dev_a/b", 'the character "/" separates the groups of an HDF5 path'),
])
def test_names_the_run_file_cannot_hold_are_refused_before_anything(lab, tmp_path, kind, name, why):
    server = lab()
    save = tmp_path / "save"
    save.mkdir()
    r = make_root(server, save, {"!dev-x": [1, 2]}, run={"GRAPHER": "plot"})
    if kind == "sweep":
        r["!dev"] = {"a/b": ex.vol([1, 2])}
    elif kind == "trace channel":
        r.at(**{name: "&dev-tr"})
    else:
        r.ap(**{name: "&dev-v"})
    shown = "sweep" if kind == "sweep" else "channel"
    with pytest.raises(ValueError) as info:
        r.run("N")
    assert str(info.value) == ('run - the %s "%s" can not be a name in the run file: %s; rename the %s'
                               % (shown, name, why, shown))
    assert wire(server) == [] and os.listdir(save) == []


@pytest.mark.parametrize("name", ["a.b", "..", ".x", "x.", " ", "dI_dV", "I (A)"])
def test_names_with_dots_and_blanks_read_back_as_given(lab, tmp_path, name):
    server = lab(lambda s, key: s["dev-x"] + 0.25)
    r = make_root(server, tmp_path, {"!dev-x": [1, 2, 3]}, point={name: "&dev-v"})
    r.run("N")
    loaded = datafile.load(r.DATA_FILE)
    assert loaded["CHANNEL_NAMES"] == [name, "!dev-x"]
    sent = points_sent(server)
    assert loaded["LOG_0"]["DATA"][name].tolist() == [p["dev-x"] + 0.25 for p in sent]
    assert loaded["LOG_0"]["DATA_dim"][name].tolist() == [1.25, 2.25, 3.25]


def test_a_channel_computed_only_may_have_any_name(lab, tmp_path):
    # a "*" channel is evaluated for the others and never stored
    server = lab(lambda s, key: s["dev-x"] * (2.0 if key == "dev-v" else 3.0))
    r = make_root(server, tmp_path, {"!dev-x": [1, 2, 3]}, point={"*dI/dV": "&dev-v", "g": "&dev-g"})
    r.run("N")
    assert r.Temp["CHANNEL-dI/dV"] == 6.0
    assert datafile.load(r.DATA_FILE)["LOG_0"]["DATA"]["g"].tolist() == [3.0, 6.0, 9.0]


# ---------------------------------------------------------------- texts

TEXTS = {
    "units": lambda x: ["25 °C", "µA range", "Ω", "±0.5 %"][x % 4],
    "short CJK": lambda x: "測定 %d" % x,
    "cut in a character": lambda x: "a" * (63 - x % 3) + "°°",        # the cut falls inside, before or after "°"
    "long multibyte": lambda x: "µ" * (20 + x),                       # 40 to 58 bytes... then past 64
    "emoji": lambda x: "\U0001F321" * (10 + x % 10),                   # four bytes a character
    "bytes idn": lambda x: b"ACME,SUPPLY 3000,SN%04d,1.2" % x,
    "long bytes": lambda x: b"*IDN " + b"x" * (55 + x),
    "bytes, not UTF-8": lambda x: b"\xb0C \xff" * (x + 1),
    # bytes that are not UTF-8 among texts: stored as the bytes they are
    "texts, then bytes not UTF-8": lambda x: "t%d" % x if x < 5 else b"\xff%d" % x,
    "bytes not UTF-8, then texts": lambda x: b"\xb0C %d \xff" % x if x < 3 else "%d °C" % x,
    "texts and bytes in turn": lambda x: ["µA %d" % x, b"\xfe\xff%d" % x][x % 2],
}


@pytest.mark.parametrize("case", list(TEXTS))
@pytest.mark.parametrize("mode", ["N", "A"])
def test_texts_and_bytes_are_stored_as_utf8_within_64_bytes(lab, tmp_path, case, mode):
    text = TEXTS[case]
    server = lab(lambda s, key: text(s["dev-x"]) if key == "dev-t" else s["dev-x"] * 0.5)
    r = make_root(server, tmp_path, {"!dev-x": range(12)}, point={"t": "&dev-t", "v": "&dev-v"},
              run={"CHUNK_SIZE": 5})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r.run("N", mode=mode)
    sent = points_sent(server)
    assert [p["dev-x"] for p in sent] == list(range(12))
    got = rows(r)
    want = [cut(text(p["dev-x"])) for p in sent]
    assert got["t"] == want and got["v"] == [p["dev-x"] * 0.5 for p in sent]
    texts = [text(p["dev-x"]) for p in sent]
    assert [row.decode() for row, t in zip(got["t"], texts) if isinstance(t, str)] == \
        [w.decode() for w, t in zip(want, texts) if isinstance(t, str)]  # whole characters only
    said = [str(w.message) for w in caught if w.category is RuntimeWarning]
    longer = any(len(t if isinstance(t, bytes) else t.encode()) > TEXT_BYTES for t in texts)
    assert said == (['the channel "t" of run LOG_0 of %s gave texts longer than 64 bytes, the most a text of the '
                     'run file keeps: they are stored cut to their first 64 bytes' % r.DATA_FILE] if longer else [])


@pytest.mark.filterwarnings("ignore:the instrument server .* has nothing under")
@pytest.mark.parametrize("answer, said", [
    (None, "no storage type (dtype) for values of type NoneType"),
    ({"range": 2}, "no storage type (dtype) for values of type dict"),
    ({1, 2}, "no storage type (dtype) for values of type set"),
    ([1, None], "not 'NoneType'"),  # a trace: its first value decides
])
def test_a_first_value_of_a_type_the_run_file_cannot_take_names_channel_and_type(lab, tmp_path, answer, said):
    server = lab(lambda s, key: answer if key == "dev-c" else s["dev-x"])
    r = make_root(server, tmp_path, {"!dev-x": range(5)}, point={"c": "&dev-c", "v": "&dev-v"})
    with pytest.raises(Exception) as info:
        r.run("N")
    assert 'the channel "c" gave' in str(info.value) and "run index 0 " in str(info.value)
    assert said in str(info.value)
    assert len(points_sent(server)) == 1
    assert rows(r) == {}


# ---------------------------------------------------------------- values the run file cannot take


# channel answers by point (x): the value at `bad` is one the dataset cannot
# take (without altering it or anything recorded before)
AT_ONE_POINT = {
    "text in numbers": (lambda x: "OVLD" if x == 24 else x * 0.5, 24, "'OVLD'", "could not convert string to float"),
    "text in integers": (lambda x: "3.5" if x == 7 else x, 7, "'3.5'", "invalid literal"),
    "real after a big integer": (lambda x: BIG if x == 2 else 0.5 if x == 5 else 7, 5, "0.5",
                                 "values change when stored as int64"),
    "big integer after reals": (lambda x: BIG if x == 9 else x + 0.5, 9, str(BIG),
                                "values change when stored as float64"),
    "complex after a big integer": (lambda x: -BIG if x == 1 else 1j if x == 3 else x, 3, "1j",
                                    "values change when stored as int64"),
    "integer beyond int64": (lambda x: 2 ** 70 if x == 4 else x, 4, str(2 ** 70), ""),
    "dict in numbers": (lambda x: {"range": 2} if x == 6 else x * 0.5, 6, "{'range': 2}", "dict"),
    "bytes in numbers": (lambda x: b"OVLD" if x == 11 else x * 0.5, 11, "b'OVLD'", ""),
}


@pytest.mark.parametrize("case", list(AT_ONE_POINT))
def test_a_value_the_run_file_cannot_take_ends_the_run_at_its_point(lab, tmp_path, case):
    answer, bad, shown, cause = AT_ONE_POINT[case]
    server = lab(lambda s, key: answer(20 * s["dev-o"] + s["dev-x"]) if key == "dev-v" else s["dev-x"] / 4)
    r = make_root(server, tmp_path, {"!dev-o": range(3), "!dev-x": range(20)},
              point={"v": "&dev-v", "w": "&dev-w"}, run={"CHUNK_SIZE": 10})
    with pytest.raises(Exception) as info:
        r.run("N")
    sent = points_sent(server)
    # no instrument is driven past the point that gave the value
    assert len(sent) == bad + 1
    o, x = divmod(bad, 20)
    first, _, rest = str(info.value).partition("\n")
    assert first == ('run - the channel "v" gave %s at the point of run index %d ({\'!dev-o\': %d, \'!dev-x\': %d}), '
                     "a value the run file cannot take: the run ends at this point, which is not recorded; "
                     "the points before it are in run LOG_0 of %s" % (shown, bad, o, x, r.DATA_FILE))
    assert rest.startswith('-chunk_write-, writing file "%s", the channel name "v"' % r.DATA_FILE) and cause in rest
    # every point before it kept, exactly as measured
    got = rows(r)
    before = sent[:bad]
    assert got["v"] == [answer(20 * p["dev-o"] + p["dev-x"]) for p in before]
    assert got["w"] == [p["dev-x"] / 4 for p in before] and got["!dev-x"] == [p["dev-x"] for p in before]
    assert datafile.load(r.DATA_FILE)["LOG_0"]["DATA_dim"]["w"].shape == (3, 20)


def test_a_text_in_a_trace_ends_the_run_at_its_point(lab, tmp_path):
    def trace(x):
        return "OVLD" if x == 13 else np.arange(4.0) + x

    server = lab(lambda s, key: trace(s["dev-x"]))
    r = make_root(server, tmp_path, {"!dev-x": range(25)}, trace={"tr": "&dev-tr"})
    with pytest.raises(Exception, match=r"^run - the channel \"tr\" gave 'OVLD' at the point of run index 13 "):
        r.run("N")
    sent = points_sent(server)
    assert len(sent) == 14
    assert rows(r)["tr"] == [trace(p["dev-x"]).tolist() for p in sent[:13]]


@pytest.mark.filterwarnings("ignore:the instrument server .* has nothing under")
@pytest.mark.parametrize("answer", [
    lambda x: "2.5" if x % 3 == 0 else x * 0.5,                 # a number's text: stored as that number
    lambda x: [0, 0.25, 0.5, 0.75, 1][x % 5],                   # integers and reals in turn
    lambda x: np.float32(x) / 4 if x % 2 else x * 0.25,          # numpy scalars among floats
    lambda x: None if x == 3 else x * 0.5,                       # None among reals: NaN, as it always was
    lambda x: np.int64(2 ** 53) if x % 2 else 0.5,               # integers a float64 holds exactly
])
def test_values_the_run_file_takes_never_end_the_run(lab, tmp_path, answer):
    server = lab(lambda s, key: answer(s["dev-x"]))
    r = make_root(server, tmp_path, {"!dev-x": range(25)}, point={"v": "&dev-v"}, run={"CHUNK_SIZE": 10})
    r.run("N")
    sent = points_sent(server)
    assert len(sent) == 25
    want = np.array([np.nan if v is None else float(v) for v in (answer(p["dev-x"]) for p in sent)])
    np.testing.assert_array_equal(np.asarray(rows(r)["v"], dtype=float), want)


@pytest.mark.parametrize("mode", ["N", "A"])
def test_a_text_in_a_2d_sweep_keeps_every_point_before_it(lab, tmp_path, mode):
    # a lock-in that answers "OVLD" once, at point 25 of a 3 x 20 sweep
    server = lab(lambda s, key: "OVLD" if (s["dev-o"], s["dev-x"]) == (1, 4) else s["dev-x"] + 0.5)
    r = make_root(server, tmp_path, {"!dev-o": range(3), "!dev-x": range(20)}, point={"v": "&dev-v"})
    with pytest.raises(Exception, match="run index 24 "):
        r.run("N", mode=mode)
    sent = points_sent(server)
    got = rows(r)
    assert got["v"] == [p["dev-x"] + 0.5 for p in sent[:24]] and got["!dev-x"] == [p["dev-x"] for p in sent[:24]]
    if mode == "N":
        assert len(sent) == 25


# ---------------------------------------------------------------- one chunk or two

@pytest.mark.parametrize("values, refused", [
    ([BIG, 0.5], True),
    ([0.5, BIG], True),
    ([-BIG, 0.5], True),
    ([BIG, 1j], True),
    ([np.int64(BIG), 0.5], True),
    ([2 ** 63 - 1, 0.5], True),
    ([2 ** 53, 0.5], False),
    ([3, 0.5, -7], False),
    ([True, 2, 0.5], False),
])
@pytest.mark.parametrize("earlier", [[], [0.25], [np.float32(0.25)]], ids=["new", "float64", "float32"])
def test_a_chunk_is_stored_as_its_values_in_two_chunks(tmp_path, values, refused, earlier):
    results = []
    for split in (False, True):
        fn = os.fspath(tmp_path / ("two.h5" if split else "one.h5"))
        datafile.create_basic(fn, {}, ["v"])
        datafile.vol_write(fn, {}, "LOG_0")
        if earlier:
            datafile.data_write(fn, [earlier], ["v"], "LOG_0")
        chunks = [[values[:1]], [values[1:]]] if split else [[values]]
        error = None
        for chunk in chunks:
            try:
                datafile.data_write(fn, chunk, ["v"], "LOG_0")
            except ValueError as exc:
                error = exc
                break
        stored = datafile.load_data(fn, "LOG_0").get("v")
        results.append((error, [] if stored is None else stored.tolist()))
    given = [float(v) if isinstance(v, np.floating) else v for v in earlier + values]
    for error, stored in results:
        # every stored row is the value given, exactly
        assert stored == given[:len(stored)]
        if refused:
            assert re.search(r"values change when stored as (int64|float32|float64|complex128) ", str(error))
        else:
            assert error is None and len(stored) == len(given)
    if refused:  # the one chunk is refused whole
        assert results[0][1] == given[:len(earlier)]


# ---------------------------------------------------------------- trials are few

STEADY = {
    "f": lambda x: x * 0.5,
    "f32": lambda x: np.float32(x) / 4,
    "n64": lambda x: np.float64(x) + 0.5,
    "i": lambda x: x - 20,
    "i64": lambda x: np.int64(x) * 3,
    "i32": lambda x: np.int32(x) - 7,                  # a dataset of a type of its own (int32)
    "a32": lambda x: np.arange(3, dtype=np.int32) * x,
    "mix": lambda x: [0, 0.25, 0.5, 0.75, 1][x % 5],
    "b": lambda x: x % 2 == 0,
    "lst": lambda x: [x * 0.5, 1.0, 2],
    "arr": lambda x: np.arange(3.0) + x,
    "txt": lambda x: "µ%d" % x,
    "idn": lambda x: b"ACME,%d" % x,
}


@pytest.mark.parametrize("mode", ["N", "A"])
def test_values_of_steady_types_are_written_on_the_usual_schedule(lab, tmp_path, monkeypatch, mode):
    # a point is tried alone only when a channel gives a value of a type its
    # dataset has not taken before: a few times a run, not at every point
    server = lab(lambda s, key: STEADY[key[4:]](s["dev-x"]))
    r = make_root(server, tmp_path, {"!dev-x": range(50)}, point={k: "&dev-" + k for k in STEADY})
    writes = []
    real_write = datafile.data_write

    def counted(fn, chunk, names, key):
        writes.append(min(len(column) for column in chunk))
        return real_write(fn, chunk, names, key)

    monkeypatch.setattr(datafile, "data_write", counted)
    r.run("N", mode=mode)
    sent = points_sent(server)
    assert len(sent) == 50 and sum(writes) == 50
    # the writes after point 0 (every 50 points) and at the end, and a trial
    # or two (the first float of "mix" after its integer 0)
    assert len(writes) <= 2 + 2, writes
    got = rows(r)
    for name, answer in STEADY.items():
        want = [answer(p["dev-x"]) for p in sent]
        if isinstance(want[0], str):
            want = [w.encode() for w in want]
        elif isinstance(want[0], np.ndarray):
            want = [w.tolist() for w in want]
        assert got[name] == want, name
