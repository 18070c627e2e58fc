"""Ctrl-C as a real SIGINT, sent from another thread or process at random
instants (fixed seeds) while only C++ may be running: into chunk writes,
requests, a run's start and a new run file's making, the end of an ahead run,
the failure path's plot requests, a run whose file another program holds,
the module's import and the interpreter's exit during a background run.
Every run ends soon after the signal with KeyboardInterrupt, nothing is left
behind, and the same object and interpreter then run the sweep again to
completion."""
import contextlib
import glob
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest
import zmq
from fault_env import package_env
from fault_support import SWEEP, build_root, expected_v, sweep_values
from file_holder import held
from test_faults_chunk_harms import FIRST_LINE, rows_of
from test_faults_interrupts import python_sigint  # noqa: F401 (fixture)
from Vesk.Utils import datafile

HERE = os.path.dirname(os.path.abspath(__file__))
SOON = 2.0  # seconds from a Ctrl-C to the end of the run it ends (a second, with a margin for a loaded machine)


class Sigint:
    """SIGINT to the main thread from a thread of its own, `delay` seconds
    after start(); `sent` is the moment it went (None before)."""

    def __init__(self, delay):
        self.sent = None
        self.timer = threading.Timer(delay, self.send)

    def send(self):
        self.sent = time.monotonic()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    def start(self):
        self.timer.start()
        return self

    def join(self):
        self.timer.cancel()
        self.timer.join()


def interrupted_run(root, delay, *args, at=None):
    """Runs root.run(*args) with a SIGINT `delay` seconds in (after the
    LASTDO hook of point `at` when given): the run must end with
    KeyboardInterrupt within SOON seconds of the signal."""
    sigint = Sigint(delay)
    if at is None:
        sigint.start()
    else:
        seen = []
        root.globals["hook"] = lambda: (len(seen) == at and sigint.start(), seen.append(1))
        root.LASTDO = ["hook()"]
    ended = None
    try:
        root.run(*args)
    except KeyboardInterrupt:
        ended = time.monotonic()
    finally:
        sigint.join()
    assert sigint.sent is not None, "the run ended before the signal"
    assert ended is not None, "the Ctrl-C was lost: the run went on to its end"
    assert ended - sigint.sent < SOON
    return sigint


def check_whole_run(root, server, values, first_count):
    """The latest run of `root` holds the whole sweep, each row what the
    instrument measured."""
    rows = rows_of(root.DATA_FILE, root.LOG_KEY, ["k", "v", SWEEP])
    assert rows[SWEEP] == values
    assert rows["v"] == expected_v(values)
    assert rows["k"] == list(range(first_count + 1, first_count + len(values) + 1))


def computed_channels(n):
    return {"c%03d" % i: "${%s} * %d" % (SWEEP, i) for i in range(n)}


def nothing_left_behind(save_dir):
    """No half-made run file's folder and no save directory without its run file."""
    assert glob.glob(os.path.join(glob.escape(str(save_dir)), "**", ".*creating-*"), recursive=True) == []
    for folder in glob.glob(os.path.join(glob.escape(str(save_dir)), "exp*")):
        assert os.path.isfile(os.path.join(folder, "DATA.hdf5")), os.listdir(folder)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("part", ["chunk writes", "requests", "ahead end"])
def test_a_ctrl_c_at_a_random_instant_ends_the_run_and_the_next_one_runs(servers, tmp_path, python_sigint,
                                                                         part, seed):
    """Chunk writes that take most of a run's time (300 channels computed
    from the sweep, a chunk every 10 points), requests to a slow instrument,
    the last points of an ahead run (with 300 channels too)."""
    rng = random.Random(seed)
    server = servers(slow=0.004 if part == "requests" else 0.0)
    # (an ahead run's last chunk write takes long enough for the signal to
    # land in what ends the run)
    channels = dict(computed_channels(2 if part == "requests" else 300), v="&dev-v", k="&dev-count")
    mode = "A" if part == "ahead end" else "N"
    root = build_root(server.addr, tmp_path, sweep_values(10), outer=12, run={"POINT": channels})
    root.run("N", True, mode)
    at = rng.randrange(114, 120) if part == "ahead end" else rng.randrange(10, 100)
    interrupted_run(root, rng.uniform(0, 0.003 if part == "ahead end" else 0.03), "A", True, mode, at=at)
    nothing_left_behind(tmp_path)

    count = server.query("dev-count")
    root.LASTDO = []
    root.run("A", True, mode)
    check_whole_run(root, server, sweep_values(10) * 12, count)


