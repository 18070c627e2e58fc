"""An instrument server in its own process against what one client or one
instrument can do to it: every case gets its own true answer (an error reply
or "SOME OPERATION FAILED", never "SUCCESS" for what was not done), and then
another client's plain SET and GET are served correctly."""
import json
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

DRIVERS = Path(__file__).resolve().parent / "drivers"
sys.path.insert(0, str(DRIVERS))

import Vesk  # noqa: E402
from loopback_instrument import LoopbackInstrument  # noqa: E402
from srvtest_client import Client, description, free_port, is_error  # noqa: E402
from vesk_srvtest_drivers import RAISED  # noqa: E402
from Vesk.Utils import common as cm  # noqa: E402

FAILED = "SOME OPERATION FAILED"


def write_rig(tree, instrument_port):
    """a, b: two Meter drivers (one class, one W table); holder: a driver
    holding a Meter in its own attribute; raiser: a Raiser; sock: a raw socket
    driver with a 300 ms time-out; rack-dev1: a Meter in a sub-node."""
    files = {
        "a.json": description("a", "Meter", ["a"]),
        "b.json": description("b", "Meter", ["b"]),
        "holder.json": description("holder", "Holder"),
        "raiser.json": description("raiser", "Raiser"),
        "sock.json": description("sock", "QuickSockMeter", ["127.0.0.1", instrument_port], {"connect": []}),
        "01-rack/dev1.json": description("dev1", "Meter", ["dev1"]),
    }
    for name, d in files.items():
        path = tree / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(d))


class ServerProcess:
    """survival_server.py serving the rig; `stdout` is "file" (a file that
    stays open), "pipe" (a pipe whose reader the test may close; every line
    written at once), "buffered-pipe" (the same, written a block at a time)
    or "closed" (the script closes its sys.stdout before serving)."""

    def __init__(self, tree, stdout="file"):
        self.port = free_port()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(Path(Vesk.__file__).parents[1]), str(DRIVERS)])
        if stdout != "buffered-pipe":
            env["PYTHONUNBUFFERED"] = "1"  # every printed line reaches the output at once
        args = [sys.executable, str(DRIVERS / "survival_server.py"), str(self.port), str(tree)]
        if stdout == "closed":
            args.append("--close-stdout")
        self.out = subprocess.PIPE if stdout.endswith("pipe") else open(tree.parent / "server.out", "w+")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, env=env,
                                     stdin=subprocess.DEVNULL)
        self.client = Client(self.port, timeout_ms=30000)
        assert self.client.get("port") == self.port  # loaded and serving

    def output(self):
        if self.out is subprocess.PIPE:
            return "<a pipe>"
        self.out.seek(0)
        return self.out.read()

    def close(self):
        self.client.close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        if self.out is subprocess.PIPE:
            if not self.proc.stdout.closed:
                self.proc.stdout.close()
        else:
            self.out.close()


@pytest.fixture
def rig(tmp_path):
    """(start, instrument): start(stdout) starts a server on the rig, whose
    "sock" driver talks to `instrument`; everything ends with the test."""
    instrument = LoopbackInstrument("chunk")
    write_rig(tmp_path / "rig", instrument.port)
    started = []

    def start(stdout="file"):
        server = ServerProcess(tmp_path / "rig", stdout)
        started.append(server)
        return server

    yield start, instrument
    for server in started:
        server.close()
    instrument.close()


def served_correctly(server, value):
    """The server is alive and another client's SET and GET are served."""
    assert server.proc.poll() is None, server.output()
    other = Client(server.port, timeout_ms=30000)
    try:
        assert other.set({"a-volt": value, "!b-volt": value + 1}) == "SUCCESS"
        assert other.get("a-volt", "b-volt") == [value, value + 1]
        assert other.get("STOP") is False
    finally:
        other.close()


def request(op, d):
    return pickle.dumps(cm.OP(op, d))


# ---------------------------------------------------------------- the cases
# Each takes the server (whose `client` sends the case) and the instrument
# behind the "sock" driver, and checks what the client gets.

def multi_frame_get(server, instrument):
    client = server.client
    client.sock.send_multipart([request(cm.OP.GET, ["a-volt"]), b"x"])
    reply = pickle.loads(client.sock.recv())
    assert is_error(reply) and "2 frames" in reply.e


def multi_frame_set(server, instrument):
    client = server.client
    client.sock.send_multipart([request(cm.OP.SET, {"a-volt": 99}), b"", b"tail"])
    reply = pickle.loads(client.sock.recv())
    assert is_error(reply) and "3 frames" in reply.e
    assert client.get("a-volt") is None  # the first frame was not served either


