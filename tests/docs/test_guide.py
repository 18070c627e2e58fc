"""Every code block of docs/guide.md runs, in order, in a fresh directory,
the lab folder, as a reader who follows the guide runs it:

- a block whose info string names a file (```python file=drivers/x.py) is
  written to that file before anything runs; with `start=PORT` the file is
  then started as a program from the lab folder, in the order of the guide,
  and waited for until PORT takes connections (it is ended after the guide);
- every other python block is typed, line by line, into one interactive
  interpreter started in the lab folder, in order;
- a ```text block holds what the python block before it prints, exactly.

The guide's port numbers are replaced by free ones, so the test never meets
another server; the reader's Vesk checkout, the environment variable VESK
the guide has the reader set, is this one, and its interpreter
("$VESK"/.venv/bin/python in the guide's command lines) the one running the
tests.

Once every block has run, the plot windows' reports beside their pictures
must hold one curve per outer value of the guide's 2-D run, the curves
apart. The other tests hold the guide's claims about its own text (file
names, VESK) and about what a reader sees when the simulated supply is not
running."""
import code
import contextlib
import io
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

GUIDE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "docs", "guide.md")
PORTS = ("5555", "5025", "5556")  # the instrument servers' and the simulated instrument's
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FENCE = re.compile(r"^```(\w+)([^\n]*)\n(.*?)^```$", re.M | re.S)


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return str(s.getsockname()[1])


def blocks(text):
    """(language, options, code) for every fenced block, in order."""
    out = []
    for lang, info, code in FENCE.findall(text):
        opts = dict(word.split("=", 1) for word in shlex.split(info) if "=" in word)
        out.append((lang, opts, code))
    return out


def wait_for_port(port, proc, name, log):
    deadline = time.time() + 120  # generous: a loaded machine starts Python and Qt slowly
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", int(port))) == 0:
                return
        if proc.poll() is not None:
            raise AssertionError("%s ended: %s" % (name, log.read_text()))
        if time.time() > deadline:
            raise AssertionError("%s did not open port %s" % (name, port))
        time.sleep(0.05)


class Session(code.InteractiveConsole):
    """One interactive interpreter, as the reader starts it in the lab folder:
    the blocks are typed into it line by line, so a block must be one that
    the interactive prompt takes, and a statement's value that is not None
    is printed. An error stops the test instead of being printed."""

    def runsource(self, source, filename="<input>", symbol="single"):
        self.source = source  # the statement under way, for the tests' checks
        return super().runsource(source, filename, symbol)

    def showsyntaxerror(self, filename=None, **kwargs):
        raise

    def showtraceback(self):
        raise

    def block(self, code):
        try:
            more = False
            for line in code.splitlines():
                more = self.push(line)
            if more:  # the empty line that ends a compound statement at the prompt
                self.push("")
        except BaseException:
            self.resetbuffer()  # as the prompt does after an error: the next block starts afresh
            raise


def absolute_pythonpath(monkeypatch):
    """The programs the guide starts run in the lab folder: they import the
    package this test imports, also when PYTHONPATH names a relative folder."""
    given = os.environ.get("PYTHONPATH")
    if given:
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join(os.path.abspath(p) for p in given.split(os.pathsep)))


def guide_text():
    """The guide with its port numbers replaced by free ones."""
    text = open(GUIDE, encoding="utf-8").read()
    # All at once: a free port put in for one number may contain another.
    chosen = {}
    while len(set(chosen.values())) < len(PORTS):
        chosen = {port: free_port() for port in PORTS}
    return re.sub("|".join(PORTS), lambda m: chosen[m.group(0)], text)


def write_files(folder, parts):
    for lang, opts, code in parts:
        if "file" in opts:
            path = folder / opts["file"]
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(code)


def start(argv, port, name, folder, procs):
    log = folder / (name + ".log")
    with open(log, "w") as out:  # a file: a chatty program never blocks on it
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT)
    procs[name] = proc
    wait_for_port(port, proc, name, log)
    return proc


def shell_commands(text):
    """The guide's command lines that call the venv's interpreter, as argument
    lists run with this interpreter and this checkout."""
    lines = re.findall(r'^    "\$VESK"/\.venv/bin/python (.*)$', text, re.M)
    return [[sys.executable] + shlex.split(line.replace('"$VESK"', REPO)) for line in lines]


def run_blocks(parts, namespace):
    """Every python block that is no file, typed into one session; every text
    block compared with what the block before it printed."""
    session = Session(namespace)
    printed = None
    for number, (lang, opts, code) in enumerate(parts):
        if lang == "python" and "file" not in opts:
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                session.block(code)
            printed = out.getvalue()
        elif lang == "text":
            assert printed is not None, "a text block must follow a python block"
            assert printed.rstrip("\n") == code.rstrip("\n"), "block %d" % number
            printed = None
        elif "file" not in opts:
            raise AssertionError("block %d: only python, text and file blocks run" % number)