# Another process that sends SIGINT to this one `delay` s after a new entry
# appears in a folder (a new run's save directory: its run file is being made).
ON_NEW_FOLDER = """
import os, signal, sys, time
folder, pid, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
before = set(os.listdir(folder))
print("ready", flush=True)
give_up = time.monotonic() + 20
while not set(os.listdir(folder)) - before:
    if time.monotonic() > give_up:
        sys.exit(1)
until = time.monotonic() + delay
while time.monotonic() < until:
    pass
os.kill(pid, signal.SIGINT)
"""


class SigintOnNewFolder:
    def __init__(self, folder, delay):
        self.proc = subprocess.Popen([sys.executable, "-c", ON_NEW_FOLDER, str(folder), str(os.getpid()), str(delay)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "ready\n"

    def join(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


@pytest.mark.parametrize("seed", range(6))
def test_a_ctrl_c_while_a_new_run_file_is_made_leaves_nothing_behind(servers, tmp_path, python_sigint, seed):
    """At a random instant of the making of a new run's save directory and
    run file: no empty save directory, no half-made file, and the next
    appending run appends to the run file made last."""
    rng = random.Random(seed)
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), outer=2)
    root.run("N", True, "N")
    sigint = SigintOnNewFolder(tmp_path, rng.uniform(0, 0.002))
    try:
        with pytest.raises(KeyboardInterrupt):
            root.run("N", True, "N")
    finally:
        sigint.join()
    nothing_left_behind(tmp_path)
    folders = sorted(glob.glob(os.path.join(glob.escape(str(tmp_path)), "exp*")))

    count = server.query("dev-count")
    root.run("A", True, "N")
    # appended to the run file made last: no new save directory
    assert sorted(glob.glob(os.path.join(glob.escape(str(tmp_path)), "exp*"))) == folders
    assert os.path.dirname(root.DATA_FILE) == folders[-1].rstrip("/")
    check_whole_run(root, server, sweep_values(10) * 2, count)


@pytest.mark.parametrize("delay", [0.0, 0.2, 0.6])
def test_a_ctrl_c_while_another_program_holds_the_run_file_ends_the_run_at_once(servers, tmp_path, python_sigint,
                                                                                delay):
    """Another program opens the run file at point 15 (its writes then wait);
    a Ctrl-C `delay` s later ends the run within a second: the points not in
    the run file go to a recovery file at once, named in the interrupt's note."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=6, run={"LASTDO": ["hook()"]})
    seen = []
    sigint = Sigint(delay)
    with contextlib.ExitStack() as holding:
        def hook():
            if len(seen) == 15:
                holding.enter_context(held(root.DATA_FILE))
                sigint.start()
            seen.append(1)

        root.globals["hook"] = hook
        try:
            with pytest.raises(KeyboardInterrupt) as info:
                root.run("N", True, "N")
            ended = time.monotonic()
        finally:
            sigint.join()
    assert ended - sigint.sent < SOON
    (note,) = info.value.__notes__
    match = FIRST_LINE.match(note)
    assert match, note
    recovery = match.group(4)
    kept = rows_of(recovery, root.LOG_KEY, ["k"])["k"]
    written = rows_of(root.DATA_FILE, root.LOG_KEY, ["k"])["k"]
    assert written + kept == list(range(1, len(written) + len(kept) + 1))
    assert len(written) == 11 and len(kept) >= 4

    count = server.query("dev-count")
    root.LASTDO = []
    root.run("A", True, "N")
    check_whole_run(root, server, sweep_values(10) * 6, count)


class PlotServerStuck:
    """The object's request socket, whose plot requests of the traces get no
    answer for `stuck` s (a plot window that hangs)."""

    def __init__(self, sock, stuck):
        self.sock, self.stuck, self.plot = sock, stuck, False
        self.waiting = threading.Event()

    def __getattr__(self, name):
        return getattr(self.sock, name)

    def send(self, data, *args, **kwargs):
        self.plot = b"plot-trs" in data
        return self.sock.send(data, *args, **kwargs)

    def recv(self, *args, **kwargs):
        if self.plot:
            self.waiting.set()
            time.sleep(self.stuck)
        return self.sock.recv(*args, **kwargs)


@pytest.mark.parametrize("first", ["Ctrl-C", "error"])
def test_a_second_ctrl_c_ends_the_failure_paths_wait_for_the_plot(servers, tmp_path, monkeypatch, python_sigint,
                                                                  first):
    """The first point's write is interrupted by a Ctrl-C (or fails): the
    failure path sends the point's plot requests, which a hung plot window
    does not answer; a Ctrl-C from another thread then ends that wait at once
    and the interrupt reaches the script."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, grapher=True, outer=3, timeout=20000)
    real = datafile.data_write

    def data_write(*args):
        real(*args)
        if first == "Ctrl-C":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            raise OSError(28, "No space left on device")

    monkeypatch.setattr(datafile, "data_write", data_write)
    stuck = PlotServerStuck(root.__socket__, 15)
    root.__socket__ = stuck
    presses = 2 if first == "error" else 1

    def press():
        stuck.waiting.wait(10)
        for _ in range(presses):
            time.sleep(0.2)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    presser = threading.Thread(target=press)
    presser.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            root.run("N", True, "N")
    finally:
        presser.join()
    assert time.monotonic() - start < 0.2 * presses + SOON
    if first == "error":
        assert "No space left on device" in str(info.value.__context__)


class PlotRequestTimesOut:
    """The object's request socket, whose plot request of the traces of
    point `at` gets a Ctrl-C from another thread while it waits, and then no
    reply (its time-out)."""

    def __init__(self, sock, at):
        self.sock, self.at, self.plotted, self.plot = sock, at, 0, False

    def __getattr__(self, name):
        return getattr(self.sock, name)

    def send(self, data, *args, **kwargs):
        self.plot = b"plot-trs" in data
        self.plotted += self.plot
        return self.sock.send(data, *args, **kwargs)

    def recv(self, *args, **kwargs):
        if self.plot and self.plotted == self.at:
            presser = Sigint(0).start()
            presser.timer.join()
            time.sleep(0.05)
            raise zmq.Again("Resource temporarily unavailable")
        return self.sock.recv(*args, **kwargs)


def test_a_ctrl_c_during_a_plot_request_that_fails_reaches_the_script(servers, tmp_path, python_sigint):
    """The Ctrl-C is held while the point's plot requests go out; the request
    then fails: the run ends with the interrupt, after the failure, and the
    object runs the sweep again."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, grapher=True, outer=3)
    root.__socket__ = PlotRequestTimesOut(root.__socket__, 5)
    with pytest.raises(KeyboardInterrupt) as info:
        root.run("N", True, "N")
    assert "no reply from the instrument server" in str(info.value.__context__)
    assert rows_of(root.DATA_FILE, root.LOG_KEY, ["k"])["k"] == [1, 2, 3, 4, 5]

    # a request that timed out leaves its socket waiting for the reply: a
    # fresh connection
    root.connect()
    count = server.query("dev-count")
    root.run("A", True, "N")
    check_whole_run(root, server, sweep_values(10) * 3, count)


# An interpreter that imports the experiment module with a Ctrl-C at the
# n-th Python call of the module's initialisation, for each n given, then
# imports it again and runs a sweep; or, when the last argument is "count",
# counts the calls of that import.
IMPORT_INTERRUPTED = """
import gc, signal, sys
sys.path.insert(0, sys.argv[1])
gc.disable()  # what an interrupted attempt left is not collected meanwhile
# what the module imports, imported before: every attempt makes the same calls
import codecs, numpy, regex, termios, tqdm, zmq, zmq.utils.monitor
import multiprocessing.resource_tracker, multiprocessing.spawn, multiprocessing.synchronize
from Vesk.Utils import common, jsonfile, datafile
codecs.lookup("ascii")

calls = [0]

def interrupted_at(n):
    calls[0] = 0

    def profile(frame, event, arg):
        if event in ("call", "c_call"):
            calls[0] += 1
            if calls[0] == n:
                signal.raise_signal(signal.SIGINT)
    return profile

counting = sys.argv[-1] == "count"
for n in map(int, sys.argv[4:len(sys.argv) - counting]):
    sys.setprofile(interrupted_at(n))
    try:
        import Vesk.Base.exproot
        sys.setprofile(None)
        break
    except KeyboardInterrupt:
        sys.setprofile(None)
        sys.modules.pop("Vesk.Base.exproot", None)
if counting:
    sys.setprofile(interrupted_at(0))
    import Vesk.Base.exproot
    sys.setprofile(None)
    print(calls[0])
    sys.exit()
import fault_support
root = fault_support.build_root(sys.argv[2], sys.argv[3], fault_support.sweep_values(5))
root.run("N", True, "N")
print("run:", fault_support.recorded(root)["!dev-x"])
"""


def test_an_import_interrupted_at_any_instant_can_be_repeated(servers, tmp_path):
    server = servers()
    rng = random.Random(7)

    def child(*instants):
        return subprocess.run([sys.executable, "-c", IMPORT_INTERRUPTED, HERE, server.addr, str(tmp_path)] +
                              [str(n) for n in instants], env=package_env(), capture_output=True, text=True,
                              timeout=120)

    def counted(*instants):
        done = child(*instants, "count")
        assert done.returncode == 0, done.stderr
        return int(done.stdout.split()[-1])

    # the first import makes more calls than the next ones (what it compiles
    # is kept): the first attempt is cut 200 calls before its end, after its
    # classes are made; then a Ctrl-C at random calls of the next ones, half
    # of them among their last twentieth
    first = counted() - 200
    calls = counted(first)
    instants = sorted(rng.sample(range(1, calls * 19 // 20), 12)) + sorted(rng.sample(range(calls * 19 // 20, calls), 12))
    done = child(first, *instants)
    assert done.returncode == 0, done.stderr
    assert "run: %s" % sweep_values(5) in done.stdout.splitlines()


# A script that ends while its background run measures; the parent presses
# Ctrl-C while the interpreter waits for the run at its exit.
ENDS_DURING_A_BACKGROUND_RUN = """
import sys, time
sys.path.insert(0, sys.argv[1])
from fault_support import build_root, sweep_values
root = build_root(sys.argv[2], sys.argv[3], sweep_values(300), run={"POINT": {"k": "&dev-count"}})
root.run("N", False, "N")
time.sleep(0.3)
print("run", root.DATA_FILE, root.LOG_KEY, flush=True)
"""


@pytest.mark.parametrize("presses", [1, 2])
def test_a_ctrl_c_at_exit_during_a_background_run_keeps_its_points(servers, tmp_path, presses):
    """The interpreter ends without a signal; with one Ctrl-C the run stops
    at its next point and every point measured is in the run file."""
    server = servers(slow=0.01)
    child = subprocess.Popen([sys.executable, "-c", ENDS_DURING_A_BACKGROUND_RUN, HERE, server.addr, str(tmp_path)],
                             env=package_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said = ""
        while not said.startswith("run "):
            said = child.stdout.readline()
            assert said, child.stderr.read()
        _, path, key = said.split()
        for _ in range(presses):
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode >= 0, err
    assert "FATAL" not in err
    measured = server.query("dev-count")
    assert 0 < measured < 300
    written = rows_of(path, key, ["k"])["k"]
    if presses == 1:
        assert written == list(range(1, measured + 1))
    else:
        assert written == list(range(1, len(written) + 1))
