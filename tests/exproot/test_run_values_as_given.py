"""Every value an instrument gives is stored as it gave it, on the values a
lab's path makes: numpy's narrow floats from a binary trace's decoder
followed by ordinary floats, a status query that answers None among texts or
booleans, sweeps over texts with units and over integers beyond 2**53 (bytes
among texts: test_run_values.py)."""
import os

import numpy as np
import pytest

from Vesk.Utils import datafile

from run_support import BIG, Lab, cut, make_root, points_sent, wire


@pytest.fixture
def lab(rep_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def start(answer):
        return rep_server(Lab(answer))

    return start


def stored(r):
    return datafile.load_data(r.DATA_FILE, r.LOG_KEY)


def as_stored(value):
    """A text as a text dataset holds it: its UTF-8 bytes (bytes as they are)."""
    return value.encode() if isinstance(value, str) else value


# ---------------------------------------------------------------- narrow floats, then ordinary ones

NARROW_FIRST = {
    # (answer at point x, the stored type)
    "float32, then floats": (lambda x: np.float32(0.1) if x == 0 else x / 3, np.float64),
    "float32, then numpy float64": (lambda x: np.float32(0.1) if x < 3 else np.float64(x / 3), np.float64),
    "float32, then 1e300": (lambda x: np.float32(0.1) if x < 4 else 1e300 * x, np.float64),
    "float16, then floats": (lambda x: np.float16(0.1) if x % 5 == 0 else x * 0.1, np.float64),
    "float32, then floats it holds": (lambda x: np.float32(0.1) if x < 2 else x * 0.25, np.float32),
    "float32, floats it holds, then others": (lambda x: np.float32(0.1) if x < 2 else x * 0.25 if x < 9
                                              else x * 0.1, np.float64),
    "complex64, then complex": (lambda x: np.complex64(1 + 0.1j) if x < 3 else complex(x, 0.1), np.complex128),
    "float32, then complex": (lambda x: np.float32(0.1) if x < 3 else complex(0.1, x), np.complex128),
    "float32, then NaN": (lambda x: float("nan") if x == 5 else np.float32(0.1), np.float32),
}


@pytest.mark.parametrize("case", list(NARROW_FIRST))
@pytest.mark.parametrize("mode", ["N", "A"])
def test_a_narrow_float_first_keeps_every_later_value_exactly(lab, tmp_path, case, mode):
    answer, dtype = NARROW_FIRST[case]
    server = lab(lambda s, key: answer(s["dev-x"]))
    r = make_root(server, tmp_path, {"!dev-x": range(14)}, point={"v": "&dev-v"}, run={"CHUNK_SIZE": 4})
    r.run("N", mode=mode)
    sent = points_sent(server)
    assert len(sent) == 14
    got = stored(r)["v"]
    assert got.dtype == dtype
    # every stored value equals the one the instrument gave (NaN where it gave NaN)
    np.testing.assert_array_equal(got.astype(complex), [complex(answer(p["dev-x"])) for p in sent])


# ---------------------------------------------------------------- None among texts and booleans

NONE_ENDS_THE_RUN = {
    # (answer at point x, the point that answers None)
    "texts": (lambda x: None if x == 7 else "OK %d µA" % x, 7),
    "bytes": (lambda x: None if x == 4 else b"STAT:%d" % x, 4),
    "a text trace": (lambda x: ["°C", None] if x == 6 else ["°C", "mV %d" % x], 6),
    "booleans": (lambda x: None if x == 5 else x % 3 == 0, 5),  # numpy reads None as false
}


@pytest.mark.filterwarnings("ignore:the instrument server .* has nothing under")
@pytest.mark.parametrize("case", list(NONE_ENDS_THE_RUN))
@pytest.mark.parametrize("mode", ["N", "A"])
def test_none_among_texts_or_booleans_ends_the_run_at_its_point(lab, tmp_path, case, mode):
    answer, bad = NONE_ENDS_THE_RUN[case]
    server = lab(lambda s, key: answer(s["dev-x"]) if key == "dev-st" else s["dev-x"] + 0.5)
    r = make_root(server, tmp_path, {"!dev-x": range(20)}, point={"st": "&dev-st", "v": "&dev-v"},
                  run={"CHUNK_SIZE": 3})
    with pytest.raises(ValueError) as info:
        r.run("N", mode=mode)
    assert str(info.value).startswith(
        "run - the channel \"st\" gave %r at the point of run index %d ({'!dev-x': %d}), a value the run file "
        "cannot take: the run ends at this point" % (answer(bad), bad, bad))
    sent = points_sent(server)
    if mode == "N":
        assert len(sent) == bad + 1  # no instrument set past it
    got = stored(r)
    want = [answer(p["dev-x"]) for p in sent[:bad]]
    assert got["st"].tolist() == [[as_stored(t) for t in w] if isinstance(w, list) else as_stored(w) for w in want]
    assert got["v"].tolist() == [p["dev-x"] + 0.5 for p in sent[:bad]]


# ---------------------------------------------------------------- sweeps over texts

TEXT_SWEEPS = [
    ["A", "B", "µΩ"],
    ["25 °C", "4 K", "300 mK"],
    ["range " + "µ" * 40, "Ω"],                 # longer than 64 bytes: cut at a character boundary
    [b"\xb0C", "°C"],                            # bytes as an instrument takes them, then a text
]


@pytest.mark.filterwarnings("ignore:the channel .* gave texts longer than 64 bytes")
@pytest.mark.parametrize("values", TEXT_SWEEPS)
@pytest.mark.parametrize("choose", ["N", "A"])
def test_a_sweep_over_texts_is_recorded_as_utf8(lab, tmp_path, values, choose):
    server = lab(lambda s, key: len(s["dev-u"]) + 0.5)
    r = make_root(server, tmp_path, {"!dev-u": values}, point={"v": "&dev-v"})
    for n in range(2):  # a second run appends to the same file when asked
        r.run(choose)
        sent = points_sent(server)[-len(values):]
        assert [p["dev-u"] for p in sent] == values
        kept = [cut(v) for v in values]
        assert datafile.load_vol(r.DATA_FILE, r.LOG_KEY)["!dev-u"].tolist() == kept
        got = stored(r)
        assert got["!dev-u"].tolist() == kept
        assert got["v"].tolist() == [len(v) + 0.5 for v in values]
        assert r.LOG_KEY == ("LOG_%d" % n if choose == "A" else "LOG_0")


# ---------------------------------------------------------------- sweeps beyond 2**53

@pytest.mark.parametrize("values, refused", [
    ([BIG, 0.5], True),
    ([0.5, BIG], True),
    ([-BIG, 1j], True),
    ([np.int64(BIG), 0.5], True),
    ([np.float32(0.5), BIG], True),
    ([2 ** 53, 0.5], False),                      # a float64 holds 2**53
    ([BIG, 3, -BIG], False),                      # integers alone: int64
    ([BIG, np.int32(3)], False),
])
def test_sweep_values_are_stored_exactly_or_refused_before_anything(lab, tmp_path, values, refused):
    server = lab(lambda s, key: 0.5)
    save = tmp_path / "save"
    save.mkdir()
    r = make_root(server, save, {"!dev-x": values}, point={"v": "&dev-v"})
    if refused:
        with pytest.raises(ValueError) as info:
            r.run("N")
        big = next(v for v in values if abs(v) == BIG)
        assert str(info.value).startswith('run - the sweep of setting "!dev-x" holds the integer %r among ' % big)
        assert "no storage type of the run file holds them all exactly" in str(info.value)
        assert wire(server) == [] and os.listdir(save) == []
        return
    r.run("N")
    assert [p["dev-x"] for p in points_sent(server)] == values
    vols = datafile.load_vol(r.DATA_FILE, r.LOG_KEY)["!dev-x"]
    assert vols.tolist() == values and stored(r)["!dev-x"].tolist() == values
