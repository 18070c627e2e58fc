import os

import pytest
from PyQt5 import QtCore
from PyQt5.QtTest import QTest

from Vesk.DataView import log_viewer as lv
from Vesk.Utils import datafile as df

from file_holder import held
from viewer_support import make_run, select, texts, weights
from viewer_support import lab, viewer  # noqa: F401  (fixtures)

Qt = QtCore.Qt


def aged(path, seconds):
    os.utime(path, (seconds, seconds))
    return path


def test_get_dirs_newest_first_directories_only(tmp_path):
    for name, t in (("old", 100), ("mid", 200), (".hidden", 300), ("new", 400)):
        (tmp_path / name).mkdir()
        aged(tmp_path / name, t)
    (tmp_path / "file.txt").write_text("x")
    aged(tmp_path / "file.txt", 500)
    os.symlink(tmp_path / "mid", tmp_path / "link")          # placed by its target's time
    os.symlink(tmp_path / "gone", tmp_path / "dangling")     # a link to nothing is left out
    os.symlink(tmp_path / "file.txt", tmp_path / "filelink")
    got = lv.get_dirs(str(tmp_path))
    assert got[0] == ".." and got[1:3] == ["new", ".hidden"] and got[-1] == "old"
    assert sorted(got[3:5]) == ["link", "mid"] and len(got) == 6


def test_get_dirs_equal_times_come_in_reverse_iteration_order(tmp_path):
    for name in ("a", "b", "c", "d"):
        (tmp_path / name).mkdir()
        aged(tmp_path / name, 1000)
    order = [p.name for p in tmp_path.iterdir()]
    assert lv.get_dirs(str(tmp_path)) == [".."] + order[::-1]


def test_get_dirs_of_an_empty_directory(tmp_path):
    assert lv.get_dirs(path=str(tmp_path)) == [".."]


@pytest.mark.parametrize("setup,expected", [
    (lambda d: make_run(d), (True, False)),
    (lambda d: make_run(d, attrs={"IMPORTANT": True}), (True, True)),
    (lambda d: make_run(d, attrs={"IMPORTANT": 1}), (True, 1)),
    (lambda d: (d / "DATA.hdf5").mkdir(parents=True), (False, False)),
    (lambda d: d.mkdir() or (d / "data.hdf5").write_text("x"), (False, False)),
])
def test_valuable(tmp_path, setup, expected):
    d = tmp_path / "run"
    setup(d)
    assert lv.valuable(str(d)) == expected


def test_list_styles_and_current_entry(viewer, lab):
    make_run(lab / "plain_run")
    make_run(lab / "flagged", attrs={"IMPORTANT": True})
    make_run(lab / "flagged_int", attrs={"IMPORTANT": 1})
    make_run(lab / "unflagged", attrs={"IMPORTANT": False})
    (lab / "folder").mkdir()
    (lab / "odd" / "DATA.hdf5").mkdir(parents=True)
    w = viewer()
    assert weights(w) == {"..": 2, "plain_run": 1, "flagged": 0, "flagged_int": 0, "unflagged": 1,
                          "folder": 2, "odd": 2}
    assert w.log_list.currentRow() == 0 and w.log_list.currentItem().text() == ".."


def test_bad_entries_never_break_the_list(viewer, lab):
    make_run(lab / "good")
    (lab / "damaged").mkdir()
    (lab / "damaged" / "DATA.hdf5").write_bytes(b"not an hdf5 file")
    os.symlink(lab / "nowhere", lab / "dangling")
    (lab / "later").mkdir()
    w = viewer()
    assert weights(w) == {"..": 2, "good": 1, "damaged": 1, "later": 2}


def test_held_run_file_is_still_listed(viewer, lab):
    fn = make_run(lab / "busy")
    with held(fn):
        w = viewer()
        assert weights(w)["busy"] == 1


def test_walking_down_and_up(viewer, lab, capsys):
    make_run(lab / "outer" / "inner_run")
    (lab / "outer" / "deeper").mkdir()
    w = viewer()
    select(w, "outer")
    QTest.keyClick(w.log_list, Qt.Key_Return)
    assert w.log_path == lab / "outer" and w.data_path is None
    assert set(texts(w.log_list)) == {"..", "inner_run", "deeper"} and w.log_list.currentRow() == 0
    QTest.keyClick(w.log_list, Qt.Key_Right)            # ".." is current after each refill
    assert w.log_path == lab and w.log_list.currentItem().text() == ".."
    assert capsys.readouterr().out == "16777220\n16777236\n"


def test_dotdot_goes_up_even_from_a_run_directory(viewer, lab):
    make_run(lab)                      # the listed directory's parent is a run directory
    (lab / "sub").mkdir()
    w = viewer()
    select(w, "sub")
    w.hit_action(w.log_list.currentItem())
    assert weights(w)[".."] == 1
    w.hit_action(w.log_list.currentItem())
    assert w.log_path == lab and w.data_path is None


def test_dotdot_goes_up_past_a_damaged_parent(viewer, lab):
    (lab / "DATA.hdf5").write_bytes(b"broken")
    (lab / "sub").mkdir()
    w = viewer()
    select(w, "sub")
    w.hit_action(w.log_list.currentItem())
    assert weights(w)[".."] == 1
    w.hit_action(w.log_list.currentItem())
    assert w.log_path == lab


