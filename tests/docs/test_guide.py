"""Every code block of docs/guide.md runs, in order, in a fresh directory:

- a block whose info string names a file (```python file=drivers/x.py) is
  written to that file before anything runs; with `start=PORT` the file is
  then started as a program, in the order of the guide, and waited for until
  PORT takes connections (it is ended after the guide);
- every other python block is executed, in order, in one namespace, the way
  a user would type the blocks into one script;
- a ```text block holds what the python block before it prints, exactly.

The guide's port numbers are replaced by free ones, so the test never meets
another server; the reader's Vesk checkout, the environment variable VESK
the guide has the reader set, is this one. The guide's scripts run from the
lab folder, the fresh directory.

Once every block has run, the plot windows' reports beside their pictures
must hold one curve per outer value of the guide's 2-D run."""
import contextlib
import io
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import time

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
    deadline = time.time() + 30
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", int(port))) == 0:
                return
        if proc.poll() is not None:
            raise AssertionError("%s ended: %s" % (name, log.read_text()))
        if time.time() > deadline:
            raise AssertionError("%s did not open port %s" % (name, port))
        time.sleep(0.05)


def test_every_block_of_the_guide_runs(tmp_path, monkeypatch):
    text = open(GUIDE, encoding="utf-8").read()
    for port in PORTS:
        text = text.replace(port, free_port())
    parts = blocks(text)
    assert any(opts.get("file") for _, opts, _ in parts) and any(lang == "text" for lang, _, _ in parts)

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VESK", REPO)  # set once by the reader, seen by every script
    for lang, opts, code in parts:
        if "file" in opts:
            path = tmp_path / opts["file"]
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(code)

    procs = {}
    try:
        for lang, opts, code in parts:
            if "start" in opts:
                log = tmp_path / (opts["file"] + ".log")
                with open(log, "w") as out:  # a file: a chatty program never blocks on it
                    proc = subprocess.Popen([sys.executable, opts["file"]], stdout=out,
                                            stderr=subprocess.STDOUT)
                procs[opts["file"]] = proc
                wait_for_port(opts["start"], proc, opts["file"], log)

        namespace = {"__name__": "__main__"}
        printed = None
        for number, (lang, opts, code) in enumerate(parts):
            if lang == "python" and "file" not in opts:
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    exec(compile(code, "guide block %d" % number, "exec"), namespace)
                printed = out.getvalue()
            elif lang == "text":
                assert printed is not None, "a text block must follow a python block"
                assert printed.rstrip("\n") == code.rstrip("\n"), "block %d" % number
                printed = None
            elif "file" not in opts:
                raise AssertionError("block %d: only python, text and file blocks run" % number)

        # the server with the windows was stopped: its windows have written
        # their reports once they close
        assert procs["start_with_windows.py"].wait(timeout=60) == 0
        check_curves_split(namespace["lab"])
    finally:
        for proc in reversed(list(procs.values())):
            proc.kill()
            proc.wait()


def check_curves_split(lab):
    """Both windows hold one curve per outer value of the 2-D run, each with
    one point per inner value."""
    from Vesk.Utils import datafile

    run = datafile.load(lab.DATA_FILE)
    outer, inner = run[lab.LOG_KEY]["DATA_dim"]["amp"].shape
    assert (outer, inner) == (4, 9)
    for window in ("multi-plot", "live-plot"):
        with open(os.path.join(lab.SAVE_PATH, window + ".json")) as f:
            assert json.load(f)["curves"] == [inner] * outer, window
