import os

import h5py
import numpy as np
import pytest

from Vesk.Utils import datafile as df


# ---------------------------------------------------------------- directory candidates

@pytest.mark.parametrize("present,expected", [
    ([], (None, "P")),
    (["P"], ("P", "P_1")),
    (["P", "P_1", "P_2"], ("P_2", "P_3")),
    (["P", "P_2"], ("P", "P_1")),          # a gap ends the series
    (["P", "file:P_1"], ("P_1", "P_2")),   # a plain file counts
])
def test_dir_choices(tmp_path, present, expected):
    for entry in present:
        if entry.startswith("file:"):
            (tmp_path / entry[5:]).write_text("x")
        else:
            (tmp_path / entry).mkdir()
    base = str(tmp_path / "P")
    pre, new = df.dir_choices(base)
    full = lambda e: None if e is None else str(tmp_path / e)
    assert (pre, new) == (full(expected[0]), full(expected[1]))


def test_dir_choices_trailing_separator_and_broken_link(tmp_path):
    (tmp_path / "P").mkdir()
    os.symlink(tmp_path / "nowhere", tmp_path / "P_1")
    assert df.dir_choices(str(tmp_path / "P") + os.sep) == (
        str(tmp_path / "P") + os.sep, str(tmp_path / "P_1"))


# ---------------------------------------------------------------- creation and names

def stored(fn, name):
    with h5py.File(fn, "r") as f:
        ds = f[name]
        return ds.dtype, ds.shape, ds[()].tolist()


def test_create_basic_writes_name_lists_and_truncates(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"freq": [1], "amp": [2]}, ["V", "I"])
    assert stored(fn, "VOL_NAMES") == (np.dtype("S128"), (2,), [b"freq", b"amp"])
    assert stored(fn, "CHANNEL_NAMES") == (np.dtype("S128"), (2,), [b"V", b"I"])
    for k in range(3):
        df.vol_write(fn, {"freq": [1.0]}, "LOG_%d" % k)
    df.set_attr(fn, "IMPORTANT", True)
    df.create_basic(fn)
    with h5py.File(fn, "r") as f:
        assert sorted(f.keys()) == ["CHANNEL_NAMES", "VOL_NAMES"]
        assert len(f.attrs) == 0
    assert stored(fn, "VOL_NAMES")[1:] == ((0,), [])
    assert stored(fn, "CHANNEL_NAMES")[1:] == ((0,), [])
    assert df.load_basic(fn) == ([], [], [])


# ---------------------------------------------------------------- names planted beside the run file
@pytest.mark.parametrize("kind", ["link", "dir", "file"])
@pytest.mark.parametrize("cover", [False, True], ids=["new", "cover"])
def test_create_basic_never_uses_a_planted_name(tmp_path, planted, kind, cover):
    folder = tmp_path / "run"
    folder.mkdir()
    fn = str(folder / "DATA.hdf5")
    if cover:
        df.create_basic(fn, {"old": [1]}, ["old"])
    # the names a process of this pid would once have written through
    for path in (fn + ".creating-%d" % os.getpid(), fn + ".probe"):
        planted.plant(path, kind)
    df.create_basic(fn, {"x": [1]}, ["a"])
    assert df.load_basic(fn) == (["a"], ["x"], [])
    planted.check()
    assert sorted(os.listdir(folder)) == sorted(os.path.basename(p) for p in list(planted.paths) + [fn])


def test_create_basic_replaces_a_link_at_its_own_name_not_its_target(tmp_path, planted):
    fn = str(tmp_path / "DATA.hdf5")
    os.symlink(planted.victim, fn)
    df.create_basic(fn, {"x": [1]}, ["a"])
    assert not os.path.islink(fn) and df.load_basic(fn) == (["a"], ["x"], [])
    planted.check()


def test_create_basic_keeps_a_file_that_appeared_meanwhile(tmp_path, monkeypatch):
    fn = str(tmp_path / "DATA.hdf5")
    real = df.get_vnames

    def get_vnames(vols):  # called while the new file is written
        with open(fn, "wb") as f:
            f.write(b"theirs")
        return real(vols)

    monkeypatch.setattr(df, "get_vnames", get_vnames)
    with pytest.raises(FileExistsError) as info:
        df.create_basic(fn, {"x": [1]}, ["a"])
    assert info.value.filename == fn
    with open(fn, "rb") as f:
        assert f.read() == b"theirs"
    assert os.listdir(tmp_path) == ["DATA.hdf5"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o666])
