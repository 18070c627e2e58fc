"""Hostile requests: a few thousand malformed messages sent to a running
instrument server. Each gets an error reply, nothing in them is run, and the
server then serves valid requests correctly."""
import os
import pickle
import random
import struct
import subprocess

import numpy as np
import pytest

from Vesk.Base.exproot import Root
from Vesk.Utils import common
from fault_env import Prober

SEED = 20261217
RECV_MS = 5000
PEAK_MEMORY = 1 << 30  # a server's peak resident memory while it is probed, bytes


# ---------------------------------------------------------------- pickle bytes

def uni(text):
    data = text.encode()
    return pickle.BINUNICODE + struct.pack("<I", len(data)) + data


def glob(module, name):
    return pickle.GLOBAL + module.encode() + b"\n" + name.encode() + b"\n"


def class_state(module, name, attr, value_ops):
    """A pickle that BUILDs slot state onto the class module.name itself,
    which would set the attribute `attr` of that class in the receiver."""
    return (b"\x80\x02" + glob(module, name) + pickle.NONE + pickle.EMPTY_DICT + uni(attr) +
            value_ops + pickle.SETITEM + pickle.TUPLE2 + pickle.BUILD + pickle.STOP)


def raw_call(module, name, *args):
    """A pickle that calls module.name(*args) by name, for callables that
    do not pickle themselves by reference."""
    return b"\x80\x02" + glob(module, name) + pickle.dumps(args, 2)[2:-1] + pickle.REDUCE + pickle.STOP


def request(op, d, protocol=pickle.DEFAULT_PROTOCOL):
    return pickle.dumps(common.OP(op, d), protocol)


