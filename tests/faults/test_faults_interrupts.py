"""Ctrl-C while a failed or ending run keeps its completed points: while it
waits for a busy run file, and while it writes the recovery file. Every
completed point ends in the run file or in the recovery file the interrupt's
note names, on its own cell; the interrupt reaches the script afterwards.
And after an interrupt that left a server reply unread, the same experiment
object runs again.

The interrupts are sent by the process to itself from the exact moment a
monkeypatched datafile.data_write (or the request socket) is called, so the
moments are exact."""
import contextlib
import os
import signal
import subprocess
import sys
import time
import warnings

import pytest
from fault_env import package_env
from fault_support import SWEEP, build_root, expected_v, sweep_values
from test_faults_busy_file import held
from test_faults_chunk_harms import FIRST_LINE, assert_cells, assert_true_rows, rows_of
from interrupt_support import interrupt, socket_interrupted_at
from Vesk.Utils import datafile

BUSY = (BlockingIOError, FileExistsError)


@pytest.fixture
def python_sigint():
    """Python's own Ctrl-C handler (KeyboardInterrupt) for the test."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


class Writes:
    """datafile.data_write as the run calls it, watched: `busy_to_run_file`
    counts the refusals of the run file, `on_refusal(n)` and
    `on_recovery_write()` are called at such moments."""

    def __init__(self, monkeypatch, root):
        self.root = root
        self.real = datafile.data_write
        self.refusals = 0
        self.after_interrupts = 0  # attempts on the run file after the last interrupt sent
        self.on_refusal = lambda n: None
        self.on_recovery_write = lambda: None
        self.interrupts = 0
        monkeypatch.setattr(datafile, "data_write", self)

    def send_interrupt(self):
        self.interrupts += 1
        self.after_interrupts = 0
        interrupt()

    def __call__(self, fn, chunk, names, key):
        if fn != self.root.DATA_FILE:
            self.on_recovery_write()
            return self.real(fn, chunk, names, key)
        self.after_interrupts += 1
        try:
            return self.real(fn, chunk, names, key)
        except BUSY:
            self.refusals += 1
            self.on_refusal(self.refusals)
            raise


def check_split(root, server, error_note, in_run_file, in_recovery):
    """The run file holds the first `in_run_file` points, the recovery file
    named by `error_note` the next `in_recovery`, each on its own cell."""
    match = FIRST_LINE.match(error_note)
    assert match, error_note
    assert int(match.group(1)) == in_recovery
    assert (match.group(2), match.group(3)) == (root.LOG_KEY, root.DATA_FILE)
    recovery = match.group(4)
    sent = server.query("dev-log")
    assert_true_rows(rows_of(root.DATA_FILE, root.LOG_KEY, root.CHANNEL_NAMES), 1, in_run_file)
    assert_true_rows(rows_of(recovery, root.LOG_KEY, root.CHANNEL_NAMES), in_run_file + 1, in_recovery)
    assert_cells(datafile.load(recovery)[root.LOG_KEY], range(in_run_file, in_run_file + in_recovery), sent)
    assert_cells(datafile.load(root.DATA_FILE)[root.LOG_KEY], range(in_run_file), sent)
    return recovery


def interrupt_in_waits(monkeypatch, writes, count):
    """Sends the interrupt from within the run's waits for a busy file (its
    time.sleep calls), once after each of the first `count` refusals."""
    real = time.sleep
    answered = []

    def sleep(seconds):
        if writes.refusals > len(answered) and len(answered) < count:
            answered.append(writes.refusals)
            writes.send_interrupt()
        return real(seconds)

    monkeypatch.setattr(time, "sleep", sleep)


@pytest.mark.parametrize("moment", ["attempt", "wait"])
def test_ctrl_c_while_a_failed_run_waits_for_its_busy_file(servers, tmp_path, monkeypatch, python_sigint, moment):
    """An instrument fails at point 25 while another process reads the run
    file: the run waits for the file; a Ctrl-C, during a refused write attempt
    or during the wait between two, cuts the wait short, the 4 points not yet
    written go to a recovery file, then the interrupt comes."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=6, run={"LASTDO": ["hook()"]})
    writes = Writes(monkeypatch, root)
    if moment == "attempt":
        writes.on_refusal = lambda n: writes.send_interrupt() if n == 1 else None
    else:
        interrupt_in_waits(monkeypatch, writes, 1)
    seen = []
    with contextlib.ExitStack() as holding:
        def hook():
            if len(seen) == 25:
                holding.enter_context(held(root.DATA_FILE))
                raise RuntimeError("the instrument failed")
            seen.append(1)

        root.globals["hook"] = hook
        with pytest.raises(KeyboardInterrupt) as info:
            root.run("N", True, "N")
        # no attempt on the run file after the interrupt: the wait ended there
        assert writes.interrupts == 1 and writes.after_interrupts == 0
    (note,) = info.value.__notes__
    assert note.startswith("the run file %s stayed busy: " % root.DATA_FILE)
    check_split(root, server, note, 21, 4)
    # the failure the interrupt came upon names the same file and its cause
    ended = info.value.__context__
    assert str(ended).partition("\n")[0] == note
    assert "the instrument failed" in str(ended)