def test_covering_keeps_the_file_mode(tmp_path, mode):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"old": [1]}, ["old"])
    os.chmod(fn, mode)
    df.create_basic(fn, {"x": [1]}, ["a"])
    assert os.stat(fn).st_mode & 0o7777 == mode
    assert df.load_basic(fn) == (["a"], ["x"], [])


def test_create_basic_at_the_name_length_limit(tmp_path):
    """A run file name of the longest length the file system takes: the
    private folder it is made in gets a name within that length too."""
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    name = "\u6e2c" * ((limit - 3) // 3) + ".h5"
    assert len(os.fsencode(name)) > limit - 3
    fn = str(tmp_path / name)
    for _ in ("made", "covered"):
        df.create_basic(fn, {"x": [1]}, ["a"])
        assert df.load_basic(fn) == (["a"], ["x"], [])
        assert os.listdir(tmp_path) == [name]


def test_shortened_names_never_append(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    long_name = "x" * 130
    names = ["I (µA)", long_name]
    df.create_basic(fn, {"B (µT)": None}, names)
    cn, vn, keys = df.load_basic(fn)
    assert cn == ["I (A)", "x" * 128] and vn == ["B (T)"] and keys == []
    # a name that does not survive storing cannot be told from another name
    # that shortens to the same entry: no run appends under it
    assert df.append_able(fn, {"B (µT)": None}, names) is False
    assert df.append_able(fn, {"B (ΩT)": 0}, ["I (A)", "x" * 128]) is False
    assert df.append_able(fn, {"B (T)": 0}, ["I (ΩA)", "x" * 128]) is False
    assert df.append_able(fn, {"B (T)": 0}, ["I (A)", "x" * 129]) is False
    # the names as stored are names of their own and append
    assert df.append_able(fn, {"B (T)": 0}, ["I (A)", "x" * 128]) is True


@pytest.mark.parametrize("made, given, expected", [
    # the file's list says "R_", but its run recorded the channel "R_Ω"
    (({"B": 0}, ["R_Ω"]), ({"B": 0}, ["R_"]), False),
    (({"B (µT)": 0}, ["v"]), ({"B (T)": 0}, ["v"]), False),
    (({"B": 0}, ["R_"]), ({"B": 0}, ["R_"]), True),
    (({"B/x": 0}, ["V/I", "w"]), ({"B/x": 0}, ["V/I", "w"]), True),   # names that make groups
    (({"B/x": 0}, ["V/I", "w"]), ({"B/x": 0}, ["V/J", "w"]), False),
])
def test_append_able_reads_the_runs_own_names(tmp_path, made, given, expected):
    fn = str(tmp_path / "DATA.hdf5")
    vols, names = made
    df.create_basic(fn, vols, names)
    df.vol_write(fn, {k: [1, 2] for k in vols}, "LOG_0")
    df.data_write(fn, [[1.0]] * len(names), names, "LOG_0")
    assert df.append_able(fn, *given) is expected


@pytest.mark.parametrize("vols,pn_,expected", [
    ({"x": 1, "y": 2}, ["a", "b"], True),
    ({"y": 1, "x": 2}, ["a", "b"], False),
    ({"x": 1, "y": 2}, ["b", "a"], False),
    ({"x": 1, "y": 2}, ["a"], False),
    ({"x": 1, "y": 2}, ["a", "b", "c"], False),
    ({"x": 1}, ["a", "b"], False),
    ({"x": 1, "y": 2, "z": 3}, ["a", "b"], False),
    ({"x": 1, 5: 2}, ["a", "b"], False),
])
def test_append_able(tmp_path, vols, pn_, expected):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": 0, "y": 0}, ["a", "b"])
    df.vol_write(fn, {"x": [1, 2]}, "LOG_0")
    df.data_write(fn, [[1.0], [2.0]], ["a", "b"], "LOG_0")
    assert df.append_able(fn, vols, pn_) is expected


def test_append_able_missing_file_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        df.append_able(str(tmp_path / "nope.hdf5"), {}, [])


@pytest.mark.parametrize("call", [
    lambda fn: df.create_basic(fn, {}, ("a",)),
    lambda fn: df.create_basic(fn, None, []),
    lambda fn: df.append_able(fn, {}, ("a",)),
    lambda fn: df.append_able(fn, None),
])
def test_type_errors_leave_file(tmp_path, call):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": 0}, ["a"])
    before = open(fn, "rb").read()
    with pytest.raises(TypeError, match=r"^Argument '(vols|pn_)' has incorrect type \(expected (dict|list), got (tuple|NoneType)\)$"):
        call(fn)
    assert open(fn, "rb").read() == before


def test_create_basic_fn_type_and_non_text_name(tmp_path):
    with pytest.raises(TypeError, match="Argument 'fn'"):
        df.create_basic(tmp_path / "DATA.hdf5")
    fn = str(tmp_path / "DATA.hdf5")
    with pytest.raises(AttributeError):
        df.create_basic(fn, {}, ["ok", 3])
    # a failed creation leaves no file that is not a run file
    assert os.listdir(tmp_path) == []
    # and an existing run file stays as it was
    df.create_basic(fn, {}, ["old"])
    with pytest.raises(AttributeError):
        df.create_basic(fn, {}, ["ok", 3])
    assert df.append_able(fn, pn_=["old"]) is True
    assert os.listdir(tmp_path) == ["DATA.hdf5"]


def test_defaults_mean_no_names(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn)
    assert df.append_able(fn) is True
    df.create_basic(fn, pn_=["v"])
    assert df.append_able(fn) is False
    assert df.append_able(fn, pn_=["v"]) is True


@pytest.mark.parametrize("present,expected", [
    ([], (None, "LOG_0")),
    ([0, 1, 2], ("LOG_2", "LOG_3")),
    ([0, 2], ("LOG_0", "LOG_1")),
    ([1], (None, "LOG_0")),
])
def test_log_key_choices(tmp_path, present, expected):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn)
    with h5py.File(fn, "a") as f:
        for k in present:
            f.create_group("LOG_%d" % k)
    assert df.log_key_choices(fn) == expected


def test_log_key_counts_any_member_kind(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn)
    with h5py.File(fn, "a") as f:
        f["LOG_0"] = 1          # a dataset
    assert df.log_key_choices(fn) == ("LOG_0", "LOG_1")


def test_load_basic_lists_runs_in_name_order(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": 0}, ["v"])
    for k in range(12):
        df.vol_write(fn, {"x": [1.0]}, "LOG_%d" % k)
    with h5py.File(fn, "a") as f:
        f.create_group("LOGBOOK")
        f.create_group("OTHER")
    cn, vn, keys = df.load_basic(fn)
    assert (cn, vn) == (["v"], ["x"])
    # byte order: "B" sorts before "_"
    assert keys == ["LOGBOOK", "LOG_0", "LOG_1", "LOG_10", "LOG_11"] + ["LOG_%d" % k for k in range(2, 10)]


def test_load_basic_refuses_non_ascii_entries(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    with h5py.File(fn, "w") as f:
        f["VOL_NAMES"] = np.array([b"x"], dtype="S128")
        f["CHANNEL_NAMES"] = np.array(["é".encode()], dtype="S128")
    with pytest.raises(UnicodeDecodeError):
        df.load_basic(fn)
    with pytest.raises(UnicodeDecodeError):
        df.append_able(fn, {"x": 0}, ["e"])
    assert df.append_able(fn, {"x": 0}, ["e", "f"]) is False   # counts differ first


@pytest.mark.parametrize("func", ["load_basic", "log_key_choices", "append_able"])
def test_readers_of_names_on_bad_files(tmp_path, func):
    missing = str(tmp_path / "missing.hdf5")
    with pytest.raises(FileNotFoundError):
        getattr(df, func)(missing)
    junk = tmp_path / "junk.hdf5"
    junk.write_bytes(b"not an hdf5 file at all")
    with pytest.raises(OSError):
        getattr(df, func)(str(junk))
    assert junk.read_bytes() == b"not an hdf5 file at all"
