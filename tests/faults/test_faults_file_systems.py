"""Runs on file systems that lack what the safe ways of making files use
first, and names at the file system's length limit.

A file system without the no-replace rename and without hard links (shared
folders of virtual machines, some FUSE mounts) is stood in for by a small
library preloaded into a child process: renameat2 with RENAME_NOREPLACE
fails with EINVAL, link and linkat with EPERM. Runs there make, append to and
cover run files, and keep the points of a failed run in a recovery file,
with nothing planted followed or replaced.

A run folder whose name is near the length limit (CJK characters, three
bytes each): the recovery file made far from it, in the temporary folder,
takes a shortened name within the limit, unique, and holds the points."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

from fault_env import HERE, package_env
from fault_support import SWEEP, build_root, sweep_values
from test_faults_chunk_harms import FIRST_LINE, assert_true_rows, permissions_enforced, rows_of
from Vesk.Utils import datafile


SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

int renameat2(int olddir, const char *old, int newdir, const char *new_, unsigned int flags) {
    if (flags) { errno = EINVAL; return -1; }
    return (int)syscall(SYS_renameat2, olddir, old, newdir, new_, flags);
}
int link(const char *a, const char *b) { (void)a; (void)b; errno = EPERM; return -1; }
int linkat(int ad, const char *a, int bd, const char *b, int f) {
    (void)ad; (void)a; (void)bd; (void)b; (void)f; errno = EPERM; return -1;
}
"""

