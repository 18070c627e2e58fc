"""The request loop: a ServerRoot serving in a thread, reached over ZeroMQ on
127.0.0.1 with pickled requests, as an experiment object sends them."""
import os
import pickle
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
import zmq

sys.path.insert(0, str(Path(__file__).resolve().parent / "drivers"))

from srvtest_client import Client, free_port, is_error  # noqa: E402
from Vesk.Base.servers import Server, ServerRoot  # noqa: E402
from Vesk.Utils import common as cm  # noqa: E402
from vesk_srvtest_drivers import Meter  # noqa: E402


class Served:
    def __init__(self):
        self.port = free_port()
        self.root = ServerRoot(self.port)
        self.root.meter = Meter("meter")
        self.root["rack"] = Server("branch")
        self.root.rack.dev1 = Meter("dev1")
        self.thread = threading.Thread(target=self.root.main, daemon=True)
        self.thread.start()
        self.client = Client(self.port)

    def finish(self):
        if self.thread.is_alive():
            self.root.stop()
            try:
                self.client.set({})  # wakes the loop, which then sees STOP
            except zmq.ZMQError:
                pass
        self.thread.join(10)
        self.client.close()
        sock = getattr(self.root, "__socket__", None)
        if sock is not None:
            sock.close(0)
        assert not self.thread.is_alive()


@pytest.fixture
def served():
    s = Served()
    yield s
    s.finish()


def test_set_and_get(served):
    c = served.client
    assert c.set({"meter-volt": 1.25, "!rack-dev1-pair": [3, 4]}) == "SUCCESS"
    assert c.set({}) == "SUCCESS"
    assert c.get("meter-volt") == 1.25                  # one key: the bare value
    assert c.get("rack-dev1-pair", "meter-volt") == [(3, 4), 1.25]
    assert c.get() == []
    assert c.get("meter-idn") == "answer to *IDN?"
    assert c.get("STOP", "port") == [False, served.port]
    assert c.get("nothing-x", "rack-dev9-freq", "nothing") == [None, None, None]


def test_set_failures_are_reported_per_key(served, capsys):
    c = served.client
    reply = c.set({"meter-volt": 1, "!nothing-x": 2, "rack-dev1-volt": 3, "meter-unknown": 4})
    assert reply == "SOME OPERATION FAILED"
    assert served.root.meter.state == {"volt": 1}
    assert served.root.rack.dev1.state == {"volt": 3}
    out = capsys.readouterr().out.splitlines()
    # the header shows the key as the request gave it, before "!" is dropped
    assert out == [
        '======SERVER ERROR at setting key "!nothing-x"=====',
        'there is no such a sub key as "nothing" with key as "nothing-x"',
        '======SERVER ERROR at setting key "meter-unknown"=====',
        "'unknown'",
    ]
    assert c.get("meter-volt") == 1


def test_set_normalises_keys_but_get_does_not(served):
    c = served.client
    assert c.set({"!extra": 5}) == "SUCCESS"
    assert c.get("extra") == 5
    assert c.get("!extra") is None
    assert c.set({"meter": 8}) == "SUCCESS"     # a one-part key replaces the field
    assert c.get("meter") == 8


@pytest.mark.parametrize("protocol", range(6))
def test_payloads_reach_drivers_intact(served, protocol):
    c = served.client
    values = {
        "meter-volt": np.arange(6, dtype=np.float32).reshape(2, 3),
        "rack-dev1-volt": {"s": [np.float64(1.5), np.int16(-3), np.bool_(True), np.complex128(1 - 2j)]},
        "rack-dev1-pair": (b"\x00\xffbytes", {"k": (1 + 1j, None, "t")}),
    }
    assert c.ask(cm.OP(cm.OP.SET, values), protocol=protocol) == "SUCCESS"
    got = served.root.meter.state["volt"]
    assert got.dtype == np.float32 and np.array_equal(got, values["meter-volt"])
    items = served.root.rack.dev1.state["volt"]["s"]
    assert [type(v) for v in items] == [np.float64, np.int16, np.bool_, np.complex128]
    assert items == values["rack-dev1-volt"]["s"]
    assert served.root.rack.dev1.state["pair"] == values["rack-dev1-pair"]
    back = c.ask(cm.OP(cm.OP.GET, ["meter-volt", "rack-dev1-pair"]), protocol=protocol)
    assert np.array_equal(back[0], got) and back[1] == values["rack-dev1-pair"]


