"""Harm done to the run file between two chunk writes. The run (6 x 10
points, a chunk every 10) harms its own file from a LASTDO hook at a chosen
point, so the moment is exact; the next chunk write then fails. Whatever the
harm, every completed point ends up either in the run file (written before
the harm) or in the recovery file that the error's first line names, in
order, once, and no false row is stored anywhere.

Read-only is made to hold for root too: chmod alone does not stop a process
that may override file permissions, so such a process gives up that
capability (in the thread that runs, for the run's duration)."""
import contextlib
import ctypes
import os
import re
import shutil
import signal
import tempfile

import h5py
import numpy as np
import pytest

from fault_support import SWEEP, build_root, expected_v, sweep_values

POINTS = 60  # 6 x 10
FIRST_LINE = re.compile(r"^(?:the run file .* stayed busy: )?(\d+) completed points of run (\S+) that are not in "
                        r"the run file (.*) are in the recovery file (.*?)(?:; the (\d+) points after them .*)?$")


# ---------------------------------------------------------------- read-only for root too
CAP_DAC_OVERRIDE = 1
LINUX_CAPABILITY_VERSION_3 = 0x20080522


class CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


def writable(path):
    try:
        with open(path, "r+b"):
            return True
    except PermissionError:
        return False


@contextlib.contextmanager
def permissions_enforced():
    """Yields a function that makes a file read-only in a way that really
    stops writes from this thread: chmod, and, when this thread may override
    file permissions (root), without that capability until the block ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    header = CapHeader(LINUX_CAPABILITY_VERSION_3, 0)
    saved = (CapData * 2)()
    have_caps = libc.capget(ctypes.byref(header), saved) == 0
    dropped = []

    def make_read_only(path):
        os.chmod(path, 0o444)
        if writable(path) and have_caps and not dropped:
            less = (CapData * 2)()
            ctypes.memmove(less, saved, ctypes.sizeof(saved))
            less[0].effective &= ~(1 << CAP_DAC_OVERRIDE)
            if libc.capset(ctypes.byref(CapHeader(LINUX_CAPABILITY_VERSION_3, 0)), less) == 0:
                dropped.append(True)
        if writable(path):
            pytest.skip("this process cannot be kept from writing a read-only file")

    try:
        yield make_read_only
    finally:
        if dropped:
            assert libc.capset(ctypes.byref(CapHeader(LINUX_CAPABILITY_VERSION_3, 0)), saved) == 0


# ---------------------------------------------------------------- the harms
def a_foreign_file(path):
    with h5py.File(path, "w") as f:
        f.create_dataset("other", data=np.arange(5.0))


def read_only(root, env):
    env.make_read_only(root.DATA_FILE)


def truncated(root, env):
    os.truncate(root.DATA_FILE, os.path.getsize(root.DATA_FILE) // 2)


def deleted(root, env):
    os.remove(root.DATA_FILE)


def replaced(root, env):
    other = root.DATA_FILE + ".other"
    a_foreign_file(other)
    os.replace(other, root.DATA_FILE)


def overwritten_in_place(root, env):
    # another file's bytes copied into the run file itself (same inode)
    other = os.path.join(env.scratch, "other.hdf5")
    a_foreign_file(other)
    shutil.copyfile(other, root.DATA_FILE)


def superblock_overwritten(root, env):
    with open(root.DATA_FILE, "r+b") as f:
        f.write(b"\0" * 64)


def directory_removed(root, env):
    shutil.rmtree(os.path.dirname(root.DATA_FILE))


def dataset_2d(root, env):
    # the channel "v" becomes a 2-D dataset holding the same number of rows
    with h5py.File(root.DATA_FILE, "a") as f:
        data = f[root.LOG_KEY]["DATA"]
        rows = data["v"][()]
        del data["v"]
        data.create_dataset("v", data=np.stack([rows, rows], axis=1), maxshape=(None, 2))


def dataset_fixed_size(root, env):
    # the last channel's dataset can no longer grow; its rows are unchanged,
    # so the write fails after the channels before it have been appended
    with h5py.File(root.DATA_FILE, "a") as f:
        data = f[root.LOG_KEY]["DATA"]
        last = root.CHANNEL_NAMES[-1]
        rows = data[last][()]
        del data[last]
        data.create_dataset(last, data=rows, chunks=True, maxshape=rows.shape)


HARMS = [read_only, truncated, deleted, replaced, overwritten_in_place, superblock_overwritten,
         directory_removed, dataset_2d, dataset_fixed_size]
# harms that need the run's datasets (or recorded numbers) to exist first
NEED_DATA = {dataset_2d, dataset_fixed_size}
# harms after which the run file no longer holds the run's earlier rows
RUN_FILE_GONE = {truncated, deleted, replaced, overwritten_in_place, superblock_overwritten, directory_removed}
# the point during which the harm is done: before the first chunk write, in
# the middle of a chunk, at a point whose write is due, at the last point
MOMENTS = [0, 15, 20, POINTS - 1]


def written_before(at):
    """Points in the run file when the harm comes during point `at`: writes
    follow the points 0, 10, 20, ..."""
    return 0 if at == 0 else (at - 1) // 10 * 10 + 1


def rows_of(path, key, names):
    """Channel name -> rows of the run group `key` (empty before the first write)."""
    with h5py.File(path, "r") as f:
        if "DATA" not in f[key]:
            return {name: [] for name in names}
        data = f[key]["DATA"]
        return {name: data[name][()].tolist() for name in names}


def assert_true_rows(rows, first_k, count):
    """`count` rows, each one the instrument really measured, the points
    first_k, first_k + 1, ... in order."""
    assert {name: len(column) for name, column in rows.items()} == {name: count for name in rows}
    assert rows["k"] == list(range(first_k, first_k + count))
    assert rows["v"] == expected_v(rows[SWEEP])
    assert [row[0] for row in rows["tr"]] == rows[SWEEP]
    assert rows[SWEEP] == [float((k - 1) % 10) for k in rows["k"]]


def assert_cells(run, run_indices, sent):
    """The run's DATA_dim holds exactly the points of `run_indices`, each on
    the grid cell of its run index, where the sweep values of VOLS and what the
    server was sent (`sent[i]`, the x of run index i) agree; NaN elsewhere."""
    dims = run["DATA_dim"]
    grid = dims["k"].shape
    cells = int(np.prod(grid))
    at = set(run_indices)
    xs = run["VOLS"][SWEEP]
    flat = {name: dims[name].reshape((cells,) + dims[name].shape[len(grid):]) for name in dims}
    for c in range(cells):
        if c in at:
            assert flat["k"][c] == c + 1
            assert flat[SWEEP][c] == sent[c] == xs[c % len(xs)]
            assert flat["v"][c] == 2 * sent[c] + 1
            if "tr" in flat:
                assert flat["tr"][c][0] == sent[c]
        else:
            for name in flat:
                assert np.isnan(flat[name][c]).all(), (name, c)


@pytest.mark.parametrize("mode, at", [("N", at) for at in MOMENTS] + [("A", 15)])
@pytest.mark.parametrize("harm", HARMS, ids=lambda h: h.__name__)
def test_completed_points_survive_a_harmed_run_file(servers, tmp_path, monkeypatch, harm, mode, at):
    if harm in NEED_DATA and at == 0:
        pytest.skip("nothing recorded yet to harm")
    server = servers()
    far = tmp_path / "tmp"  # the system's temporary directory, for this test
    far.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(far))
    save = tmp_path / "save"
    root = build_root(server.addr, save, sweep_values(10), trace=True, outer=6, run={"LASTDO": ["harm_hook()"]})
    seen = []

    with permissions_enforced() as make_read_only:
        env = type("Env", (), {"server": server, "make_read_only": make_read_only, "scratch": str(tmp_path)})

        def hook():
            if len(seen) == at:
                harm(root, env)
            seen.append(1)

        root.globals["harm_hook"] = hook
        with pytest.raises(Exception) as info:
            root.run("N", True, mode)
    error = info.value

    measured = server.query("dev-count")
    # the run ends at the first write after the harm
    failing = min(POINTS - 1, -(-at // 10) * 10)
    assert measured == failing + 1
    good = measured  # points whose values are what was measured
    before = written_before(at)

    first, _, rest = str(error).partition("\n")
    match = FIRST_LINE.match(first)
    assert match, str(error)
    held, key, run_file, recovery = int(match.group(1)), match.group(2), match.group(3), match.group(4)
    assert (key, run_file) == (root.LOG_KEY, root.DATA_FILE)
    assert held == good - before
    assert int(match.group(5) or 0) == measured - good
    assert rest  # the error underneath follows the first line
    assert error.__cause__ is not None

    # the recovery file: beside the run file, or far from it when its
    # directory is gone; laid out like a run file
    expect_dir = far if harm is directory_removed else save
    assert os.path.dirname(recovery) == os.path.dirname(root.DATA_FILE) or harm is directory_removed
    assert os.path.dirname(recovery).startswith(str(expect_dir))
    from Vesk.Utils import datafile
    loaded = datafile.load(recovery)
    assert loaded["CHANNEL_NAMES"] == root.CHANNEL_NAMES
    rescued = rows_of(recovery, root.LOG_KEY, root.CHANNEL_NAMES)
    assert_true_rows(rescued, before + 1, held)
    # each recovered point on its own grid cell, as the server was sent it
    assert_cells(loaded[root.LOG_KEY], range(before, before + held), server.query("dev-log"))
    if harm not in RUN_FILE_GONE:
        os.chmod(root.DATA_FILE, 0o644)
        own = datafile.load(root.DATA_FILE)[root.LOG_KEY]
        if harm is not dataset_2d and before:
            assert_cells(own, range(before), server.query("dev-log"))

    # the run file keeps the rows written before the harm, channels of equal length
    if harm not in RUN_FILE_GONE:
        os.chmod(root.DATA_FILE, 0o644)
        kept = rows_of(root.DATA_FILE, root.LOG_KEY, root.CHANNEL_NAMES)
        if harm is dataset_2d:
            kept["v"] = [row[0] for row in kept["v"]]
        assert_true_rows(kept, 1, before)
    # no run was made anew anywhere
    if harm in (deleted, directory_removed):
        assert not os.path.exists(root.DATA_FILE)
    if harm in (replaced, overwritten_in_place):
        with h5py.File(root.DATA_FILE, "r") as f:
            assert list(f) == ["other"]
    # the recovery file is the only file the failure made
    made = sorted(os.path.relpath(os.path.join(d, f), tmp_path) for d, _, files in os.walk(tmp_path) for f in files
                  if "recovered" in f or f.endswith(".probe"))
    assert made == [os.path.relpath(recovery, tmp_path)]


def test_interrupt_after_a_harm_keeps_its_type_and_names_the_recovery_file(servers, tmp_path):
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=6, run={"LASTDO": ["harm_hook()"]})
    seen = []
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with permissions_enforced() as make_read_only:
            def hook():
                if len(seen) == 15:
                    make_read_only(root.DATA_FILE)
                if len(seen) == 17:  # Ctrl-C while the point is measured
                    os.kill(os.getpid(), signal.SIGINT)
                seen.append(1)

            root.globals["harm_hook"] = hook
            with pytest.raises(KeyboardInterrupt) as info:
                root.run("N", True, "N")
    finally:
        signal.signal(signal.SIGINT, previous)
    # points 0 to 16 are complete; 0 to 10 were written before the harm
    (note,) = info.value.__notes__
    match = FIRST_LINE.match(note)
    assert match, note
    assert int(match.group(1)) == 6
    os.chmod(root.DATA_FILE, 0o644)
    assert_true_rows(rows_of(root.DATA_FILE, root.LOG_KEY, root.CHANNEL_NAMES), 1, 11)
    assert_true_rows(rows_of(match.group(4), root.LOG_KEY, root.CHANNEL_NAMES), 12, 6)


# ---------------------------------------------------------------- planted names
@pytest.mark.parametrize("moment", ["before the failure", "while the recovery file is written"])
@pytest.mark.parametrize("kinds", [("link", "dir", "file"), ("dir", "file", "link"), ("file", "link", "dir")],
                         ids="-".join)
@pytest.mark.parametrize("where, harm", [("beside", read_only), ("temp", directory_removed)], ids=lambda x: getattr(x, "__name__", x))
def test_planted_names_cost_no_point(servers, tmp_path, monkeypatch, planted, where, harm, kinds, moment):
    """A link, a folder and a file planted at the first three names of the
    recovery file (and links at the names of its temporary and probe files):
    none is followed or replaced, the points go to the next free name, which
    the error names; far from the run the file is its owner's only."""
    from Vesk.Utils import datafile

    server = servers()
    far = tmp_path / "tmp"
    far.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(far))
    root = build_root(server.addr, tmp_path / "save", sweep_values(10), trace=True, outer=6,
                      run={"LASTDO": ["harm_hook()"]})
    at = 15

    def plant_all():
        run_dir = os.path.dirname(root.DATA_FILE)
        folder = run_dir if where == "beside" else str(far)
        base = os.path.join(folder, ("" if where == "beside" else os.path.basename(run_dir) + "-") +
                            "DATA-" + root.LOG_KEY + "-recovered")
        names = [base + ".hdf5", base + "-1.hdf5", base + "-2.hdf5"]
        for path, kind in zip(names, kinds):
            planted.plant(path, kind)
        for path in (base + ".hdf5.probe", base + ".hdf5.creating-%d" % os.getpid()):
            planted.plant(path, "link")

    real_write = datafile.data_write

    def write(fn, chunk, names, key):
        if moment != "before the failure" and fn != root.DATA_FILE and not planted.paths:
            plant_all()  # the recovery file's first write
        return real_write(fn, chunk, names, key)

    monkeypatch.setattr(datafile, "data_write", write)
    seen = []
    with permissions_enforced() as make_read_only:
        env = type("Env", (), {"server": server, "make_read_only": make_read_only, "scratch": str(tmp_path)})

        def hook():
            if len(seen) == at:
                if moment == "before the failure":
                    plant_all()
                harm(root, env)
            seen.append(1)

        root.globals["harm_hook"] = hook
        with pytest.raises(Exception) as info:
            root.run("N", True, "N")
    run_dir = os.path.dirname(root.DATA_FILE)
    base = os.path.join(run_dir if where == "beside" else str(far),
                        ("" if where == "beside" else os.path.basename(run_dir) + "-") +
                        "DATA-" + root.LOG_KEY + "-recovered")
    match = FIRST_LINE.match(str(info.value).partition("\n")[0])
    assert match, str(info.value)
    recovery = match.group(4)
    assert recovery == base + "-3.hdf5"
    good = 21
    held = int(match.group(1))
    assert held == good - 11
    assert_true_rows(rows_of(recovery, root.LOG_KEY, root.CHANNEL_NAMES), 12, held)
    assert_cells(datafile.load(recovery)[root.LOG_KEY], range(11, 11 + held), server.query("dev-log"))
    planted.check()  # nothing planted was followed, replaced or written to
    folder = os.path.dirname(recovery)
    left = set(os.listdir(folder)) - {os.path.basename(p) for p in planted.paths} - {"DATA.hdf5"}
    assert left == {os.path.basename(recovery)}  # no temporary folder or probe left behind
    mode = os.stat(recovery).st_mode & 0o777
    assert mode == 0o600 if where == "temp" else mode & 0o600 == 0o600