CHILD = textwrap.dedent(r"""
    import ctypes, errno, json, os, sys, tempfile
    addr, save, far, faults = sys.argv[1:5]
    sys.path.insert(0, faults)

    # the stand-in file system is in force
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.link(b"/nonexistent-a", b"/nonexistent-b") == -1 and ctypes.get_errno() == errno.EPERM
    assert libc.renameat2(-100, b"/nonexistent-a", -100, b"/nonexistent-b", 1) == -1
    assert ctypes.get_errno() == errno.EINVAL

    from fault_support import build_root, sweep_values
    tempfile.tempdir = far
    out = {"runs": []}
    root = build_root(addr, save, sweep_values(10), trace=True, outer=3, run={"LASTDO": ["hook()"]})
    harm = {"at": None}
    seen = []

    def hook():
        if len(seen) == harm["at"]:
            os.remove(root.DATA_FILE)
            # a link planted at the recovery file's first name
            first = os.path.join(os.path.dirname(root.DATA_FILE), "DATA-%s-recovered.hdf5" % root.LOG_KEY)
            os.symlink(os.path.join(far, "victim"), first)
        seen.append(1)

    root.globals["hook"] = hook
    for choose in ("N", "A", "C", "N"):
        if choose == "C":
            os.chmod(root.DATA_FILE, 0o640)
        root.run(choose)
        out["runs"].append([root.DATA_FILE, root.LOG_KEY, os.stat(root.DATA_FILE).st_mode & 0o777])
    harm["at"] = len(seen) + 15
    try:
        root.run("N")
    except Exception as e:
        out["error"] = str(e).partition("\n")[0]
    out["failed"] = [root.DATA_FILE, root.LOG_KEY]
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def no_rename_no_link(tmp_path_factory):
    """The preloaded library standing in for the file system."""
    folder = tmp_path_factory.mktemp("shim")
    source = folder / "shim.c"
    source.write_text(SHIM)
    library = folder / "shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return str(library)


def test_runs_and_recovery_without_no_replace_rename_and_links(servers, tmp_path, no_rename_no_link):
    server = servers()
    save, far = tmp_path / "save", tmp_path / "tmp"
    far.mkdir()
    (far / "victim").write_bytes(b"another user's file")
    env = package_env()
    # after AddressSanitizer's runtime when the suite runs under it
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), no_rename_no_link]))
    child = subprocess.run([sys.executable, "-c", CHILD, server.addr, str(save), str(far), HERE], env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout.splitlines()[-1])

    sent = server.query("dev-log")
    umask = os.umask(0)
    os.umask(umask)
    (n1, a1, c1, n2) = out["runs"]
    # new, appended, covered (keeping its mode), new again in the next directory
    assert n1[0] == a1[0] == c1[0] == str(save / "exp" / "DATA.hdf5")
    assert n2[0] == str(save) + "/exp_1/DATA.hdf5"
    assert n1[2] == a1[2] == n2[2] == 0o666 & ~umask
    assert c1[2] == 0o640
    assert datafile.load(c1[0])["LOGS"] == ["LOG_0"]
    for (path, key, _), start in ((c1, 60), (n2, 90)):
        rows = rows_of(path, key, ["k", SWEEP])
        assert rows["k"] == list(range(start + 1, start + 31))
        assert rows[SWEEP] == sent[start:start + 30]
        assert_cells_from(datafile.load(path)[key], range(30), sent[start:start + 30], start + 1)

    # the failed run: run file deleted at its point 15, the 10 points after
    # the write at point 10 in a recovery file beside it, past the planted link
    path, key = out["failed"]
    match = FIRST_LINE.match(out["error"])
    assert match, out["error"]
    recovery = match.group(4)
    assert recovery == os.path.join(os.path.dirname(path), "DATA-%s-recovered-1.hdf5" % key)
    assert int(match.group(1)) == 10
    assert_true_rows(rows_of(recovery, key, ["k", "v", SWEEP, "tr"]), 132, 10)
    assert_cells_from(datafile.load(recovery)[key], range(11, 21), sent[120:], 121)
    assert (far / "victim").read_bytes() == b"another user's file"
    assert os.readlink(os.path.join(os.path.dirname(path), "DATA-%s-recovered.hdf5" % key)) == str(far / "victim")
    # nothing left of the private folders the files were made in
    for folder in (save / "exp", save / "exp_1", far):
        assert not [name for name in os.listdir(folder) if name.startswith(".")]


def assert_cells_from(run, run_indices, sent, first_k):
    """The run's grid holds the points of `run_indices` on their own cells
    (sweep value and x sent by the server `sent[i]` for run index i, k counted
    from `first_k` at run index 0), NaN elsewhere."""
    dims = run["DATA_dim"]
    cells = dims["k"].size
    k, x = dims["k"].reshape(cells), dims[SWEEP].reshape(cells)
    xs = run["VOLS"][SWEEP]
    for c in range(cells):
        if c in run_indices:
            assert (k[c], x[c]) == (first_k + c, sent[c]) and x[c] == xs[c % len(xs)]
        else:
            assert np.isnan(k[c]) and np.isnan(x[c])


# ---------------------------------------------------------------- long names
LONG = "測" * 80  # 240 bytes


def test_recovery_far_from_a_long_named_folder_fits_the_name_limit(servers, tmp_path, monkeypatch):
    """The run's folder cannot be written and its name is 240 bytes long:
    the recovery file goes to the temporary folder under a name cut to fit,
    and a second recovery of the same run key takes the next name."""
    server = servers()
    far = tmp_path / "tmp"
    far.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(far))
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=6, run={"LASTDO": ["hook()"]})
    root.SAVE_PATH_MNR = LONG
    recoveries = []
    for choose in ("N", "C"):
        seen = []
        with permissions_enforced() as make_read_only:
            def hook():
                if len(seen) == 15:
                    make_read_only(root.DATA_FILE)  # and, for root, without overriding permissions
                    os.chmod(os.path.dirname(root.DATA_FILE), 0o555)
                seen.append(1)

            root.globals["hook"] = hook
            with pytest.raises(Exception) as info:
                root.run(choose)
        run_dir = os.path.dirname(root.DATA_FILE)
        os.chmod(run_dir, 0o755)
        os.chmod(root.DATA_FILE, 0o644)
        start = server.query("dev-count") - 21
        match = FIRST_LINE.match(str(info.value).partition("\n")[0])
        assert match, str(info.value)
        assert int(match.group(1)) == 10, str(info.value)
        recovery = match.group(4)
        name = os.path.basename(recovery)
        assert os.path.dirname(recovery) == str(far)
        assert len(os.fsencode(name)) <= os.pathconf(str(far), "PC_NAME_MAX")
        assert LONG.startswith(name.partition("-DATA-")[0]) and len(name.partition("-DATA-")[0]) > 40
        assert int(match.group(1)) == 10
        sent = server.query("dev-log")[start:]
        rows = rows_of(recovery, root.LOG_KEY, root.CHANNEL_NAMES)
        assert rows["k"] == list(range(start + 12, start + 22)) and rows[SWEEP] == sent[11:21]
        assert_cells_from(datafile.load(recovery)[root.LOG_KEY], range(11, 21), sent, start + 1)
        assert (os.stat(recovery).st_mode & 0o777) == 0o600
        recoveries.append(name)
    first, second = recoveries
    assert first.endswith("-DATA-LOG_0-recovered.hdf5")
    assert second == first[:-len(".hdf5")] + "-1.hdf5"
    # the recovery files are all the temporary folder holds: no private folder left
    assert sorted(os.listdir(far)) == sorted(recoveries)
