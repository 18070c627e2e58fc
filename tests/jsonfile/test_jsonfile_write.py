import contextlib
import errno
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


def refusing_new_files(real_open):
    """os.open as a read-only directory answers it: no new file can be made."""
    def no_new_files(path, flags, *args):
        if flags & os.O_CREAT:
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, flags, *args)
    return no_new_files


def test_file_in_a_directory_that_may_not_be_written_is_replaced_in_place(tmp_path, monkeypatch):
    target = tmp_path / "s.json"
    target.write_text("old")
    no_new_files = refusing_new_files(os.open)
    monkeypatch.setattr(os, "open", no_new_files)
    jf.write({"a": 1}, str(target))
    monkeypatch.undo()
    assert jf.read(str(target)) == {"a": 1}
    assert os.listdir(tmp_path) == ["s.json"]
    with pytest.raises(PermissionError):  # a new file there cannot be made at all
        monkeypatch.setattr(os, "open", no_new_files)
        jf.write({"a": 1}, str(tmp_path / "new.json"))


# Failed writes on every way a file is written: replaced through a new file, or
# written in place (a second hard-linked name, a directory where no new file
# can be made). The old text must survive each failure whole.
OLD = '{\n\t"old":"kept"\n}'


def plain(path):
    return [path]


def hard_linked(path):
    os.link(path, path.parent / "second.json")
    return [path, path.parent / "second.json"]


def sealed_directory(path, monkeypatch):
    monkeypatch.setattr(os, "open", refusing_new_files(os.open))
    return [path]


@pytest.fixture(params=["plain", "hard-linked", "sealed directory"])
def old_file(request, tmp_path, monkeypatch):
    """An existing settings file holding OLD, reached the way the parameter
    names; returns the names under which it must still read OLD."""
    path = tmp_path / "s.json"
    path.write_text(OLD)
    if request.param == "sealed directory":
        return sealed_directory(path, monkeypatch)
    return {"plain": plain, "hard-linked": hard_linked}[request.param](path)


def assert_kept(names):
    for name in names:
        assert name.read_text() == OLD
    assert sorted(os.listdir(names[0].parent)) == sorted(n.name for n in names)  # no scratch file left


@pytest.mark.parametrize("tree", [
    {"a": "\ud800"},                        # a lone surrogate, as a "\ud800" escape reads back
    {"ok": 1, "late": ["x", "\udfff tail"]},  # the failing text comes after good ones
    {"key \udc80": 1},                      # in a key
    ["\ud83d", "\ude00"],                   # two halves of a pair, each alone
])
def test_text_without_encoding_leaves_the_old_file(old_file, tree):
    with pytest.raises(UnicodeEncodeError):
        jf.write(tree, str(old_file[0]))
    assert_kept(old_file)


class Stop:
    """A value whose writer (added to DFUNC as a script may) is interrupted."""


def interrupted(target, idt):
    raise KeyboardInterrupt


def test_interrupted_text_leaves_the_old_file(old_file, monkeypatch):
    monkeypatch.setitem(jf.DFUNC, Stop, interrupted)
    with pytest.raises(KeyboardInterrupt):
        jf.write({"a": ["x" * 1000], "b": Stop()}, str(old_file[0]))
    assert_kept(old_file)


@contextlib.contextmanager
def limited_file_size(limit=4096):
    """No byte of a file may be written past `limit` by this process (what a
    full disk or a quota answers: the write fails part-way); restored afterwards.
    It spans the write alone: the test run's own output (a file, under CI)
    must not meet it."""
    import resource
    import signal

    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)


def test_failing_write_leaves_the_old_file(old_file):
    big = {"k{}".format(i): "v" * 50 for i in range(200)}  # text far beyond the limit
    with limited_file_size(), pytest.raises(OSError) as info:
        jf.write(big, str(old_file[0]))
    assert info.value.filename == str(old_file[0])
    assert_kept(old_file)


@pytest.mark.parametrize("link", [plain, hard_linked])
def test_write_failing_part_way_through_the_old_bytes(tmp_path, link):
    """An old file longer than the limit: the in-place write overwrites its
    first bytes, then fails; its old bytes are put back."""
    path = tmp_path / "s.json"
    old = '{\n\t"old":"' + "o" * 12000 + '"\n}'
    path.write_text(old)
    names = link(path)
    with limited_file_size(), pytest.raises(OSError) as info:
        jf.write({"new": "n" * 6000}, str(path))
    assert info.value.errno == errno.EFBIG
    for name in names:
        assert name.read_text() == old
    assert sorted(os.listdir(tmp_path)) == sorted(n.name for n in names)


def test_write_within_the_room_still_works(old_file):
    with limited_file_size():
        jf.write({"new": 1}, str(old_file[0]))
    for name in old_file:
        assert name.read_text() == '{\n\t"new":1\n}'


def test_failing_write_creates_no_file(tmp_path):
    with limited_file_size(), pytest.raises(OSError):
        jf.write(["x" * 10000], str(tmp_path / "n.json"))
    assert os.listdir(tmp_path) == []


def test_a_device_that_is_full(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    with pytest.raises(OSError) as info:
        jf.write({"a": 1}, "/dev/full")
    assert info.value.errno == errno.ENOSPC


ASCII_WRITE = """
import os, sys
import Vesk.Utils.jsonfile as jf
path = sys.argv[1]
if sys.argv[2] == "linked":
    os.link(path, path + ".second")
try:
    jf.write({"name": "temp\\u00e9rature"}, path)
except UnicodeEncodeError:
    print("refused")
"""


@pytest.mark.parametrize("kind", ["plain", "linked"])
def test_text_the_platform_encoding_cannot_hold(tmp_path, kind):
    """Under a locale whose encoding is ASCII, a name with an accent has no
    encoding: the old file stays whole."""
    import subprocess

    path = tmp_path / "s.json"
    path.write_text(OLD)
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    env.pop("PYTHONIOENCODING", None)
    got = subprocess.run([sys.executable, "-c", ASCII_WRITE, str(path), kind], env=env,
                         capture_output=True, text=True, check=True)
    assert got.stdout == "refused\n", got.stderr
    assert path.read_text() == OLD
    if kind == "linked":
        assert (tmp_path / "s.json.second").read_text() == OLD