class Calls:
    """Pickles to an object whose unpickling would call `func(*args)`."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


# ---------------------------------------------------------------- the messages

def hostile_messages(witness):
    """(category, message bytes, what the reply may be) for every message;
    `witness(name)` is a path that must never be created."""
    import builtins
    import importlib

    import fault_canary

    rng = random.Random(SEED)
    out = []

    def add(category, data, accept="error"):
        out.append((category, data, accept))

    # random bytes, the empty message included
    add("random", b"")
    for _ in range(1500):
        add("random", rng.randbytes(rng.randint(1, 512)))

    # valid requests of every protocol, cut short
    valid = [request(op, d, proto)
             for proto in range(pickle.HIGHEST_PROTOCOL + 1)
             for op, d in ((common.OP.GET, ["dev-v"]), (common.OP.GET, ["port", "dev-count"]),
                           (common.OP.SET, {"dev-x": 1.5, "plot-pts": [1, 2.5, "a"]}),
                           (common.OP.SET, {"dev-x": np.arange(5.0)}))]
    for _ in range(1500):
        data = rng.choice(valid)
        add("truncated", data[:rng.randrange(len(data))])

    # objects of classes outside the accepted list, alone and inside requests
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        for obj in (fault_canary.Thing(1), __import__("datetime").date(2020, 1, 2),
                    __import__("decimal").Decimal("1.5"), __import__("collections").OrderedDict(a=1),
                    np.array([1, "a"], dtype=object)):
            add("refused-class", pickle.dumps(obj, proto))
            add("refused-class", request(common.OP.GET, [obj], proto))
            add("refused-class", request(common.OP.SET, {"dev-x": obj}, proto), "refused")

    # pickles that would call functions when they are read
    calls = [
        Calls(os.system, "touch " + witness("system")),
        Calls(subprocess.Popen, ["touch", witness("popen")]),
        Calls(builtins.eval, "open(%r, 'w').close()" % witness("eval")),
        Calls(builtins.exec, "open(%r, 'w').close()" % witness("exec")),
        Calls(builtins.__import__, "fault_canary"),
        Calls(importlib.import_module, "fault_canary"),
        Calls(fault_canary.touch, witness("touch")),
        Calls(builtins.getattr, Calls(importlib.import_module, "os"), "system"),
        Calls(np.load, witness("npload")),
        Calls(__import__("copyreg")._reconstructor, fault_canary.Thing, object, None),
        Calls(__import__("copyreg")._reconstructor, common.OP, object, {"op": "GET"}),
        Calls(__import__("codecs").encode, "touch", "rot13"),
    ]
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        for call in calls:
            add("calls", pickle.dumps(call, proto))
            add("calls", request(common.OP.GET, [call], proto))
    for name, args in (("mkdir", (witness("mkdir"),)), ("cp", (__file__, witness("cp"))),
                       ("cpr", (os.path.dirname(__file__), witness("cpr"))), ("ipl", ("fault_canary",))):
        add("calls", raw_call("Vesk.Utils.common", name, *args))

    # numpy pieces the protocol admits, given wrong or dangerous arguments
    for proto in (2, pickle.HIGHEST_PROTOCOL):
        add("numpy", request(common.OP.GET, [np.zeros(3, dtype=[("a", "f8"), ("b", "i4")])], proto))
        add("numpy", request(common.OP.GET, [np.zeros(2, dtype="V8")], proto))
        add("numpy", request(common.OP.SET, {"dev-x": np.zeros(2, dtype="m8[s]")}, proto), "refused")
    add("numpy", b"\x80\x02" + glob("numpy.core.multiarray", "scalar") + glob("numpy", "dtype") +
        uni("f8") + pickle.TUPLE1 + pickle.REDUCE + pickle.SHORT_BINBYTES + b"\x03abc" +
        pickle.TUPLE2 + pickle.REDUCE + pickle.STOP)
    for shape in ((1 << 40,), (1 << 20, 1 << 20), (-1,)):
        add("numpy", b"\x80\x02" + glob("numpy.core.multiarray", "_reconstruct") +
            glob("numpy", "ndarray") + pickle.dumps(shape, 2)[2:-1] + pickle.SHORT_BINBYTES + b"\x01b" +
            pickle.TUPLE3 + pickle.REDUCE + pickle.STOP)
    add("numpy", b"\x80\x02" + glob("numpy", "dtype") + uni("f8") + pickle.TUPLE1 + pickle.REDUCE +
        pickle.MARK + pickle.BININT1 + b"\x03" + uni("|") + pickle.NONE + pickle.NONE + pickle.NONE +
        pickle.BININT1 + b"\x08" + pickle.BININT1 + b"\x08" + pickle.BININT1 + b"\x3f" +
        pickle.TUPLE + pickle.BUILD + pickle.STOP)

    # state written onto the admitted types and onto the protocol's own classes
    for module, name in (("builtins", "object"), ("builtins", "complex"), ("numpy", "ndarray"),
                         ("numpy", "dtype")):
        add("class-state", class_state(module, name, "real", pickle.NONE))
    for attr, value in (("GET", uni("EVIL")), ("SET", uni("GET")), ("__reduce_ex__", pickle.NONE),
                        ("__maj_type__", uni("NOTERROR")), ("__eq__", pickle.NONE)):
        add("protocol-class-state", class_state("Vesk.Utils.common", "OP", attr, value))
        add("protocol-class-state", class_state("Vesk.Utils.common", "ERROR", attr, value))

    # huge messages
    add("huge", rng.randbytes(24 << 20))
    big = request(common.OP.SET, {"dev-x": b"\0" * (24 << 20)})
    add("huge", big[:len(big) // 2])
    add("huge", b"\x80\x04" + pickle.BINBYTES8 + struct.pack("<Q", 1 << 62) + b"abc" + pickle.STOP)
    add("huge", b"\x80\x04" + pickle.BINUNICODE8 + struct.pack("<Q", (1 << 63) - 1) + b"x" + pickle.STOP)
    # six-byte messages that store their object at a huge memo index
    for index in (10 ** 8, (1 << 31) + 5, (1 << 32) - 1):
        add("memo-index", pickle.NEWTRUE + pickle.LONG_BINPUT + struct.pack("<I", index) + pickle.STOP)
    # a GET of [[[...["dev-v"]...]]], 100000 levels deep
    depth = 100000
    template = request(common.OP.GET, "@NESTED@", 2)
    assert template.count(uni("@NESTED@")) == 1
    add("huge", template.replace(uni("@NESTED@"), pickle.EMPTY_LIST * depth + uni("dev-v") +
                                 pickle.APPEND * depth))

    # operations the server does not know, payloads of the wrong shape
    for op in ("DEL", "get", "GET ", b"GET", None, 1, 1.5j, ["GET"], {"GET": 1}, np.array([1, 2])):
        add("operation", request(op, ["dev-v"]))
    for payload in ("dev-v", None, 5, {"dev-v": 1}, b"dev-v", {"dev-v"}):
        add("operation", request(common.OP.GET, payload))
    for payload in (["dev-x", 1], "dev-x", None, 5, [("dev-x", 1)]):
        add("operation", request(common.OP.SET, payload))
    add("operation", pickle.dumps({"op": "GET", "d": ["dev-v"]}))
    add("operation", pickle.dumps(("GET", ["dev-v"])))
    add("operation", pickle.dumps(common.ERROR("not a request")))
    bare = common.OP(common.OP.GET, ["dev-v"])
    del bare.d
    add("operation", pickle.dumps(bare))

    # keys that reach private names of the server or a driver
    private = ["__class__", "__dict__", "__init__", "__del__", "__socket__", "__context__", "_x",
               "dev-__class__", "dev-__dict__", "dev-__init__-x", "dev-_STATE", "plot-__dict__",
               "__class__-__init__-__globals__", "dev-__class__-__init__-__globals__"]
    for key in private:
        add("private-key", request(common.OP.GET, [key]))
        add("private-key", request(common.OP.GET, ["port", key]))
        add("private-key", request(common.OP.SET, {key: 0}), "refused")
        add("private-key", request(common.OP.SET, {"!" + key: {}}), "refused")
    for key in ("main", "stop", "load", "load_dir", "subs", "branch"):
        add("private-key", request(common.OP.SET, {key: None}), "refused")
    return out


CATEGORIES = ["random", "truncated", "refused-class", "calls", "numpy", "class-state",
              "protocol-class-state", "huge", "memo-index", "operation", "private-key"]


# ---------------------------------------------------------------- the exchange

def verdict(reply, accept):
    """None when the reply is what a hostile message must get, else why not."""
    if reply is None:
        return "no reply"
    try:
        value = pickle.loads(reply)
    except Exception as exc:  # noqa: BLE001 - any undecodable reply is a fault
        return "undecodable reply %r" % (exc,)
    if type(value) is common.ERROR:
        return None
    if accept == "refused" and value == "SOME OPERATION FAILED":
        return None
    return "answered %.80r" % (value,)


@pytest.fixture(scope="module")
def all_messages(tmp_path_factory):
    base = tmp_path_factory.mktemp("witness")
    return base, hostile_messages(lambda name: str(base / name))


@pytest.mark.parametrize("category", CATEGORIES)
def test_hostile_messages_get_error_replies_and_server_keeps_serving(servers, all_messages,
                                                                     category, capsys):
    witness_dir, messages = all_messages
    canary = str(witness_dir / ("imported-" + category))
    server = servers(env={"FAULT_CANARY": canary})
    batch = [(data, accept) for cat, data, accept in messages if cat == category]
    prober = Prober(server.addr, RECV_MS)
    faults = []
    health = request(common.OP.GET, ["port"])
    every = 1 if len(batch) < 200 else 50  # how often a valid request checks the server
    try:
        for i, (data, accept) in enumerate(batch):
            why = verdict(prober.ask(data), accept)
            if why:
                faults.append("message %d (%d bytes, %.40r...): %s" % (i, len(data), data, why))
            if not server.alive():
                faults.append("the server process ended (code %s)" % server.proc.poll())
                break
            if i % every == 0:
                reply = prober.ask(health)
                if reply is None or pickle.loads(reply) != server.port:
                    faults.append("after message %d (%.60r...) a valid GET is answered %.80r"
                                  % (i, data, reply and pickle.loads(reply)))
                    break
    finally:
        prober.close()
    with capsys.disabled():
        print("\n[%s] hostile messages sent: %d, faults: %d" % (category, len(batch), len(faults)))

    assert not faults, "\n".join(faults[:10]) + "\n--- server output:\n" + server.output()[-3000:]
    assert server.alive()
    # no message made the server take memory far beyond the messages' own size
    peak = server.peak_memory()
    assert peak < PEAK_MEMORY, "the server's peak memory reached %d MB" % (peak >> 20)
    assert sorted(os.listdir(witness_dir)) == []  # nothing was run, nothing imported

    # the server then serves valid requests correctly, on a client's own socket too
    assert server.call(common.OP.SET, {"dev-x": 2.0}) == "SUCCESS"
    assert server.call(common.OP.GET, ["dev-v", "port"]) == [5.0, server.port]
    root = Root(server.addr, TIMEOUT=RECV_MS)
    assert root.qmethod("dev-count") == 1
    assert root.wbash({"dev-x": 3.0}) == "SUCCESS"
    assert root.qbash(["dev-v"]) == 7.0
    with pytest.raises(AssertionError, match="Error setting values"):
        root.qmethod("__dict__")
    assert root.qmethod("dev-log") == [2.0, 3.0]
