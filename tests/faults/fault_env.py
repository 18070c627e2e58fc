"""What the fault scenarios share outside fixtures: the environment of child
processes, free loopback ports, raw exchanges with a server, and ServerProcess,
an instrument server started in its own process (fault_server.py).

A ServerProcess's `addr` is the "127.0.0.1:port" text a `Root` connects to;
`query(key)` / `call(op, payload)` talk to it on a socket of their own;
`kill()` ends the process at once (SIGKILL); `alive()`, `output()` (what it
printed) and `peak_memory()` tell about it.
"""
import os
import pickle
import resource
import socket
import subprocess
import sys
import tempfile
import time

import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
START_LIMIT = 20.0  # seconds a server gets to come up
SERVER_MEMORY_LIMIT = 4 << 30  # address space of a server process, bytes


# scripts/sanitize.sh runs the tests with AddressSanitizer preloaded
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def limit_memory():
    # a request that makes the server allocate wildly fails there with a
    # MemoryError instead of starving the machine; under AddressSanitizer
    # (scripts/sanitize.sh), whose shadow memory needs an address space far
    # beyond any such limit, its own allocation cap does that instead
    if UNDER_ASAN:
        return
    resource.setrlimit(resource.RLIMIT_AS, (SERVER_MEMORY_LIMIT, SERVER_MEMORY_LIMIT))


def package_env():
    """The environment of child processes: the package this process imports."""
    import Vesk

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(Vesk.__file__)))
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(addr, payload, timeout_ms=2000):
    """One raw REQ/REP exchange on a fresh socket: bytes in, bytes out (or
    None when no reply came within the time-out)."""
    ctx = zmq.Context.instance()
    sock = ctx.socket(zmq.REQ)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVTIMEO, timeout_ms)
    sock.connect("tcp://" + addr)
    try:
        sock.send(payload)
        return sock.recv()
    except zmq.Again:
        return None
    finally:
        sock.close(linger=0)


class Prober:
    """One REQ socket to a server, made anew after a missing reply: `ask(data)`
    gives the reply bytes, or None when none came within `recv_ms`."""

    def __init__(self, addr, recv_ms):
        self.addr = addr
        self.recv_ms = recv_ms
        self.ctx = zmq.Context()
        self.sock = None

    def ask(self, data):
        if self.sock is None:
            self.sock = self.ctx.socket(zmq.REQ)
            self.sock.setsockopt(zmq.LINGER, 0)
            self.sock.setsockopt(zmq.RCVTIMEO, self.recv_ms)
            self.sock.connect("tcp://" + self.addr)
        self.sock.send(data)
        try:
            return self.sock.recv()
        except zmq.Again:
            self.sock.close(linger=0)
            self.sock = None
            return None

    def close(self):
        if self.sock is not None:
            self.sock.close(linger=0)
        self.ctx.term()


class ServerProcess:
    def __init__(self, port, slow=0.0, die_at=0, env=None):
        self.port = port
        self.addr = "127.0.0.1:%d" % port
        cmd = [sys.executable, os.path.join(HERE, "fault_server.py"), str(port),
               "--slow", repr(slow), "--die-at", str(die_at)]
        # a file, not a pipe: a server that prints a lot never blocks on it
        self.log = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(cmd, env=dict(package_env(), **(env or {})), stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, text=True,
                                     preexec_fn=limit_memory)

    def wait_ready(self):
        from Vesk.Utils import common

        request = pickle.dumps(common.OP(common.OP.GET, ["port"]))
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server ended at start:\n" + self.output())
            reply = exchange(self.addr, request, 200)
            if reply is not None and pickle.loads(reply) == self.port:
                return
        self.kill()
        raise RuntimeError("server did not come up:\n" + self.output())

    def call(self, op, payload):
        from Vesk.Utils import common

        reply = exchange(self.addr, pickle.dumps(common.OP(op, payload)), 5000)
        assert reply is not None, "server did not answer"
        return pickle.loads(reply)

    def query(self, key):
        from Vesk.Utils import common

        return self.call(common.OP.GET, [key])

    def peak_memory(self):
        """The server process's peak resident memory so far, in bytes."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmHWM line")

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def output(self):
        """Everything the server has printed so far."""
        self.log.flush()
        self.log.seek(0)
        return self.log.read()