@pytest.mark.parametrize("outer, at, mode", [(0, 5, "N"), ([2, 3], 25, "N"), ([2, 3], 25, "A"), ([3, 2, 2], 47, "A"),
                                             ([3, 2, 2], 119, "N")])
def test_recovered_points_lie_where_the_run_file_would_lay_them(servers, tmp_path, outer, at, mode):
    """1-D, 2-D and 4-D sweeps, normal and ahead loop: the recovery file and
    the run file, loaded, hold complementary cells of the same grid, each
    point where the server was sent its sweep values."""
    from Vesk.Utils import datafile

    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=outer,
                      run={"LASTDO": ["harm_hook()"]})
    total = 10 * int(np.prod(outer or [1]))
    seen = []
    with permissions_enforced() as make_read_only:
        def hook():
            if len(seen) == at:
                make_read_only(root.DATA_FILE)
            seen.append(1)

        root.globals["harm_hook"] = hook
        with pytest.raises(Exception) as info:
            root.run("N", True, mode)
    measured = min(total - 1, -(-at // 10) * 10) + 1
    before = written_before(at)
    match = FIRST_LINE.match(str(info.value).partition("\n")[0])
    assert match and int(match.group(1)) == measured - before
    sent = server.query("dev-log")
    recovered = datafile.load(match.group(4))[root.LOG_KEY]
    os.chmod(root.DATA_FILE, 0o644)
    own = datafile.load(root.DATA_FILE)[root.LOG_KEY]
    assert recovered["DATA_dim"]["k"].shape == own["DATA_dim"]["k"].shape == tuple(outer or []) + (10,)
    assert_cells(recovered, range(before, measured), sent)
    assert_cells(own, range(before), sent)