@pytest.mark.parametrize("windows", ["start_with_windows.py", "lab_windows.py serve"])
def test_every_block_of_the_guide_runs(tmp_path, monkeypatch, windows):
    """The guide from start to end, its plot windows served either by its own
    start script or by the launcher's serve command: the two alternatives."""
    text = guide_text()
    parts = blocks(text)
    assert any(opts.get("file") for _, opts, _ in parts) and any(lang == "text" for lang, _, _ in parts)

    absolute_pythonpath(monkeypatch)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VESK", REPO)  # set once by the reader, seen by every script
    write_files(tmp_path, parts)
    procs = {}
    try:
        for lang, opts, code in parts:
            if "start" not in opts:
                continue
            if opts["file"] == "start_with_windows.py" and windows != opts["file"]:
                serve, = [argv for argv in shell_commands(text) if "serve" in argv]
                start(serve, serve[serve.index("serve") + 1], windows, tmp_path, procs)
            else:
                start([sys.executable, opts["file"]], opts["start"], opts["file"], tmp_path, procs)

        namespace = {"__name__": "__main__"}
        run_blocks(parts, namespace)

        # the server with the windows was stopped: its windows have written
        # their reports once they close
        assert procs[windows].wait(timeout=60) == 0, (tmp_path / (windows + ".log")).read_text()
        check_curves_split(namespace["lab"])
        check_viewer_picture(namespace["lab"], namespace["viewer"], tmp_path)
        check_replot_command(text, namespace["lab"], tmp_path)
        # the guide ends with Ctrl-C in the simulated supply's terminal
        procs["supply_sim.py"].send_signal(signal.SIGINT)
        procs["supply_sim.py"].wait(timeout=60)
    finally:
        for proc in reversed(list(procs.values())):
            proc.kill()
            proc.wait()


def check_curves_split(lab):
    """Both windows hold one curve per outer value of the 2-D run, each with
    one point per inner value; the curves differ, since the resonator's dip
    moves with the supply voltage."""
    from Vesk.Utils import datafile

    run = datafile.load(lab.DATA_FILE)
    amp = run[lab.LOG_KEY]["DATA_dim"]["amp"]
    outer, inner = amp.shape
    assert (outer, inner) == (4, 9)
    dips = [int(np.argmin(curve)) for curve in amp]
    assert dips == sorted(set(dips)), dips  # one dip per supply voltage, each further up in frequency
    for window in ("multi-plot", "live-plot"):
        with open(os.path.join(lab.SAVE_PATH, window + ".json")) as f:
            assert json.load(f)["curves"] == [inner] * outer, window


def check_viewer_picture(lab, viewer, folder):
    """The viewer's picture lies in the run's directory, where the guide says,
    and shows one curve per supply voltage."""
    assert os.path.isfile(os.path.join(lab.SAVE_PATH, "viewer.png"))
    assert not (folder / "viewer.png").exists()
    curves = [tuple(np.round(line.get_ydata(), 9)) for line in viewer.plt.get_lines()]
    assert len(curves) == len(set(curves)) == 4


