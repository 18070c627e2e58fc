import h5py
import numpy as np
import pytest

from Vesk.Utils import datafile as df


def nan_equal(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


@pytest.fixture
def worked(tmp_path):
    """The worked example: grid x (2 values) by y (3 values), 4 points recorded."""
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": None, "y": None}, ["v", "tr"])
    df.vol_write(fn, {"x": [0.5, 1.5], "y": [1, 2, 3]}, "LOG_0")
    traces = [np.arange(5.0) + 10 * k for k in range(4)]
    df.data_write(fn, [[7], traces[:1]], ["v", "tr"], "LOG_0")
    df.data_write(fn, [[8, 9, 10], traces[1:]], ["v", "tr"], "LOG_0")
    return fn, traces


def test_worked_example_round_trip(worked):
    fn, traces = worked
    run = df.load(fn)
    assert list(run) == ["CHANNEL_NAMES", "VOL_NAMES", "LOG_0", "LOGS"]
    assert run["CHANNEL_NAMES"] == ["v", "tr"] and run["VOL_NAMES"] == ["x", "y"]
    assert run["LOGS"] == ["LOG_0"]
    log = run["LOG_0"]
    assert list(log) == ["VOLS", "DATA", "DATA_dim"]
    assert log["VOLS"]["x"].tolist() == [0.5, 1.5] and log["VOLS"]["y"].tolist() == [1, 2, 3]
    assert list(log["DATA"]) == ["tr", "v"] == list(log["DATA_dim"])
    assert log["DATA"]["v"].tolist() == [7, 8, 9, 10]
    v = log["DATA_dim"]["v"]
    assert v.dtype == np.float64 and v.shape == (2, 3)
    assert nan_equal(v, [[7.0, 8.0, 9.0], [10.0, np.nan, np.nan]])
    tr = log["DATA_dim"]["tr"]
    assert tr.shape == (2, 3, 5)
    assert nan_equal(tr[0], traces[:3]) and nan_equal(tr[1, 0], traces[3])
    assert np.isnan(tr[1, 1:]).all()


def test_rows_past_the_grid_are_dropped(worked):
    fn, _ = worked
    df.data_write(fn, [[11, 12, 13, 14], [np.zeros(5)] * 4], ["v", "tr"], "LOG_0")
    v = df.load_log(fn, "LOG_0")["DATA_dim"]["v"]
    assert v.tolist() == [[7.0, 8.0, 9.0], [10.0, 11.0, 12.0]]


@pytest.mark.parametrize("D,shape_,expected", [
    (np.array([3, 4]), [], np.array(3.0)),                     # no sweep: one grid position
    (np.array([[1, 2], [3, 4]]), (), np.array([1.0, 2.0])),
    (np.array([1, 2]), [0], np.zeros(0)),                      # a sweep without values
    (np.array([True, False]), [3], np.array([1.0, 0.0, np.nan])),
    (np.array([1j]), [2], np.array([1j, complex(np.nan, np.nan)])),
    (np.array([1.5], dtype=np.float32), [2], np.array([1.5, np.nan], dtype=np.float32)),
    (np.array([b"a", b"bc"], dtype="S64"), [2, 2], np.array([[b"a", b"bc"], [b"", b""]], dtype="S64")),
    ([1, 2, 3], iter([3]), np.array([1.0, 2.0, 3.0])),
])
def test_ser_to_shape(D, shape_, expected):
    got = df.ser_to_shape(D, shape_)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    if expected.dtype.kind == "c":
        assert nan_equal(got.real, expected.real) and nan_equal(got.imag, expected.imag)
    else:
        assert nan_equal(got, expected) if expected.dtype.kind != "S" else (got == expected).all()


@pytest.mark.parametrize("D,error", [
    (np.float64(2.0), IndexError),
    (np.zeros(0), IndexError),
    (np.zeros(0, dtype="S64"), IndexError),            # text rows: no first value either
    (np.zeros((1,) * 5), Exception),
    (np.zeros((1,) * 5, dtype="S64"), Exception),
])
def test_ser_to_shape_failures(D, error):
    with pytest.raises(error) as info:
        df.ser_to_shape(D, [2])
    if error is Exception:
        assert str(info.value) == "-decide_type- dimention too high"


@pytest.mark.parametrize("basic,error,message", [
    (([], ["x"]), ValueError, "not enough values to unpack (expected 3, got 2)"),
    (([], [], [], []), ValueError, "too many values to unpack (expected 3)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_load_unpacks_the_names_like_the_interpreter(worked, monkeypatch, basic, error, message):
    fn, _ = worked
    monkeypatch.setattr(df, "load_basic", lambda fn: basic)
    for call in (lambda: df.load(fn), lambda: df.load_log(fn, "LOG_0")):
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message


def test_text_channel_is_readable(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": None}, ["state", "v"])
    df.vol_write(fn, {"x": [1, 2, 3]}, "LOG_0")
    df.data_write(fn, [["on", "off"], [1.0, 2.0]], ["state", "v"], "LOG_0")
    laid = df.load(fn)["LOG_0"]["DATA_dim"]
    assert laid["state"].tolist() == [b"on", b"off", b""]
    assert nan_equal(laid["v"], [1.0, 2.0, np.nan])


def test_many_runs_in_name_order_and_odd_keys(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {}, ["v"])
    for k in range(12):
        df.vol_write(fn, {}, "LOG_%d" % k)
        df.data_write(fn, [[float(k)]], ["v"], "LOG_%d" % k)
    df.vol_write(fn, {}, "LOG")
    run = df.load(fn)
    order = ["LOG_0", "LOG_1", "LOG_10", "LOG_11"] + ["LOG_%d" % k for k in range(2, 10)]
    assert list(run) == ["CHANNEL_NAMES", "VOL_NAMES", "LOG"] + order + ["LOGS"]
    assert run["LOGS"] == order                       # "LOG" alone is not listed
    assert run["LOG_11"]["DATA_dim"]["v"].tolist() == 11.0
    assert run["LOG"]["DATA"] == {} and run["LOG"]["DATA_dim"] == {}


def test_file_without_runs(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": 0}, ["v"])
    assert df.load(fn) == {"CHANNEL_NAMES": ["v"], "VOL_NAMES": ["x"], "LOGS": []}


def test_missing_run_key(worked):
    fn, _ = worked
    with pytest.raises(AssertionError) as info:
        df.load_log(fn, "LOG_7")
    assert str(info.value) == '-load_log- the log "LOG_7" is not found in file "%s"' % fn
    for func in (df.load_vol, df.load_data):
        with pytest.raises(AssertionError) as info:
            func(fn, "LOG_7")
        assert str(info.value) == ' in file "%s" has no log "LOG_7"' % fn


def test_load_argument_types(worked):
    fn, _ = worked
    with pytest.raises(TypeError, match=r"^Argument 'lk' has incorrect type \(expected str, got int\)$"):
        df.load_log(fn, 0)
    with pytest.raises(TypeError, match=r"^Argument 'log_key' has incorrect type \(expected str, got bytes\)$"):
        df.load_data(fn, b"LOG_0")
    with pytest.raises(TypeError, match="Argument 'fn'"):
        df.load(None)
    assert list(df.load_vol(fn, b"LOG_0")) == ["x", "y"]     # untyped: the library takes bytes


def test_load_skips_run_groups_without_sweep_values(worked):
    """A run start cut short left LOG_1 empty and LOG_2 with rows but no
    sweep values, an earlier release's failed start LOG_4 with rows and an
    empty VOLS: load skips each with one warning naming it and the file, and
    reads the complete runs around them as they are."""
    fn, traces = worked
    alone = df.load(fn)
    with h5py.File(fn, "a") as f:
        f.create_group("LOG_1")
    df.data_write(fn, [[np.float64(7.5)], [traces[0]]], ["v", "tr"], "LOG_2")
    df.vol_write(fn, {"x": [0.5, 1.5], "y": [1, 2, 3]}, "LOG_3")
    df.data_write(fn, [[np.float64(11.0)], [traces[3]]], ["v", "tr"], "LOG_3")
    with h5py.File(fn, "a") as f:
        f.create_group("LOG_4/VOLS")
    df.data_write(fn, [[np.float64(3.0)], [traces[1]]], ["v", "tr"], "LOG_4")
    with pytest.warns(RuntimeWarning) as caught:
        run = df.load(fn)
    assert [str(w.message) for w in caught] == [
        'the run group "%s" of the run file "%s" lacks its sweep values (VOLS): a run start that was cut '
        'short left it; it is skipped' % (key, fn) for key in ("LOG_1", "LOG_2", "LOG_4")]
    assert list(run) == ["CHANNEL_NAMES", "VOL_NAMES", "LOG_0", "LOG_3", "LOGS"]
    assert run["LOGS"] == ["LOG_0", "LOG_3"]
    assert nan_equal(run["LOG_0"]["DATA_dim"]["v"], alone["LOG_0"]["DATA_dim"]["v"])
    assert run["LOG_3"]["DATA"]["v"].tolist() == [11.0]
    assert nan_equal(run["LOG_3"]["DATA_dim"]["tr"][0, 0], traces[3])


def test_bad_files(tmp_path):
    missing = str(tmp_path / "none.hdf5")
    with pytest.raises(FileNotFoundError):
        df.load(missing)
    junk = tmp_path / "junk.hdf5"
    junk.write_bytes(b"plain text")
    with pytest.raises(OSError):
        df.load(str(junk))
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": 0, "y": 0}, ["v"])
    df.vol_write(fn, {"x": [1]}, "LOG_0")              # y never written
    df.data_write(fn, [[1.0]], ["v"], "LOG_0")
    with pytest.raises(KeyError):
        df.load(fn)
    # files are closed on the failing paths: a writer can open them
    df.set_attr(fn, "IMPORTANT", True)


def test_helpers():
    assert df.dim(3) == 0 and df.dim([[1, 2]]) == 2 and df.dim(np.zeros((2, 3, 4))) == 3
    assert df.vols_len({"a": [1, 2], "b": "xyz"}, ["b", "a"]) == [3, 2]
    assert df.dim_size([]) == 1 and type(df.dim_size([])) is int
    assert df.dim_size((2, 3, 4)) == 24 and df.dim_size([2.5, 2]) == 5.0


def test_run_engine_road(tmp_path):
    """Two runs through the calls a run makes, each value back on its grid cell."""
    save = str(tmp_path / "run")
    vols = {"x": [0.0, 0.5, 1.0], "y": [10, 20, 30, 40]}
    names = ["tr", "p"]
    for run in range(2):
        pre, new = df.dir_choices(save)
        if pre is None:
            (tmp_path / "run").mkdir()
            path = str(tmp_path / "run" / "DATA.hdf5")
            df.create_basic(path, vols, names)
        assert df.append_able(path, vols, names)
        last, key = df.log_key_choices(path)
        assert (last, key) == ((None, "LOG_0"), ("LOG_0", "LOG_1"))[run]
        df.vol_write(path, vols, key)
        chunk = [[], []]
        points = [(i, j) for i in range(3) for j in range(4)][: 12 - 4 * run]
        for idx, (i, j) in enumerate(points):
            chunk[0].append(np.array([i + run, j * 1.5]))
            chunk[1].append(vols["x"][i] * vols["y"][j] + run)
            if idx % 4 == 0:
                df.data_write(path, chunk, names, key)
                chunk = [[], []]
        if chunk[0]:
            df.data_write(path, chunk, names, key)
    loaded = df.load(path)
    assert loaded["LOGS"] == ["LOG_0", "LOG_1"]
    for run in range(2):
        laid = loaded["LOG_%d" % run]["DATA_dim"]
        assert laid["p"].shape == (3, 4) and laid["tr"].shape == (3, 4, 2)
        for i in range(3):
            for j in range(4):
                if run == 1 and i == 2:
                    assert np.isnan(laid["p"][i, j]) and np.isnan(laid["tr"][i, j]).all()
                    continue
                assert laid["p"][i, j] == vols["x"][i] * vols["y"][j] + run
                assert laid["tr"][i, j].tolist() == [i + run, j * 1.5]


def stored(name):
    """A name as the file's name lists hold it: ASCII only, at most 128 bytes."""
    return name.encode("ascii", "ignore")[:128].decode()


LONG = "w" * 140


@pytest.mark.parametrize("vols,channels", [
    ({"température": [1.0, 2.0], "y": [1, 2, 3]}, ["v"]),
    ({"µx": [1, 2, 3], "t": [0.5, 1.5]}, ["v", "°C"]),                 # a channel loses its sign too
    ({"a": [1, 2], "µ∆x°": [7, 8, 9]}, ["µV"]),                        # several characters lost
    ({"é" + LONG: [1, 2, 3], "y": [4, 5]}, ["v" + LONG + "x"]),       # cut to 128 bytes as well
    ({"µx": [1, 2], "x": [10, 20, 30]}, ["v"]),                        # two names store to "x"
    ({"x": [10, 20, 30], "µx": [1, 2]}, ["v"]),                        # ... in the other order
    ({"aé": [1, 2, 3], "b": [0, 1], "aè": [5, 6, 7, 8]}, ["v", "wé", "wè"]),  # neither keeps its name
    ({"∆": [1, 2], "µ": [3, 4, 5]}, ["v"]),                            # both stored as the empty text
])
def test_names_that_lost_characters_find_their_datasets(tmp_path, vols, channels):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {name: None for name in vols}, channels)
    grid = [len(v) for v in vols.values()]
    cells = int(np.prod(grid))
    df.vol_write(fn, vols, "LOG_0")
    rows = [[float(100 * k + i) for i in range(cells - 1)] for k in range(len(channels))]
    df.data_write(fn, rows, list(channels), "LOG_0")

    with h5py.File(fn, "r") as f:                   # the file holds the names as the format says
        assert f["VOL_NAMES"][()].tolist() == [stored(n).encode() for n in vols]
        assert f["CHANNEL_NAMES"][()].tolist() == [stored(n).encode() for n in channels]
    run = df.load(fn)
    assert run["VOL_NAMES"] == [stored(n) for n in vols]
    assert run["CHANNEL_NAMES"] == [stored(n) for n in channels]
    log = run["LOG_0"]
    assert {k: v.tolist() for k, v in log["VOLS"].items()} == vols      # every sweep whole
    assert sorted(log["DATA_dim"]) == sorted(channels)
    for k, name in enumerate(channels):
        laid = log["DATA_dim"][name]
        assert laid.shape == tuple(grid)                                 # the sweep order's grid
        assert nan_equal(laid.ravel(), rows[k] + [np.nan])


def test_a_run_with_names_that_lost_characters_reads_back(tmp_path):
    """The same through the calls a run makes: the file is appended to and read
    back as often as it grows (two runs in one file, as a script writing with
    the file's own calls may make them)."""
    fn = str(tmp_path / "DATA.hdf5")
    vols = {"température": [20.0, 21.0], "µx": [1, 2, 3]}
    df.create_basic(fn, vols, ["µV"])
    for run in range(2):
        df.vol_write(fn, vols, "LOG_%d" % run)
        for start in range(0, 6, 4):
            df.data_write(fn, [[run + 0.25 * i for i in range(start, min(start + 4, 6))]], ["µV"], "LOG_%d" % run)
        laid = df.load_log(fn, "LOG_%d" % run)["DATA_dim"]["µV"]
        assert laid.tolist() == [[run + 0.25 * i for i in range(j, j + 3)] for j in (0, 3)]


def test_a_listed_name_without_dataset_still_fails(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"tempé": None, "y": None}, ["v"])
    df.vol_write(fn, {"other": [1, 2], "y": [1, 2, 3]}, "LOG_0")
    df.data_write(fn, [[1.0]], ["v"], "LOG_0")
    with pytest.raises(KeyError, match="temp"):
        df.load(fn)
