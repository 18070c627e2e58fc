import numpy as np
import pytest

from Vesk.Utils import datafile as df


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


@pytest.mark.parametrize("w,idt,expected", [
    (5, 0, [" 5"]),
    ("text", 0, [" text"]),
    ({"a": {"b": 1}, "c": 2}, 0, ["a:", "  b:", "     1", "c:", "   2"]),
    ({}, 0, []),
    ({"a": {}}, 0, ["a:"]),
    ({"k": 1}, 3, ["      k:", "         1"]),
    (7, 3, ["       7"]),
    ([1, [2, 3]], 1, ["   [1, [2, 3]]"]),
])
def test_print_tree_rec(capsys, w, idt, expected):
    df.print_tree_rec(w, idt)
    assert lines(capsys) == expected


def test_print_tree_rec_failures(capsys):
    with pytest.raises(TypeError):
        df.print_tree_rec({"a": 1, 2: 3})
    assert lines(capsys) == ["a:", "   1"]
    with pytest.raises(TypeError, match=r"^Argument 'idt' has incorrect type \(expected int, got bool\)$"):
        df.print_tree_rec({}, True)
    with pytest.raises(OverflowError):     # the indentation cannot be that long
        df.print_tree_rec(1, 10 ** 30)
    loop = {}
    loop["me"] = loop
    with pytest.raises(RecursionError):
        df.print_tree_rec(loop)
    capsys.readouterr()


def test_print_tree_rec_attribute_error_means_leaf(capsys):
    class Odd:
        def __getattr__(self, name):
            raise RuntimeError("no")

        def __repr__(self):
            return "odd"
    df.print_tree_rec(Odd())
    assert lines(capsys) == [" odd"]


def test_print_tree_of_a_run_file(tmp_path, capsys):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"f": None}, ["v"])
    df.vol_write(fn, {"f": [1.0, 2.0]}, "LOG_0")
    df.data_write(fn, [[np.float64(1.0)]], ["v"], "LOG_0")
    df.set_attr(fn, "IMPORTANT", True)
    df.print_tree(fn)
    out = lines(capsys)
    assert [l for l in out if l.endswith(":")] == [
        "CHANNEL_NAMES:", "LOG_0:", "  DATA:", "    v:", "  VOLS:", "    f:", "VOL_NAMES:"]
    assert out[1] == '   <HDF5 dataset "CHANNEL_NAMES": shape (1,), type "|S128">'
    assert out[5] == '       <HDF5 dataset "v": shape (1,), type "<f8">'
    assert out[8] == '       <HDF5 dataset "f": shape (2,), type "<f8">'
    assert len(out) == 11
    # the file is closed again: it can be re-created
    df.create_basic(fn)


def test_print_tree_failures(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        df.print_tree(str(tmp_path / "none.hdf5"))
    with pytest.raises(TypeError, match="Argument 'fn'"):
        df.print_tree(tmp_path / "none.hdf5")
    assert lines(capsys) == []
