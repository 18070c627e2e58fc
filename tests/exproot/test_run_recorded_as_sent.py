"""Runs record what the instrument server was sent, row by row, on settings a
lab writes every day: sweeps given as one-use iterables, a settings folder
that holds the save directory, channels whose values widen from bool to
complex, texts longer than a run file keeps, and channel names that lose
characters when stored."""
import itertools
import os
import warnings

import h5py
import numpy as np
import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import datafile

from run_support import Lab, points_sent, wire


@pytest.fixture
def lab(rep_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def start(answer=lambda state, key: 0.5):
        return rep_server(Lab(answer))

    return start


def run_rows(path, key):
    return {name: ds.tolist() for name, ds in datafile.load_data(path, key).items()}


def build(server, save, sweeps, point=None, run=None):
    """A Root on `server` sweeping `sweeps` (key -> sweep value) in that
    order, saving under `save`/"exp"."""
    r = ex.Root(server.addr)
    doc = {"RUN": {"SAVE_PATH_MAJ": os.fspath(save), "SAVE_PATH_MNR": "exp"}}
    doc["RUN"].update(run or {})
    r.load(doc)
    for key, sweep in sweeps.items():
        r[key] = sweep
    if point:
        r.ap(**point)
    return r


# ---------------------------------------------------------------- one-use sweeps

VALUES = {"!dev-p": [10, 20], "!dev-o": [1, 2], "!dev-x": [0.0, 0.5, 1.0]}
ONE_USE = {
    "outer generator": lambda: {"!dev-o": ex.vol(i for i in [1, 2]), "!dev-x": ex.vol([0.0, 0.5, 1.0])},
    "inner generator": lambda: {"!dev-o": ex.vol([1, 2]), "!dev-x": ex.vol(float(x) / 2 for x in range(3))},
    "inner map": lambda: {"!dev-o": ex.vol([1, 2]), "!dev-x": ex.vol(map(float, [0, 0.5, 1]))},
    "inner iter": lambda: {"!dev-o": ex.vol([1, 2]), "!dev-x": ex.vol(iter([0.0, 0.5, 1.0]))},
    "three levels": lambda: {"!dev-p": ex.vol(iter([10, 20])), "!dev-o": ex.vol(x for x in (1, 2)),
                             "!dev-x": ex.vol(map(float, [0, 0.5, 1]))},
    "single sweep": lambda: {"!dev-x": ex.vol(x / 2 for x in range(3))},
}


@pytest.mark.parametrize("case", list(ONE_USE))
@pytest.mark.parametrize("mode", ["N", "A"])
def test_one_use_sweeps_are_measured_over_their_values(lab, tmp_path, case, mode):
    server = lab(lambda s, key: 10 * s["dev-x"] + s.get("dev-o", 0))
    sweeps = ONE_USE[case]()
    r = build(server, tmp_path, sweeps, point={"v": "&dev-v"}, run={"CHUNK_SIZE": 4})
    grid = list(itertools.product(*(VALUES[k] for k in sweeps)))
    for n in (1, 2):  # a second run of the same objects measures them all again
        r.run("N", mode=mode)
        assert len(points_sent(server)) == n * len(grid)
        sent = points_sent(server)[-len(grid):]
        assert [tuple(p[k[1:]] for k in sweeps) for p in sent] == grid
        rows = run_rows(r.DATA_FILE, r.LOG_KEY)
        assert rows["!dev-x"] == [p["dev-x"] for p in sent]
        assert rows["v"] == [10 * p["dev-x"] + p.get("dev-o", 0) for p in sent]
        vols = datafile.load_vol(r.DATA_FILE, r.LOG_KEY)
        assert {k: v.tolist() for k, v in vols.items()} == {k: VALUES[k] for k in sweeps}


@pytest.mark.parametrize("definition", [
    lambda: (x for x in range(3)), lambda: map(float, range(3)), lambda: iter([1, 2]),
])
@pytest.mark.parametrize("key", ["!dev-x", "!dev-o"])
def test_one_use_definition_put_in_later_is_refused_before_anything(lab, tmp_path, definition, key):
    server = lab()
    save = tmp_path / "save"
    save.mkdir()
    r = build(server, save, {"!dev-o": ex.vol([1, 2]), "!dev-x": ex.vol([0.0, 1.0])}, run={"GRAPHER": "plot"})
    r[key].arg = definition()
    with pytest.raises(TypeError, match='the sweep of setting "%s" is a one-use iterable' % key):
        r.run("N")
    assert wire(server) == [] and os.listdir(save) == []


# ---------------------------------------------------------------- settings folder holding the save directory

def make_lab_folder(tmp_path):
    lab_dir = tmp_path / "lab"
    (lab_dir / "cfg").mkdir(parents=True)
    (lab_dir / "data").mkdir()
    (lab_dir / "notes.txt").write_text("notes")
    (lab_dir / "cfg" / "a.json").write_text("{}")
    return lab_dir


@pytest.mark.parametrize("save_maj, entry, copy", [
    ("lab/data", ".", "{tmp}/lab"),
    ("lab/data", "lab", "lab"),
    ("lab/data", "lab/", "lab"),
    ("lab/data", "./lab", "lab"),
    ("lab/data", "lab/data", "lab/data"),
    ("lab/data", "lab/cfg/../", "lab"),
    ("lab/data", "{abs}/lab", "lab"),
    ("{abs}/lab/data", "lab", "lab"),
    ("{abs}/lab/data", "{abs}", "{tmp}/lab"),
    ("lab/link", "lab", "lab"),               # the save folder reached through a link inside the folder
])
def test_settings_folder_holding_the_save_directory(lab, tmp_path, save_maj, entry, copy):
    lab_dir = make_lab_folder(tmp_path)
    (lab_dir / "link").symlink_to(lab_dir / "data")
    fill = {"abs": os.fspath(tmp_path), "tmp": tmp_path.name}
    server = lab(lambda s, key: 2 * s["dev-x"])
    r = build(server, save_maj.format(**fill), {"!dev-x": ex.vol([0, 1, 2])}, point={"v": "&dev-v"},
              run={"DIR_TO_SAVE": [entry.format(**fill)]})
    saved = []
    for n in range(2):
        r.run("N")
        sent = points_sent(server)[-3:]
        assert len(points_sent(server)) == 3 * (n + 1)
        assert run_rows(r.DATA_FILE, r.LOG_KEY) == {"!dev-x": [0, 1, 2], "v": [2 * p["dev-x"] for p in sent]}
        save = os.path.realpath(r.SAVE_PATH)
        saved.append(os.path.basename(save))
        target = os.path.join(save, copy.format(**fill))
        if copy != "lab/data":
            assert os.path.isfile(os.path.join(target, "notes.txt"))
            assert os.path.isfile(os.path.join(target, "cfg", "a.json"))
        # the copy left out the run's own save directory wherever it met it
        files = 0
        for where, dirs, names in os.walk(save):
            assert os.path.basename(save) not in dirs
            files += len(names)
        assert files <= 12
    assert saved == ["exp", "exp_1"]


# ---------------------------------------------------------------- widening channels

WIDENING = {
    # the sweep: an integer first, fractions after
    "int sweep, fractions": ([0, 0.25, 0.5, 0.75, 1] * 5, lambda x: x),
    "first answer 0": (list(range(25)), lambda x: 0 if x == 0 else x / 4),
    "bool then int": (list(range(25)), lambda x: x == 0 or x),
    "float then complex": ([0.5 * i for i in range(25)], lambda x: x if x < 7 else complex(x, -1)),
    "bool, int, float, complex": (list(range(25)), lambda x: [True, 3, 2.5, 1j][min(x // 3, 3)]),
    "big integers then reals": (list(range(25)), lambda x: 2 ** 52 + x if x < 12 else x + 0.5),
}


@pytest.mark.parametrize("case", list(WIDENING))
@pytest.mark.parametrize("mode", ["N", "A"])
def test_widening_channels_keep_every_point_exactly(lab, tmp_path, case, mode):
    xs, answer = WIDENING[case]
    server = lab(lambda s, key: answer(s["dev-x"]))
    r = build(server, tmp_path, {"!dev-o": ex.vol([0, 1]), "!dev-x": ex.vol(list(xs))},
              point={"v": "&dev-v"}, run={"CHUNK_SIZE": 7})
    r.run("N", mode=mode)
    sent = points_sent(server)
    assert len(sent) == 2 * len(xs)
    rows = datafile.load_data(r.DATA_FILE, r.LOG_KEY)
    want_x = [p["dev-x"] for p in sent]
    want_v = [answer(p["dev-x"]) for p in sent]
    assert rows["!dev-x"].tolist() == want_x and rows["v"].tolist() == want_v
    assert rows["v"].dtype == np.asarray(want_v).dtype
    assert rows["!dev-x"].dtype == np.asarray(xs).dtype


def test_text_after_widening_ends_the_run_at_its_point(lab, tmp_path):
    # a text where numbers were recorded ends the run at the point that gave
    # it: the points before it are in the run file, their values exact, the
    # widened ones too, and no instrument is driven past it
    def answer(x):
        return "overload" if x == 17 else 0 if x == 0 else x / 4 if x < 14 else complex(x, 1)

    server = lab(lambda s, key: answer(s["dev-x"]))
    r = build(server, tmp_path, {"!dev-x": ex.vol(list(range(25)))}, point={"v": "&dev-v"})
    with pytest.raises(ValueError) as info:
        r.run("N")
    assert str(info.value).startswith(
        "run - the channel \"v\" gave 'overload' at the point of run index 17 ({'!dev-x': 17})")
    sent = points_sent(server)
    assert [p["dev-x"] for p in sent] == list(range(18))
    kept = datafile.load_data(r.DATA_FILE, r.LOG_KEY)
    assert kept["v"].dtype == np.complex128 and kept["!dev-x"].tolist() == list(range(17))
    assert kept["v"].tolist() == [answer(p["dev-x"]) for p in sent[:17]]


# ---------------------------------------------------------------- texts beyond 64 bytes

def test_texts_cut_are_said_once_per_run_and_channel(lab, tmp_path):
    idn = "ACME INSTRUMENTS,MODEL 7,SERIAL 0042,FIRMWARE 1.2.3 build 2026-12-17 x"  # 72 bytes
    texts = {"dev-idn": lambda x: idn + str(x), "dev-st": lambda x: "OK %d" % x,
             "dev-late": lambda x: "late " * (14 if x >= 20 else 1)}
    server = lab(lambda s, key: texts[key](s["dev-x"]))
    r = build(server, tmp_path, {"!dev-o": ex.vol([0, 1]), "!dev-x": ex.vol(list(range(25)))},
              point={"idn": "&dev-idn", "st": "&dev-st", "late": "&dev-late"})
    for n, choose in enumerate(["N", "A"]):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r.run(choose)
        said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
        assert len(said) == 2, said
        for name, text in zip(["idn", "late"], said):
            assert text.startswith('the channel "%s" of run LOG_%d of %s gave texts longer than 64 bytes'
                                   % (name, n, r.DATA_FILE))
            assert text.endswith("stored cut to their first 64 bytes")
        assert len(points_sent(server)) == 50 * (n + 1)
        sent = points_sent(server)[-50:]
        rows = run_rows(r.DATA_FILE, r.LOG_KEY)
        for name, key in (("idn", "dev-idn"), ("st", "dev-st"), ("late", "dev-late")):
            assert rows[name] == [texts[key](p["dev-x"]).encode()[:64] for p in sent]
    assert r.LOG_KEY == "LOG_1"


# ---------------------------------------------------------------- names that lose characters when stored

@pytest.mark.parametrize("first, second, appended", [
    ("I_µA", "I_ΩA", False),    # both stored as "I_A": two channels under one name list
    ("I_µA", "I_µA", False),    # the file cannot tell: a new save directory as for other channels
    ("R_Ω", "R_", False),
    ("I_uA", "I_uA", True),
    ("I_uA", "I_nA", False),
    ("x" * 130, "x" * 129, False),
    ("x" * 128, "x" * 128, True),
])
def test_channel_names_that_lose_characters_never_share_a_file(lab, tmp_path, first, second, appended):
    server = lab(lambda s, key: s["dev-x"] + 0.5)
    runs = []
    for name in (first, second):
        r = build(server, tmp_path, {"!dev-x": ex.vol([0, 1, 2])}, point={name: "&dev-v"})
        r.run("A")
        runs.append((r.SAVE_PATH, r.DATA_FILE, r.LOG_KEY))
        sent = points_sent(server)[-3:]
        assert run_rows(r.DATA_FILE, r.LOG_KEY)[name] == [p["dev-x"] + 0.5 for p in sent]
    (dir1, file1, key1), (dir2, file2, key2) = runs
    if appended:
        assert (dir2, file2, key2) == (dir1, file1, "LOG_1")
    else:
        assert dir2 == dir1 + "_1" and key2 == "LOG_0"
        with h5py.File(file1, "r") as f:
            assert list(f.keys()) == ["CHANNEL_NAMES", "LOG_0", "VOL_NAMES"]
            assert list(f["LOG_0/DATA"].keys()) == sorted([first, "!dev-x"])