@pytest.mark.parametrize("moment, interrupts", [("attempt", 2), ("wait", 1)])
def test_ctrl_c_while_the_end_of_a_run_waits_for_its_busy_file(servers, tmp_path, monkeypatch, python_sigint,
                                                                moment, interrupts):
    """Another process reads the run file from point 55 on: the final write
    waits for it. A Ctrl-C ends the wait and the run: the points it keeps get
    one more attempt on the run file, then the last 9 go to a recovery file
    at once and the first interrupt reaches the script. The interrupts come
    during a refused write attempt (a second one during the last attempt),
    or during the wait between two."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=6, run={"LASTDO": ["hook()"]})
    writes = Writes(monkeypatch, root)
    if moment == "attempt":
        writes.on_refusal = lambda n: writes.send_interrupt() if n <= 2 else None
    else:
        interrupt_in_waits(monkeypatch, writes, interrupts)
    seen = []
    with contextlib.ExitStack() as holding:
        def hook():
            if len(seen) == 55:
                holding.enter_context(held(root.DATA_FILE))
            seen.append(1)

        root.globals["hook"] = hook
        with pytest.raises(KeyboardInterrupt) as info:
            root.run("N", True, "N")
        assert writes.interrupts == interrupts and writes.after_interrupts == 2 - interrupts
    assert server.query("dev-count") == 60
    (note,) = info.value.__notes__
    check_split(root, server, note, 51, 9)


@pytest.mark.parametrize("interrupts", [1, 3])
def test_ctrl_c_during_the_recovery_write_comes_after_it(servers, tmp_path, monkeypatch, python_sigint, interrupts):
    """The run file is deleted at point 15; while the recovery file is
    written, Ctrl-C (once or three times): the recovery file is written whole,
    then one interrupt reaches the script, after the error it came upon."""
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=6, run={"LASTDO": ["hook()"]})
    writes = Writes(monkeypatch, root)

    def during_recovery():
        for _ in range(interrupts - writes.interrupts):
            writes.send_interrupt()

    writes.on_recovery_write = during_recovery
    seen = []

    def hook():
        if len(seen) == 15:
            os.remove(root.DATA_FILE)
        seen.append(1)

    root.globals["hook"] = hook
    with pytest.raises(KeyboardInterrupt) as info:
        root.run("N", True, "N")
    assert writes.interrupts == interrupts
    (note,) = info.value.__notes__
    match = FIRST_LINE.match(note)
    assert match and int(match.group(1)) == 10, note
    sent = server.query("dev-log")
    recovery = match.group(4)
    assert_true_rows(rows_of(recovery, root.LOG_KEY, root.CHANNEL_NAMES), 12, 10)
    assert_cells(datafile.load(recovery)[root.LOG_KEY], range(11, 21), sent)
    assert isinstance(info.value.__context__.__cause__, FileNotFoundError)


class InterruptedSocket:
    """The object's request socket, interrupted (as by Ctrl-C) while it waits
    for the reply of its request numbered `at`: the request is sent, its
    reply is never read."""

    def __init__(self, sock, at):
        self.sock, self.at, self.sent = sock, at, 0

    def __getattr__(self, name):
        return getattr(self.sock, name)

    def recv(self, *args, **kwargs):
        self.sent += 1
        if self.sent == self.at:
            interrupt()
        return self.sock.recv(*args, **kwargs)


@pytest.mark.parametrize("mode", ["N", "A"])
def test_the_next_run_after_an_interrupted_reply_just_runs(servers, tmp_path, python_sigint, mode):
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=3)
    # a request of a point early in the run
    root.__socket__ = InterruptedSocket(root.__socket__, 45)
    with pytest.raises(KeyboardInterrupt):
        root.run("N", True, mode)
    first_key, first_count = root.LOG_KEY, server.query("dev-count")
    first = rows_of(root.DATA_FILE, first_key, root.CHANNEL_NAMES)
    # the points completed before the interrupt are in the run file
    assert_true_rows(first, 1, len(first["k"]))
    assert 0 < first_count and len(first["k"]) < first_count

    # the same object, the same cell run again: a socket made anew
    assert not isinstance(root.__socket__, InterruptedSocket)
    root.run("A", True, mode)
    assert root.LOG_KEY != first_key
    sent = server.query("dev-log")[first_count:]
    again = rows_of(root.DATA_FILE, root.LOG_KEY, root.CHANNEL_NAMES)
    assert again[SWEEP] == sent == sweep_values(10) * 3
    assert again["k"] == list(range(first_count + 1, first_count + 31))
    assert root.qmethod("dev-count") == first_count + 30


@pytest.mark.parametrize("harm, error", [
    ("Ctrl-C before the sweep values", KeyboardInterrupt),
    ("Ctrl-C while they are written", KeyboardInterrupt),
    ("interrupt raised in the write", KeyboardInterrupt),
    ("full disk", OSError),
])
def test_a_start_cut_short_after_claiming_its_run_key_leaves_no_run_group(servers, tmp_path, monkeypatch,
                                                                        python_sigint, harm, error):
    """An appending run is cut short between claiming its run key and writing
    its sweep values: it ends before any instrument is set, its run group is
    gone, the file loads with its complete run, and the next run takes the key."""
    server = servers()
    values = sweep_values(10)
    root = build_root(server.addr, tmp_path, values, outer=2)
    root.run("N", True, "N")
    count = server.query("dev-count")
    real = datafile.vol_write

    def vol_write(fn, vols, key):
        if harm == "Ctrl-C before the sweep values":
            interrupt()
        elif harm == "interrupt raised in the write":
            raise KeyboardInterrupt
        elif harm == "full disk":
            raise OSError(28, "No space left on device")
        real(fn, vols, key)
        if harm == "Ctrl-C while they are written":
            interrupt()

    monkeypatch.setattr(datafile, "vol_write", vol_write)
    with pytest.raises(error):
        root.run("A", True, "N")
    assert server.query("dev-count") == count
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert datafile.load(root.DATA_FILE)["LOGS"] == ["LOG_0"]

    monkeypatch.setattr(datafile, "vol_write", real)
    root.run("A", True, "N")
    assert root.LOG_KEY == "LOG_1"
    again = rows_of(root.DATA_FILE, "LOG_1", root.CHANNEL_NAMES)
    assert again[SWEEP] == values * 2
    assert again["k"] == list(range(count + 1, count + 21))


# A first run in a fresh interpreter, interrupted (as by Ctrl-C) when it
# imports the module named, then a second run in the same interpreter; says
# what became of each and which modules the runs imported.
FIRST_RUN = """
import sys
sys.path.insert(0, sys.argv[1])
from fault_support import build_root, sweep_values, recorded

