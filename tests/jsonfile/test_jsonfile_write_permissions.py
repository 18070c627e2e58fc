"""jsonfile.write and the files a user may or may not write: a file the writer
could not open for writing is refused with the system's PermissionError
naming it and stays as it was; a file that is written keeps its owner, group
and mode. The writer is a real other user (nobody) when the tests run as root,
so the system makes its own checks; without root the cases that need other
users' files are skipped."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

AS_ROOT = os.geteuid() == 0
WRITER = 65534 if AS_ROOT else os.geteuid()      # nobody, when the tests run as root
WRITER_GROUP = 65534 if AS_ROOT else os.getegid()
OTHER = 4343                                     # another user
SHARED = 4242                                    # a group the writer is in
FOREIGN = 4444                                   # a group the writer is not in

WRITE = """
import json, os, sys
import Vesk.Utils.jsonfile as jf  # loaded before the user changes
uid, gid, groups = json.loads(sys.argv[1])
if uid is not None:
    os.setgroups(groups)
    os.setgid(gid)
    os.setuid(uid)
try:
    jf.write({"new": 1}, sys.argv[2])
    print(json.dumps(["written"]))
except OSError as e:
    print(json.dumps([type(e).__name__, e.filename, e.errno]))
"""

OLD = '{"old": true}'
NEW = '{\n\t"new":1\n}'


def write_as(user, path):
    """jsonfile.write of a small tree to `path` by `user` ("writer", or "root"
    to stay root) in a fresh interpreter; its outcome as a list."""
    who = [None, None, []]
    if user == "writer" and AS_ROOT:
        who = [WRITER, WRITER_GROUP, [SHARED]]
    got = subprocess.run([sys.executable, "-c", WRITE, json.dumps(who), str(path)],
                         capture_output=True, text=True, timeout=120)
    assert got.returncode == 0, got.stderr
    return json.loads(got.stdout)


@pytest.fixture
def folder():
    """Makes a folder of the kind asked for: "own" (the writer's), "shared"
    (anyone may add files, as /tmp), "sealed" (the writer's, not writable)."""
    made = []

    def make(kind):
        path = tempfile.mkdtemp(prefix="jf-perm-")
        made.append(path)
        os.chmod(path, 0o1777 if kind == "shared" else 0o755)
        if kind != "shared" and AS_ROOT:
            os.chown(path, WRITER, WRITER_GROUP)
        return path

    yield make
    for path in made:
        os.chmod(path, 0o755)
        shutil.rmtree(path)


def identity(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


# case: (folder, owner, group, mode, how the file is reached, who writes, written?)
CASES = {
    "own file, read-only": ("own", "writer", "writer", 0o444, "name", "writer", False),
    "own file, owner may only read": ("own", "writer", "writer", 0o400, "name", "writer", False),
    "own file, writable": ("own", "writer", "writer", 0o644, "name", "writer", True),
    "own file in the writer's group": ("own", "writer", SHARED, 0o640, "name", "writer", True),
    "own read-only file behind a link": ("own", "writer", "writer", 0o444, "link", "writer", False),
    "own read-only file, hard-linked": ("own", "writer", "writer", 0o444, "hard link", "writer", False),
    "own read-only file, sealed folder": ("sealed", "writer", "writer", 0o444, "name", "writer", False),
    "own writable file, sealed folder": ("sealed", "writer", "writer", 0o600, "name", "writer", True),
    "another user's file": ("shared", OTHER, OTHER, 0o644, "name", "writer", False),
    "another user's file for anyone": ("shared", OTHER, OTHER, 0o666, "name", "writer", True),
    "another user's file, shared group": ("shared", OTHER, SHARED, 0o664, "name", "writer", True),
    "another user's file in the writer's folder": ("own", OTHER, OTHER, 0o646, "name", "writer", True),
    "own file of a group the writer is not in": ("own", "writer", FOREIGN, 0o664, "name", "writer", True),
    "own set-group-id file": ("own", "writer", SHARED, 0o2664, "name", "writer", True),
    "root, read-only file": ("own", "writer", "writer", 0o444, "name", "root", True),
    "root, another user's private file": ("shared", OTHER, FOREIGN, 0o600, "name", "root", True),
}


def needs_root(case):
    """Cases with other users or groups: only root can make their files."""
    folder_kind, owner, group, _, _, user, _ = case
    return user == "root" or owner != "writer" or group != "writer" or folder_kind == "shared"


@pytest.mark.parametrize("name", list(CASES))
def test_write_by_what_the_system_lets_the_writer_do(folder, name):
    case = CASES[name]
    if needs_root(case) and not AS_ROOT:
        pytest.skip("needs files of other users (the tests run without root)")
    folder_kind, owner, group, mode, reached, user, written = case
    place = folder(folder_kind)
    path = os.path.join(place, "s.json")
    with open(path, "w") as f:
        f.write(OLD)
    if AS_ROOT:
        os.chown(path, WRITER if owner == "writer" else owner, WRITER_GROUP if group == "writer" else group)
    os.chmod(path, mode)
    given = path
    if reached == "link":
        given = os.path.join(place, "link.json")
        os.symlink("s.json", given)
    elif reached == "hard link":
        os.link(path, os.path.join(place, "second.json"))
    if folder_kind == "sealed":
        os.chmod(place, 0o555)
    before, names = identity(path), sorted(os.listdir(place))

    outcome = write_as(user, given)

    if written:
        assert outcome == ["written"]
        with open(path) as f:
            assert f.read() == NEW
    else:
        assert outcome == ["PermissionError", path, 13]
        with open(path) as f:
            assert f.read() == OLD
    assert identity(path) == before            # owner, group and mode as they were
    assert sorted(os.listdir(place)) == names  # no scratch file left


def test_new_file_in_a_folder_of_another_user_is_refused(folder):
    if not AS_ROOT:
        pytest.skip("needs another user")
    place = folder("own")
    os.chown(place, OTHER, OTHER)
    path = os.path.join(place, "new.json")
    assert write_as("writer", path) == ["PermissionError", path, 13]
    assert os.listdir(place) == []
