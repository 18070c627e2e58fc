import importlib

import h5py
import numpy as np
import pytest

from Vesk.Utils import datafile as df


def test_constants_and_type_table():
    expected = {
        "NAME_OF_VOLS": "VOLS", "NAME_OF_VOL_NAMES": "VOL_NAMES", "NAME_OF_CN": "CHANNEL_NAMES",
        "LOG_NAME": "LOG", "DATA_MATRIX_NAME": "DATA", "DATA_MATRIX_DIM_NAME": "DATA_dim",
        "LOGS_NAME": "LOGS", "TABS": "  ", "IMPORTANT": "IMPORTANT", "DIM1_CODE": "DIM1_CODE",
        "DIM2_CODE": "DIM2_CODE", "FREE_CODE": "FREE_CODE",
    }
    for name, value in expected.items():
        assert getattr(df, name) == value, name
    assert list(df.type_shoot.items()) == [
        (str, "S64"), (int, np.int64), (float, np.float64), (complex, np.complex128)]
    assert df.np is np and df.h5py is h5py
    assert df.cm is importlib.import_module("Vesk.Utils.common")


def test_functions_bound_in_order():
    order = ["dir_choices", "print_tree", "print_tree_rec", "get_vnames", "create_basic",
             "load_basic", "append_able", "log_key_choices", "type_shoot", "dim", "vols_len",
             "dim_size", "decide_type_r", "decide_type", "vol_write", "load_vol", "data_write",
             "load_data", "ser_to_shape", "load_log", "set_attr", "get_attr", "load"]
    names = [n for n in vars(df) if n in order]
    assert names == order


def test_reload_keeps_module_objects():
    before = (df.data_write, df.type_shoot, df.create_basic)
    importlib.reload(df)
    assert (df.data_write, df.type_shoot, df.create_basic) == before


@pytest.mark.parametrize("value,expected", [
    (3, np.int64),
    ([1.5, 2], np.float64),
    ([2, 1.5], np.int64),          # the first value decides
    ([[1j, 2]], np.complex128),
    ("abc", "S64"),
    (["a", "b"], "S64"),
    ([True, False], bool),
    ([np.float32(1), np.float32(2)], np.float32),
    (np.zeros((2, 3)), np.float64),
    ([[[[7, 1]]]], np.int64),
    (np.int8(3), np.int8),
])
def test_decide_type_from_first_value(value, expected):
    assert df.decide_type(value) == expected


def test_decide_type_failures():
    with pytest.raises(Exception, match="^-decide_type- dimention too high$") as info:
        df.decide_type([[[[[1]]]]])
    assert type(info.value) is Exception
    for empty in ([], [[]], np.zeros((2, 0))):
        with pytest.raises(IndexError):
            df.decide_type(empty)


def test_decide_type_r_is_exact_type_lookup():
    assert df.decide_type_r(float) is np.float64
    assert df.decide_type_r(bool) is bool            # not taken for int
    assert df.decide_type_r(np.float64) is np.float64
    class MyFloat(float):
        pass
    assert df.decide_type_r(MyFloat) is MyFloat


def test_attributes_round_trip_and_replace(tmp_path):
    fn = str(tmp_path / "a.hdf5")
    df.set_attr(fn, "IMPORTANT", True)                 # creates the file
    with h5py.File(fn, "r") as f:
        assert list(f.keys()) == [] and list(f.attrs) == ["IMPORTANT"]
    got = df.get_attr(fn, "IMPORTANT", False)
    assert got == True and isinstance(got, np.bool_)
    df.set_attr(fn, "IMPORTANT", "now text")
    assert df.get_attr(fn, "IMPORTANT", None) == "now text"
    code = "plot(x, y)\n# µ\n"
    df.set_attr(fn, df.FREE_CODE, code)
    assert df.get_attr(fn, df.FREE_CODE, None) == code
    sentinel = object()
    assert df.get_attr(fn, df.DIM2_CODE, sentinel) is sentinel


def test_attribute_errors(tmp_path):
    missing = str(tmp_path / "none.hdf5")
    with pytest.raises(FileNotFoundError):
        df.get_attr(missing, "IMPORTANT", False)
    with pytest.raises(TypeError, match=r"Argument 'w' has incorrect type \(expected str, got bytes\)"):
        df.set_attr(missing, b"IMPORTANT", 1)
    assert not (tmp_path / "none.hdf5").exists()
    fn = str(tmp_path / "a.hdf5")
    with pytest.raises(TypeError):
        df.set_attr(fn, "X", object())
    # the file was closed on the failing path: it opens for writing again
    df.set_attr(fn, "Y", 1)
    assert df.get_attr(fn, "Y", None) == 1


def open_files():
    return h5py.h5f.get_obj_count(h5py.h5f.OBJ_ALL, h5py.h5f.OBJ_FILE)


@pytest.mark.parametrize("call,error", [
    (lambda fn: df.data_write(fn, [[1.0, "2.5 V"]], ["v"], "LOG_0"), ValueError),
    (lambda fn: df.data_write(fn, [[[1.0]]], ["v"], "LOG_0"), AssertionError),
    (lambda fn: df.data_write(fn, [[None]], ["w"], "LOG_0"), TypeError),
    (lambda fn: df.vol_write(fn, {"a": []}, "LOG_0"), IndexError),
    (lambda fn: df.load_log(fn, "LOG_9"), AssertionError),
    (lambda fn: df.load_vol(fn, "LOG_9"), AssertionError),
    (lambda fn: (df.vol_write(fn, {"y": [1]}, "LOG_0"), df.load(fn)), KeyError),  # no sweep "x" in VOLS
    (lambda fn: df.set_attr(fn, "A", object()), TypeError),
    (lambda fn: df.create_basic(fn, {}, [1]), AttributeError),
])
def test_files_closed_on_failing_paths(tmp_path, call, error):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": 0}, ["v"])
    df.data_write(fn, [[1.0]], ["v"], "LOG_0")   # LOG_0 has no VOLS yet
    assert open_files() == 0
    with pytest.raises(error):
        call(fn)
    assert open_files() == 0