class Interrupting:
    def find_spec(self, name, path=None, target=None):
        if name == sys.argv[4]:
            raise KeyboardInterrupt
        return None

root = build_root(sys.argv[2], sys.argv[3], sweep_values(5), outer=2)
before = set(sys.modules)
sys.meta_path.insert(0, Interrupting())
try:
    root.run("N", True, "N")
    print("first run: whole")
except KeyboardInterrupt:
    print("first run: interrupted")
del sys.meta_path[0]
root.run("A", True, "N")
print("second run:", recorded(root)["!dev-x"])
print("imported:", sorted(set(sys.modules) - before))
"""


@pytest.mark.parametrize("module", ["asyncio.staggered", "asyncio.unix_events"])
def test_the_next_run_after_a_ctrl_c_during_the_first_runs_imports_just_runs(servers, tmp_path, module):
    """The run engine imports what a run needs with its module, so a first
    run imports nothing that a Ctrl-C could leave half made."""
    server = servers()
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", FIRST_RUN, here, server.addr, str(tmp_path), module],
                          env=package_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "first run: whole" in lines
    assert "second run: %s" % (sweep_values(5) * 2) in lines
    assert "imported: []" in lines


@pytest.mark.parametrize("mode", ["N", "A"])
@pytest.mark.parametrize("instant, at", [
    ("before the send", 25), ("after the send", 25), ("after the send", 26), ("before the receive", 25),
    ("during the receive", 25),
])
def test_the_next_run_after_an_interrupt_at_any_instant_of_a_request_just_runs(servers, tmp_path, python_sigint,
                                                                               instant, at, mode):
    server = servers(slow=0.2 if instant == "during the receive" else 0.0)
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, outer=3)
    # a request of a point early in the run (its SET or one of its GETs)
    interrupted = socket_interrupted_at(root, instant, at, marker=b"dev-x")
    with pytest.raises(KeyboardInterrupt):
        root.run("N", True, mode)
    first_key = root.LOG_KEY
    first = rows_of(root.DATA_FILE, first_key, root.CHANNEL_NAMES)
    assert_true_rows(first, 1, len(first["k"]))
    assert root.__socket__ is not interrupted and interrupted.closed

    # the same object, the same cell run again: every request answered by its own reply
    root.run("A", True, mode)
    assert root.LOG_KEY != first_key
    again = rows_of(root.DATA_FILE, root.LOG_KEY, root.CHANNEL_NAMES)
    assert again[SWEEP] == sweep_values(10) * 3
    assert again["k"] == list(range(again["k"][0], again["k"][0] + 30))
    assert again["v"] == expected_v(again[SWEEP]) and [row[0] for row in again["tr"]] == again[SWEEP]
    assert root.qmethod("dev-count") == again["k"][-1]


class PlotRequestInterrupted:
    """The object's request socket, interrupted (as by Ctrl-C) at the plot
    request of the traces of point `at`: just before the request is sent, or
    while its reply is awaited."""

    def __init__(self, sock, at, moment, interrupts=1):
        self.sock, self.at, self.moment, self.interrupts = sock, at, moment, interrupts
        self.plotted = 0
        self.awaiting = False

    def __getattr__(self, name):
        return getattr(self.sock, name)

    def interrupt_at(self, moment):
        if self.awaiting and self.plotted == self.at and self.moment == moment:
            for _ in range(self.interrupts):
                interrupt()

    def send(self, data, *args, **kwargs):
        self.awaiting = b"plot-trs" in data
        self.plotted += self.awaiting
        self.interrupt_at("send")
        return self.sock.send(data, *args, **kwargs)

    def recv(self, *args, **kwargs):
        self.interrupt_at("recv")
        return self.sock.recv(*args, **kwargs)


@pytest.mark.parametrize("moment, interrupts, points, plotted", [
    ("write", 1, 1, 1),  # the first point written alone: the Ctrl-C comes once it is in the run file
    ("send", 1, 5, 5),   # the plot requests of the fifth point
    ("recv", 1, 5, 5),
    ("recv", 2, 5, 4),   # a second Ctrl-C ends the wait for the server at once: the point's values are not plotted
])
def test_after_a_ctrl_c_the_plot_holds_every_point_the_run_file_holds(servers, tmp_path, monkeypatch, python_sigint,
                                                                      moment, interrupts, points, plotted):
    server = servers()
    root = build_root(server.addr, tmp_path, sweep_values(10), trace=True, grapher=True, outer=3)
    if moment == "write":
        writes = Writes(monkeypatch, root)
        real = writes.real
        writes.real = lambda *args: (writes.send_interrupt(), real(*args))[1]
    else:
        root.__socket__ = PlotRequestInterrupted(root.__socket__, points, moment, interrupts)
    with pytest.raises(KeyboardInterrupt):
        root.run("N", True, "N")
    rows = rows_of(root.DATA_FILE, root.LOG_KEY, root.CHANNEL_NAMES)
    assert_true_rows(rows, 1, points)
    got = server.query("plot-points")
    assert [p["k"] for p in got] == rows["k"][:plotted]
    assert [p["v"] for p in got] == rows["v"][:plotted]