def test_dotdot_at_the_root_stays_there(viewer):
    w = viewer()
    w.log_path = lv.Path("/")
    w.fresh_log_list()
    w.hit_action(w.log_list.item(0))
    assert w.log_path == lv.Path("/") and texts(w.log_list)[0] == ".."


@pytest.mark.parametrize("key,modifier,opens", [
    (Qt.Key_Return, Qt.NoModifier, True), (Qt.Key_Left, Qt.NoModifier, True),
    (Qt.Key_Return, Qt.ShiftModifier, True), (Qt.Key_Right, Qt.ControlModifier, True),
    (Qt.Key_Enter, Qt.KeypadModifier, False), (Qt.Key_A, Qt.NoModifier, False),
])
def test_keys_that_open_a_run(viewer, lab, capsys, key, modifier, opens):
    fn = make_run(lab / "runA")
    w = viewer()
    select(w, "runA")
    QTest.keyClick(w.log_list, key, modifier)
    lines = capsys.readouterr().out.splitlines()
    codes = [line for line in lines if line.isdigit()]     # modifier keys print their own codes
    out = [line for line in lines if not line.isdigit()]
    assert codes[-1] == str(int(key)) and lines[len(codes) - 1] == codes[-1]
    if opens:
        assert w.data_path == str(lab / "runA" / "DATA.hdf5")
        assert out == ["load data", "load code", "save code", "load data"]
        assert w.log_path == lab and w.log_list.currentItem().text() == "runA"
    else:
        assert w.data_path is None and out == []
        assert df.get_attr(fn, "FREE_CODE", None) is None


def test_double_click_and_f4_open_the_current_entry(viewer, lab, capsys):
    make_run(lab / "runA")
    w = viewer()
    select(w, "runA")
    w.log_list_left_click(w.log_list.model().index(0, 0))
    assert w.data_path is None and capsys.readouterr().out == ""
    w.log_list_left_double_click()
    assert w.data_path == str(lab / "runA" / "DATA.hdf5")


def test_list_keys_still_move_the_current_entry(viewer, lab):
    (lab / "a").mkdir()
    w = viewer()
    QTest.keyClick(w.log_list, Qt.Key_Down)
    assert w.log_list.currentRow() == 1


def test_space_toggles_the_important_flag(viewer, lab, capsys):
    fn = make_run(lab / "runA")
    (lab / "folder").mkdir()
    w = viewer()
    select(w, "runA")
    QTest.keyClick(w.log_list, Qt.Key_Space)
    assert weights(w)["runA"] == 0 and df.get_attr(fn, "IMPORTANT", None) == True  # noqa: E712
    QTest.keyClick(w.log_list, Qt.Key_Space)
    assert weights(w)["runA"] == 1 and df.get_attr(fn, "IMPORTANT", None) == False  # noqa: E712
    select(w, "folder")
    QTest.keyClick(w.log_list, Qt.Key_Space)
    assert weights(w)["folder"] == 2 and os.listdir(lab / "folder") == []
    assert capsys.readouterr().out == "32\n32\n32\n"


def test_space_on_a_true_non_boolean_flag_writes_false(viewer, lab):
    fn = make_run(lab / "runA", attrs={"IMPORTANT": 1})
    w = viewer()
    select(w, "runA")
    QTest.keyClick(w.log_list, Qt.Key_Space)
    assert weights(w)["runA"] == 1 and df.get_attr(fn, "IMPORTANT", None) is not None
    assert bool(df.get_attr(fn, "IMPORTANT", None)) is False


def test_space_on_dotdot_flags_the_parent(viewer, lab):
    fn = make_run(lab)
    (lab / "sub").mkdir()
    w = viewer()
    w.log_path = lab / "sub"
    w.fresh_log_list()
    QTest.keyClick(w.log_list, Qt.Key_Space)
    assert weights(w)[".."] == 0 and bool(df.get_attr(fn, "IMPORTANT", False))


def test_space_on_a_run_that_cannot_be_written_changes_nothing(viewer, lab, capsys):
    fn = make_run(lab / "busy")
    w = viewer()
    select(w, "busy")
    capsys.readouterr()
    with held(fn):
        QTest.keyClick(w.log_list, Qt.Key_Space)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "32" and len(out) == 2 and "busy" in out[1]
    assert weights(w)["busy"] == 1 and df.get_attr(fn, "IMPORTANT", None) is None


def test_keys_without_a_current_entry_do_nothing(viewer, lab, capsys):
    w = viewer()
    w.log_list.clear()
    for key in (Qt.Key_Return, Qt.Key_Space):
        QTest.keyClick(w.log_list, key)
    w.log_list_left_double_click()
    assert w.log_path == lab and capsys.readouterr().err == ""


def test_missing_directory_keeps_the_way_up(viewer, lab, tmp_path, capsys):
    (lab / "gone").mkdir()
    w = viewer()
    w.log_path = lab / "gone"
    (lab / "gone").rmdir()
    with pytest.raises(FileNotFoundError):
        w.fresh_log_list()
    assert texts(w.log_list) == [".."]
    QTest.keyClick(w.log_list, Qt.Key_Return)
    assert w.log_path == lab and "gone" not in texts(w.log_list)
