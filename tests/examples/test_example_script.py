"""scripts/example.sh on a copy of the repository's script and lab: it refuses
a busy port without touching the process there, runs against a server it has
checked to be its own, and stops only that server."""
import os
import shutil
import socket
import subprocess
import sys
import threading

import pytest
import zmq

from lab_support import free_port

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def checkout(tmp_path):
    """The example script and lab laid out as in the repository."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(os.path.join(REPO, "scripts", "example.sh"), tmp_path / "scripts")
    shutil.copytree(os.path.join(REPO, "examples", "lab"), tmp_path / "examples" / "lab",
                    ignore=shutil.ignore_patterns("data", "__pycache__"))
    return tmp_path


def run_example(checkout, port):
    env = dict(os.environ, VESK_PYTHON=sys.executable, VESK_EXAMPLE_PORT=str(port))
    return subprocess.run(["bash", str(checkout / "scripts" / "example.sh")], env=env,
                          capture_output=True, text=True, timeout=300)


class ForeignServer:
    """Another instrument server on the port: records what reaches it."""

    def __init__(self, port):
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REP)
        self.sock.bind("tcp://*:%d" % port)
        self.got = []
        self.running = True
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while self.running:
            if self.sock.poll(50):
                self.got.append(self.sock.recv())
                self.sock.send(b"")

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close(linger=0)
        self.ctx.term()


def test_busy_port_is_refused_and_left_alone(checkout):
    port = free_port()
    other = ForeignServer(port)
    try:
        out = run_example(checkout, port)
    finally:
        other.close()
    assert out.returncode == 1
    assert "port %d is already in use" % port in out.stderr
    assert other.got == []  # no request, and no STOP, reached the other server
    assert not (checkout / "examples" / "lab" / "data").exists()


def test_own_server_that_dies_is_noticed_before_the_run(checkout):
    (checkout / "examples" / "lab" / "devices" / "10-source.json").write_text("{ broken")
    out = run_example(checkout, free_port())
    assert out.returncode == 1
    assert "the instrument server ended before it answered" in out.stderr
    assert not (checkout / "examples" / "lab" / "data").exists()


def test_runs_and_stops_its_own_server(checkout):
    port = free_port()
    out = run_example(checkout, port)
    assert out.returncode == 0, out.stderr
    assert "LOG_0" in out.stdout and "server stopped" in out.stdout
    assert (checkout / "examples" / "lab" / "data" / "resonator" / "DATA.hdf5").is_file()
    with socket.socket() as s:  # the port is free again
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", port))