def stop_without_truth_value(server, instrument):
    client = server.client
    assert client.set({"STOP": np.array([1, 2]), "b-volt": 7}) == FAILED
    assert client.set({"!STOP": np.zeros((2, 2))}) == FAILED
    assert client.get("STOP", "b-volt") == [False, 7]


def driver_raises(name):
    def case(server, instrument):
        client = server.client
        assert client.set({"raiser-raise": name, "b-volt": 3}) == FAILED
        reply = client.get("raiser-" + name)
        assert is_error(reply) and reply.e == name  # the error's text, or its type when it has none
        assert client.get("b-volt") == 3
    case.__name__ = "driver_raises_" + name
    return case


def silent_instrument(server, instrument):
    client = server.client
    instrument.mute = True
    # one client waits for the silent instrument; another is served meanwhile
    client.sock.send(request(cm.OP.GET, ["sock-volt"]))
    other = Client(server.port, timeout_ms=30000)
    try:
        assert other.get("port") == server.port
    finally:
        other.close()
    reply = pickle.loads(client.sock.recv())
    assert is_error(reply)
    assert "QuickSockMeter driver at 127.0.0.1:%d" % instrument.port in reply.e and "300 ms" in reply.e
    assert client.set({"sock-volt": 1.5, "b-volt": 2}) == FAILED
    assert client.get("b-volt") == 2
    # the instrument answers again: so does the driver
    instrument.mute = False
    assert client.get("sock-volt") == b"0\n"


def instrument_hangs_up(first):
    def case(server, instrument):
        client = server.client
        assert client.get("sock-volt") == b"0\n"
        instrument.hang_up()
        # the key fails once; the next exchange connects anew
        if first == "SET":
            assert client.set({"sock-volt": 1.5}) == FAILED
            assert client.get("sock-volt") == b"0\n"
        else:
            reply = client.get("sock-volt")
            assert is_error(reply) and "closed the connection" in reply.e, reply
            assert client.set({"sock-volt": 1.5}) == "SUCCESS"
            assert client.get("sock-volt") == b"1.5\n"
    case.__name__ = "instrument_hangs_up_then_" + first
    return case


def writes_into_subs(server, instrument):
    client = server.client
    before = client.get("subs", "rack-subs")
    assert before[0]["a"].endswith("a.json") and before[1]["dev1"].endswith("dev1.json")
    for key in ("subs-a", "!subs-a", "subs-new", "subs-a-x", "rack-subs-dev1"):
        assert client.set({key: "/tmp/evil.json", "b-volt": 5}) == FAILED, key
    assert client.get("subs", "rack-subs", "b-volt") == before + [5]


def writes_into_class_tables(server, instrument):
    client = server.client
    for key in ("a-W-volt", "a-Q-volt", "a-W-new", "holder-inner-W-volt", "holder-Q-volt"):
        assert client.set({key: 0}) == FAILED, key
    # the tables every Meter shares are untouched; a driver's own objects
    # are still written
    assert client.set({"b-volt": 2, "holder-inner-volt": 4}) == "SUCCESS"
    assert client.get("b-volt", "holder-inner-volt") == [2, 4]


CASES = [multi_frame_get, multi_frame_set, stop_without_truth_value,
         *[driver_raises(name) for name in sorted(RAISED)],
         silent_instrument, instrument_hangs_up("SET"), instrument_hangs_up("GET"),
         writes_into_subs, writes_into_class_tables]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_case_is_answered_and_server_keeps_serving(rig, case):
    start, instrument = rig
    server = start()
    case(server, instrument)
    served_correctly(server, 1.25)


@pytest.mark.parametrize("stdout", ["pipe", "buffered-pipe", "closed"])
def test_lost_standard_output_never_stops_the_server(rig, stdout):
    server = rig[0](stdout)
    client = server.client
    if stdout != "closed":
        server.proc.stdout.close()  # the reader has gone (a `| tee log` whose tee ended)
    # every kind of failure that prints its text, more of it than an output buffer holds
    assert client.set({"nothing-x": 1, "a-volt": 3}) == FAILED
    assert client.set({"nothing%d-%s" % (i, "x" * 500): i for i in range(100)}) == FAILED
    assert is_error(client.raw(b"not a pickle"))
    assert is_error(client.get("raiser-Halt"))
    assert is_error(client.ask(cm.OP("DEL", ["a-volt"])))
    client.sock.send_multipart([request(cm.OP.GET, ["a-volt"]), b"x"])
    assert is_error(pickle.loads(client.sock.recv()))
    assert client.get("a-volt") == 3
    served_correctly(server, 0.5)