def check_replot_command(text, lab, folder):
    """The guide's replot command, from the lab folder, writes the viewer's
    picture into the run's directory and says so."""
    replot, = [argv for argv in shell_commands(text) if "replot" in argv]
    os.remove(os.path.join(lab.SAVE_PATH, "viewer.png"))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    out = subprocess.run(replot, env=dict(env, QT_QPA_PLATFORM="offscreen"), cwd=folder, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    picture = os.path.join(os.path.abspath(lab.SAVE_PATH), "viewer.png")
    assert "viewer: picture %s\n" % picture in out.stdout
    assert os.path.isfile(picture) and not (folder / "viewer.png").exists()


# ------------------------------------------------------------------ the guide's claims about itself

def test_every_file_is_named_before_its_block():
    """A reader who sees the rendered guide, without the info strings, finds
    each file's name in the text between the block before and the file's own."""
    text = open(GUIDE, encoding="utf-8").read()
    previous = 0
    files = 0
    for match in FENCE.finditer(text):
        name = re.search(r"file=(\S+)", match.group(2))
        if name:
            files += 1
            assert "`%s`" % name.group(1) in text[previous:match.start()], name.group(1)
        previous = match.end()
    assert files >= 10


def test_vesk_is_set_before_it_is_used_and_every_command_uses_it():
    text = open(GUIDE, encoding="utf-8").read()
    setting = text.index("    export VESK=")
    assert setting < text.index("$VESK") and setting < text.index("```")
    # every interpreter the guide calls is the checkout's venv, through VESK
    calls = [call.lstrip("`(") for call in re.findall(r"(\S*)\.venv/bin/(?:python|activate)", text)]
    assert calls and set(calls) == {'"$VESK"/'}, calls
    started = {word for argv in shell_commands(text) for word in argv}
    assert {"supply_sim.py", "start_server.py", "serve", "replot"} <= started


# ------------------------------------------------------------------ without the simulated supply

CONNECT_REFUSED = "ConnectionRefusedError: [Errno 111] Connection refused"
SERVER_REFUSED = ("Exception:  -ROOT- reading file '10-psu.json'", "[Errno 111] Connection refused")


def section_2_block(parts):
    """The python block that follows the simulated supply's file."""
    after = [i for i, (_, opts, _) in enumerate(parts) if opts.get("file") == "supply_sim.py"][0]
    return next(code for lang, opts, code in parts[after:] if lang == "python" and "file" not in opts)


def test_without_the_supply_the_guide_says_what_fails(tmp_path, monkeypatch):
    """The section 2 block and the instrument server fail as the guide says
    when supply_sim.py is not running, and the block runs once it is."""
    text = guide_text()
    parts = blocks(text)
    absolute_pythonpath(monkeypatch)
    monkeypatch.chdir(tmp_path)
    write_files(tmp_path, parts)
    assert "`%s`" % CONNECT_REFUSED in text
    assert all(" ".join(part.split()) in " ".join(text.split()) for part in SERVER_REFUSED)

    session = Session({"__name__": "__main__"})
    session.block(parts[0][2])  # the package's modules, section 1
    block = section_2_block(parts)
    with contextlib.redirect_stdout(io.StringIO()):
        with pytest.raises(ConnectionRefusedError) as refused:
            session.block(block)
    assert "%s: %s" % (type(refused.value).__name__, refused.value) == CONNECT_REFUSED
    assert session.source.startswith('psu["connect"] = []')

    server = subprocess.run([sys.executable, "start_server.py"], capture_output=True, text=True, timeout=120)
    assert server.returncode != 0
    assert all(part in server.stdout + server.stderr for part in SERVER_REFUSED), server.stdout + server.stderr

    procs = {}
    try:  # started, the block runs as the guide shows
        supply_port = re.search(r"file=supply_sim.py start=(\d+)", text).group(1)
        start([sys.executable, "supply_sim.py"], supply_port, "supply_sim.py", tmp_path, procs)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            session.block(block)
        assert out.getvalue().startswith("1.5 b'SIM,SUPPLY")
    finally:
        for proc in procs.values():
            proc.kill()
            proc.wait()


# ------------------------------------------------------------------ section 5's failing queries

def test_a_failing_query_and_a_channel_that_reads_none(tmp_path, monkeypatch):
    """Beyond its blocks, section 5 says: a query of your own of a key missing
    from a driver's table raises the AssertionError with the error reply's
    text, one of a key under no driver returns None, and a channel that
    records None ends the run after its warning."""
    import warnings

    from Vesk.Base.exproot import Root, vlin

    text = guide_text()
    parts = blocks(text)
    absolute_pythonpath(monkeypatch)
    monkeypatch.chdir(tmp_path)
    write_files(tmp_path, parts)
    procs = {}
    try:
        for name in ("supply_sim.py", "start_server.py"):
            port = re.search(r"file=%s start=(\d+)" % re.escape(name), text).group(1)
            start([sys.executable, name], port, name, tmp_path, procs)
        address = "127.0.0.1:%s" % port
        with pytest.raises(AssertionError) as failed:
            Root(address).qmethod("sim-res-amplitude")
        assert str(failed.value) == "Error setting values : 'amplitude' check server for error "
        assert Root(address).qmethod("sim-osc-arm") is None

        recorded = Root(address)
        recorded["!sim-res-freq"] = vlin(4.999e9, 5.001e9, 3)
        recorded.SAVE_PATH_MAJ, recorded.SAVE_PATH_MNR = "data", "none"
        recorded.ap(amp="&sim-osc-amp")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            with pytest.raises(Exception, match="a value the run file cannot take"):
                recorded.run("N")
        assert any("has nothing under 'sim-osc-amp'" in str(w.message) for w in caught)
        for claim in ("A channel that records such a `None` still ends the run",
                      "Only a channel that has recorded reals or complex numbers stores `None` as NaN",
                      "`typo.qmethod(\"sim-res-amplitude\")`, raises the `AssertionError`"):
            assert claim in " ".join(text.split())
    finally:
        for proc in reversed(list(procs.values())):
            proc.kill()
            proc.wait()
