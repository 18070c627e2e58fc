"""The restricted decoder as a client meets it: replies of every protocol
decode to what pickle.loads gives, the pickle machine's own rules (memo
indices, frames, bounds) refuse what no pickler writes, and a hostile reply
in the middle of a run ends the run with a clear error, earlier points kept."""
import os
import pickle
import socket
import struct
import threading

import numpy as np
import pytest
import zmq

from Vesk.Base import exproot as ex
from Vesk.Utils import common, datafile

P = pickle


class ReplyServer:
    """A REP socket in a thread answering each request with handler(request)
    as raw bytes."""

    def __init__(self, handler):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        self.handler = handler
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REP)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.bind("tcp://" + self.addr)
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopping:
            if self.sock.poll(50):
                self.sock.send(self.handler(pickle.loads(self.sock.recv())))

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close(linger=0)
        self.ctx.term()


@pytest.fixture
def replies():
    """A Root whose every GET is answered with the bytes in `replies.next`."""
    box = {}
    server = ReplyServer(lambda request: box["next"])
    root = ex.Root(server.addr, TIMEOUT=5000)

    class Replies:
        def decode(self, data):
            box["next"] = data
            return root.qmethod("k")

    yield Replies()
    root.__del__()
    server.stop()


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes("A") == b.tobytes("A")
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, common.OP):
        return same(vars(a), vars(b))
    return a == b


VALUES = [
    np.array([0.1, -2.5e-300]),                    # array bytes 0x80-0xbf in protocols 0 and 1
    np.arange(256, dtype=np.uint8),
    np.str_(""), np.bytes_(b""), np.array(["", "ab"]), np.array([b"", b"x"]),
    np.array([1, 2], dtype=">i4"), np.array(["ab"], dtype=">U2"), np.array([1 - 2j], dtype=">c16"),
    np.arange(6.0).reshape(2, 3).T, np.array(7.5), np.zeros((0, 3), np.int16),
    np.float16(1.5), np.longdouble(1.25), np.array([1.0], dtype=">f8")[0], np.bool_(True),
    {1, (2, "a")}, frozenset({3}), {frozenset({1}): set()}, [common.OP("SET", {"x": np.arange(3.0)})],
    ("\u0100 zz\udcff", b"\x00\xff", 10 ** 40, -(2 ** 70), 1e300, complex(0, -0.0), common.ERROR),
]


@pytest.mark.parametrize("protocol", range(P.HIGHEST_PROTOCOL + 1))
def test_replies_of_every_protocol_decode_as_pickle_loads(replies, protocol):
    for value in VALUES:
        data = P.dumps(value, protocol)
        got = replies.decode(data)
        assert same(got, P.loads(data)), (value, got)


def uni(text):
    data = text.encode()
    return P.SHORT_BINUNICODE + bytes([len(data)]) + data


def stack_global(module, name):
    return uni(module) + uni(name) + P.STACK_GLOBAL


def framed(body):
    return b"\x80\x04" + P.FRAME + struct.pack("<Q", len(body)) + body