class Evil:
    """Unpickling it would create a file."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.system, ("touch %s" % self.path,))


class Sneaky:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def bad_requests(tmp_path):
    marker = tmp_path / "ran"
    return marker, [
        ("malformed bytes", b"\x80\x04garbage", "pickle"),
        ("empty message", b"", "Ran out of input"),
        ("refused class", pickle.dumps(cm.OP(cm.OP.SET, {"meter-volt": Meter("x")})), "refused"),
        ("system call", pickle.dumps(cm.OP(cm.OP.GET, [Evil(marker)])), "refused"),
        ("opening a file", pickle.dumps(Sneaky(marker)), "refused"),
        ("object array", pickle.dumps(cm.OP(cm.OP.SET, {"meter-volt": np.array([1, "a"], dtype=object)})),
         "refused"),
        ("codec other than latin-1", b"c_codecs\nencode\n(Vabc\nVrot13\ntR.", "encoding"),
        ("old reconstructor of another class",
         b"ccopy_reg\n_reconstructor\n(c__builtin__\nobject\nc__builtin__\nobject\nNtR.", "reconstruct"),
        ("builtin function", b"cbuiltins\neval\n(V1+1\ntR.", "refused"),
        ("unknown operation", pickle.dumps(cm.OP("DEL", ["meter-volt"])), "DEL"),
        ("no operation", pickle.dumps([1, 2]), "operation"),
        ("SET of a list", pickle.dumps(cm.OP(cm.OP.SET, ["meter-volt"])), "mapping"),
        ("GET of a number", pickle.dumps(cm.OP(cm.OP.GET, 5)), "list of keys"),
        ("GET of failing key", pickle.dumps(cm.OP(cm.OP.GET, ["meter-volt", "meter-unknown"])), "unknown"),
        ("driver raising", pickle.dumps(cm.OP(cm.OP.GET, ["meter-boom"])), "division"),
        ("unpicklable value", pickle.dumps(cm.OP(cm.OP.GET, ["meter-label"])), "pickle"),
        ("private field", pickle.dumps(cm.OP(cm.OP.GET, ["__socket__"])), "private"),
        ("private in driver", pickle.dumps(cm.OP(cm.OP.GET, ["meter-__dict__"])), "private"),
    ]


def test_bad_input_gets_one_error_reply_each(served, tmp_path, capsys):
    served.root.meter.label = lambda: None  # a value that cannot be pickled
    marker, cases = bad_requests(tmp_path)
    for name, message, fragment in cases:
        reply = served.client.raw(message)
        assert is_error(reply), name
        assert fragment in reply.e, name
        assert reply.e in capsys.readouterr().out, name
        # the server goes on serving
        assert served.client.get("STOP") is False, name
    assert not marker.exists()


def test_error_reply_goes_out_when_the_error_class_cannot_be_pickled(served, monkeypatch):
    monkeypatch.setattr(cm.ERROR, "__reduce_ex__", None)
    reply = served.client.get("meter-nothing")
    assert is_error(reply) and "nothing" in reply.e
    monkeypatch.undo()
    assert served.client.get("STOP") is False


def test_private_set_keys_fail_like_other_keys(served):
    c = served.client
    for key in ["__socket__", "__dict__", "meter-__dict__-state", "rack-_x", "!__context__"]:
        assert c.set({key: {}, "meter-volt": key}) == "SOME OPERATION FAILED"
        assert served.root.meter.state["volt"] == key
    assert isinstance(served.root.__socket__, zmq.Socket)
    assert "state" in vars(served.root.meter)
    assert c.set({"load": 1, "subs": {}}) == "SOME OPERATION FAILED"
    assert callable(served.root.load) and served.root.subs == {}


def test_stop_by_request(served):
    c = served.client
    assert c.set({"STOP": False}) == "SUCCESS"
    assert c.get("STOP") is False
    assert c.set({"STOP": ""}) == "SUCCESS"    # any false value keeps it serving
    assert c.get("STOP") == ""
    assert c.set({"STOP": "yes"}) == "SUCCESS"   # any true value stops it
    served.thread.join(10)
    assert not served.thread.is_alive()
    # main does not reset STOP: called again it returns at once, serving nothing
    served.root.__socket__.close(0)
    served.root.port = free_port()
    assert served.root.main() is None


def test_stop_from_another_thread_waits_for_one_request(served):
    served.root.stop()
    assert served.thread.is_alive()
    served.thread.join(0.2)
    assert served.thread.is_alive()  # still waiting in its receive
    assert served.client.get("port") == served.port  # answered, then it returns
    served.thread.join(10)
    assert not served.thread.is_alive()


def test_bind_failure_leaves_main(served):
    other = ServerRoot(served.port)
    with pytest.raises(zmq.ZMQError):
        other.main()
    other.__socket__.close(0)
