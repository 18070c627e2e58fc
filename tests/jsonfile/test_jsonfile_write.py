import math
import os
import stat
import sys

import pytest

import Vesk.Utils.jsonfile as jf

TREE = {
    "zeta": 1,
    "NAME": "scan µ \"quoted\" \\ \n\t",
    "alpha": [1, 2.5, -0.0, 1e-05, 1.5e16, True, False, None, "a"],
    "nested": {"b": {}, "a": [], "m": [[1, 2], {"x::y": {"y": [3]}}, "t"]},
    "": {"": ""},
    "big": 10 ** 25,
}


def test_round_trip_keeps_values_types_and_order(tmp_path):
    path = str(tmp_path / "tree.json")
    assert jf.write(TREE, path) is None
    back = jf.read(path)
    assert back == TREE

    def shape(t):
        if isinstance(t, dict):
            return [(k, shape(v)) for k, v in t.items()]
        if isinstance(t, list):
            return [shape(v) for v in t]
        return (type(t), repr(t))

    assert shape(back) == shape(TREE)


def test_file_holds_exactly_the_dumped_text(tmp_path):
    path = tmp_path / "t.json"
    jf.write(target=TREE, fpath=str(path))
    assert path.read_text() == jf.dumps(TREE)
    assert not path.read_bytes().endswith(b"\n")


def test_non_finite_floats_read_back(tmp_path):
    path = str(tmp_path / "nf.json")
    jf.write({"v": [math.nan, math.inf, -math.inf]}, path)
    nan, inf, ninf = jf.read(path)["v"]
    assert math.isnan(nan) and inf == math.inf and ninf == -math.inf


def test_existing_file_is_replaced(tmp_path):
    path = tmp_path / "t.json"
    path.write_text("x" * 1000)
    jf.write([1], path)
    assert path.read_text() == "[1]"
    assert os.listdir(tmp_path) == ["t.json"]


# with -O the type check is skipped and the table look-up fails instead
REFUSED = KeyError if sys.flags.optimize else AssertionError


@pytest.mark.parametrize("bad", [
    {"a": 1, "b": (1, 2)},
    {"a": [{"b": {1, 2}}]},
    [1, object()],
])
def test_refused_tree_leaves_the_old_file(tmp_path, bad):
    path = tmp_path / "keep.json"
    path.write_text('{"old": true}')
    with pytest.raises(REFUSED):
        jf.write(bad, str(path))
    assert path.read_text() == '{"old": true}'
    assert os.listdir(tmp_path) == ["keep.json"]


def test_refused_tree_creates_no_file(tmp_path):
    with pytest.raises(REFUSED):
        jf.write((1,), str(tmp_path / "new.json"))
    assert os.listdir(tmp_path) == []


def test_failed_encoding_leaves_the_old_file(tmp_path):
    path = tmp_path / "keep.json"
    path.write_text("[0]")
    with pytest.raises(UnicodeEncodeError):
        jf.write(["\ud800"], str(path))  # a lone surrogate has no encoding
    assert path.read_text() == "[0]"
    assert os.listdir(tmp_path) == ["keep.json"]


def test_missing_directory_error_names_the_file(tmp_path):
    path = str(tmp_path / "absent" / "t.json")
    with pytest.raises(FileNotFoundError) as info:
        jf.write({"a": 1}, path)
    assert info.value.filename == path
    assert os.listdir(tmp_path) == []


def test_directory_as_target_is_refused(tmp_path):
    (tmp_path / "d").mkdir()
    with pytest.raises(OSError):
        jf.write([1], str(tmp_path / "d"))
    assert os.listdir(tmp_path) == ["d"]


def test_permissions_of_a_replaced_file_are_kept(tmp_path):
    path = tmp_path / "t.json"
    path.write_text("[]")
    os.chmod(path, 0o640)
    jf.write([2], str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


def test_new_file_gets_the_usual_permissions(tmp_path):
    old = os.umask(0o022)
    try:
        jf.write([1], str(tmp_path / "n.json"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "n.json").st_mode) == 0o644


def test_write_through_a_symlink_keeps_the_link(tmp_path):
    real = tmp_path / "real.json"
    real.write_text("[]")
    link = tmp_path / "link.json"
    link.symlink_to(real)
    jf.write({"a": 1}, str(link))
    assert link.is_symlink()
    assert jf.read(str(real)) == {"a": 1}


def test_hard_linked_file_is_written_in_place(tmp_path):
    first = tmp_path / "a.json"
    first.write_text('{"old": "a much longer text than the new one"}')
    second = tmp_path / "b.json"
    os.link(first, second)
    jf.write({"new": 1}, str(second))
    # every name of the file shows the new text, and nothing else is left
    assert first.read_text() == second.read_text() == '{\n\t"new":1\n}'
    assert os.stat(first).st_ino == os.stat(second).st_ino
    assert sorted(os.listdir(tmp_path)) == ["a.json", "b.json"]
    # a tree that cannot be written leaves the linked file untouched
    with pytest.raises(AssertionError):
        jf.write({"t": (1,)}, str(first))
    assert second.read_text() == '{\n\t"new":1\n}'


def test_relative_path_is_written_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    jf.write([1, 2], "rel.json")
    assert (tmp_path / "rel.json").read_text() == "[1,2]"
    assert os.listdir(tmp_path) == ["rel.json"]


def test_a_pipe_is_written_in_place(tmp_path):
    import threading

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []

    def reader():
        with open(fifo) as f:
            got.append(f.read())

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    jf.write({"a": [1]}, str(fifo))
    t.join(timeout=10)
    assert got == ['{\n\t"a":[1]\n}']
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["pipe"]


def test_file_in_a_directory_that_may_not_be_written_is_replaced_in_place(tmp_path, monkeypatch):
    target = tmp_path / "s.json"
    target.write_text("old")
    real_open = os.open

    def no_new_files(path, flags, *args):  # what a read-only directory answers
        if flags & os.O_CREAT:
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, flags, *args)

    monkeypatch.setattr(os, "open", no_new_files)
    jf.write({"a": 1}, str(target))
    monkeypatch.undo()
    assert jf.read(str(target)) == {"a": 1}
    assert os.listdir(tmp_path) == ["s.json"]
    with pytest.raises(PermissionError):  # a new file there cannot be made at all
        monkeypatch.setattr(os, "open", no_new_files)
        jf.write({"a": 1}, str(tmp_path / "new.json"))