REFUSED = {
    # a PUT to an index already set, and a MEMOIZE after a PUT that left the
    # memo's length elsewhere: the index no pickler writes
    "put-twice": (b"\x80\x02" + P.NONE + P.BINPUT + b"\0" + P.NEWTRUE + P.BINPUT + b"\0" + P.TUPLE2 + P.STOP,
                  "stored twice"),
    "memoize-after-put": (b"\x80\x04" + P.NONE + P.BINPUT + b"\1" + P.MEMOIZE + P.STOP, "out of order"),
    "get-unset": (b"\x80\x02" + P.BINGET + b"\0" + P.STOP, "memo value not found"),
    # an argument crossing its frame's end, a frame past the message's end
    "frame-crossing": (framed(P.SHORT_BINBYTES + b"\x05ab") + b"cde" + P.STOP, "end of its frame"),
    "frame-too-long": (b"\x80\x04" + P.FRAME + struct.pack("<Q", 1 << 40) + P.NONE + P.STOP, "longer than"),
    # a tuple shared 2**60 ways, by DUP and by the memo
    "shared-tuple": (b"\x80\x04" + P.EMPTY_TUPLE + (P.DUP + P.TUPLE2) * 60 + P.STOP, "expands to more"),
    "shared-tuple-memo": (b"\x80\x04" + P.EMPTY_TUPLE +
                          b"".join(P.MEMOIZE + P.BINGET + bytes([i]) + P.TUPLE2 for i in range(60)) + P.STOP,
                          "expands to more"),
    "deep": (b"\x80\x04" + P.NONE + P.TUPLE1 * 101 + P.STOP, "nested more than 100"),
    "long-integer": (b"\x80\x04" + P.LONG4 + struct.pack("<I", 4096) + b"\x01" * 4096 + P.STOP, "integer of more"),
    "equal-hash-keys": (b"\x80\x04" + P.EMPTY_SET + P.MARK +
                        b"".join(P.LONG1 + b"\x09" + (k * ((1 << 61) - 1)).to_bytes(9, "little") for k in range(1, 80))
                        + P.ADDITEMS + P.STOP, "keys of one hash"),
    "bytearray": (b"\x80\x05" + P.BYTEARRAY8 + struct.pack("<Q", 2) + b"ab" + P.STOP, "bytearray"),
    "state-on-class": (b"\x80\x04" + stack_global("Vesk.Utils.common", "OP") + P.EMPTY_DICT + uni("SET") +
                       uni("x") + P.SETITEM + P.BUILD + P.STOP, "class"),
    "foreign-field": (b"\x80\x04" + stack_global("Vesk.Utils.common", "ERROR") + P.EMPTY_TUPLE + P.NEWOBJ +
                      P.EMPTY_DICT + uni("__maj_type__") + uni("OP") + P.SETITEM + P.BUILD + P.STOP, "field"),
    "dtype-object-flags": (b"\x80\x04" + stack_global("numpy.core.multiarray", "scalar") +
                           stack_global("numpy", "dtype") + uni("f8") + P.NEWFALSE + P.NEWTRUE + P.TUPLE3 +
                           P.REDUCE + P.MARK + P.BININT1 + b"\3" + uni("|") + P.NONE * 3 + P.BININT1 + b"\x08" +
                           P.BININT1 + b"\x08" + P.BININT1 + b"\x3f" + P.TUPLE + P.BUILD +
                           P.SHORT_BINBYTES + b"\x08" + bytes(8) + P.TUPLE2 + P.REDUCE + P.STOP, "dtype state"),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_machine_refuses_what_no_pickler_writes(replies, name):
    data, fragment = REFUSED[name]
    with pytest.raises(P.UnpicklingError, match="pickle data refused") as info:
        replies.decode(data)
    assert fragment in str(info.value)
    assert replies.decode(P.dumps(np.float64(2.5))) == 2.5
    assert not hasattr(common.OP, "x") and common.ERROR.__maj_type__ == "ERROR"


def test_hostile_reply_ends_the_run_keeping_earlier_points(tmp_path):
    hostile = REFUSED["shared-tuple"][0]
    state = {"x": 0.0, "gets": 0}

    def handle(request):
        if request.op == common.OP.SET:
            state["x"] = request.d["dev-x"]
            return P.dumps("SUCCESS")
        state["gets"] += 1
        return hostile if state["gets"] == 4 else P.dumps(2 * state["x"] + 1)

    server = ReplyServer(handle)
    root = ex.Root(server.addr, TIMEOUT=5000)
    try:
        root.load({"RUN": {"SAVE_PATH_MAJ": os.fspath(tmp_path), "SAVE_PATH_MNR": "exp",
                           "POINT": {"v": "&dev-v"}}})
        root.set("!dev-x", ex.vol([0.0, 1.0, 2.0, 3.0, 4.0, 5.0]))
        with pytest.raises(Exception) as err:
            root.run("N", True, "N")
        chain = [err.value]
        while chain[-1].__cause__ or chain[-1].__context__:
            chain.append(chain[-1].__cause__ or chain[-1].__context__)
        assert any(isinstance(e, P.UnpicklingError) and "expands to more" in str(e) for e in chain), err.value
        run = datafile.load(root.DATA_FILE)[root.LOG_KEY]
        assert run["DATA"]["v"].tolist() == [1.0, 3.0, 5.0]
    finally:
        root.__del__()
        server.stop()
