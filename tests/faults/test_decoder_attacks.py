"""Attacks on the decoder, each message built here opcode by opcode: memo
index games that make one reading of the bytes see a harmless value where
another builds a huge or dangerous one, a tuple shared 2**60 ways, numpy
dtype states with item flags, arrays over uninitialised memory, state
landing on the protocol class OP, and frames whose end cuts an opcode.

Sent to a server, each gets exactly one error reply, the server's memory
stays within 64 MB + 4 x the message, nothing is stored, and the server then
serves plain clients correctly. Sent as the reply to a run's GET, each ends
the run with an error: no crash, no hang, no false row, earlier points kept.
The valid values such checks once refused go through."""
import json
import math
import os
import pickle
import re
import subprocess
import sys
import threading

import numpy as np
import pytest
import zmq

from decoder_support import STASH, DecoderHost, assert_serves_plain_clients, differs
from fault_env import UNDER_ASAN, exchange, limit_memory, package_env
from pickle_asm import (BUILD, DUP, EMPTY_DICT, EMPTY_TUPLE, MARK, MEMOIZE, NEWFALSE, NEWTRUE, NONE, POP, REDUCE,
                        SETITEM, STOP, TUPLE, TUPLE1, TUPLE2, TUPLE3, array, binbytes, call, compare_bomb, dtype,
                        dtype_state, equal_text_keys, frame, framed, get, glob, instance, integer, ops, proto, put,
                        set_request, text_in_tuple_keys, uni)
from Vesk.Utils import common, datafile

MB = 1 << 20


def memory_bound(size):
    """The peak growth a message of `size` bytes may cause: 64 MB + 4 x its
    size. Under AddressSanitizer freed memory waits in its quarantine and every
    block carries red zones, so footprints are measured only without it."""
    return float("inf") if UNDER_ASAN else 64 * MB + 4 * size


REPLY_MS = 20000
HERE = os.path.dirname(os.path.abspath(__file__))
NPY_ITEM_IS_POINTER = 0x04
NPY_ITEM_REFCOUNT = 0x01


# ---------------------------------------------------------------- smuggling helpers

def memo_swap(harmless, evil):
    """Opcodes that push `evil` for an unpickler that memoizes MEMOIZE at the
    memo's size, while a reader that numbers MEMOIZE by the PUTs seen so far
    sees `harmless`: index 0 is PUT twice, so the two counts part by one and
    the second MEMOIZE lands where the first did for the other reader."""
    return (harmless + put(0) + POP + harmless + put(0) + POP + harmless + MEMOIZE + POP + evil + MEMOIZE + POP +
            get(2))


def memoize_then_put(harmless, evil):
    """MEMOIZE gives `harmless` index 0, then a PUT to index 0 rebinds it."""
    return harmless + MEMOIZE + POP + evil + put(0) + POP + get(0)


def frame_cut(evil):
    """Bytes whose reading inside a frame differs from reading them as a
    stream that drops a frame's rest when an argument crosses its end:
    a frame ends two bytes into a BINUNICODE length. Read straight through,
    the opcode is one text that swallows `evil`; read the other way, an empty
    text is pushed, popped, and `evil` runs. Either way one value is left."""
    stream_len = (3 + len(evil)) // 65535  # the stream's text length, which the straight reading covers too
    body = b"a" * stream_len
    straight = 2 + stream_len + 1 + len(evil)  # the straight reading's text length
    low = straight - (stream_len << 16)
    assert 0 <= low < 65536
    head = b"X" + low.to_bytes(2, "little")
    # after the frame: the stream reads 4 length bytes (stream_len, 0, 0) and
    # its text, then POP and `evil`
    return frame(len(head)) + head + stream_len.to_bytes(2, "little") + b"\0\0" + body + POP + evil


def shared_tuple_memo(levels):
    """((), ())-style tuples shared `levels` deep through the memo, as a
    pickler writes them: a few bytes a level, 2**levels leaves unshared."""
    out = EMPTY_TUPLE + put(0)
    for i in range(levels):
        out += get(i) + get(i) + TUPLE2 + put(i + 1)
    return out


def deep_tuple(depth):
    """A tuple nested `depth` deep, in opcodes that are all ASCII."""
    return MARK * depth + integer(1) + TUPLE * depth


def slot_state_on(target, attr, value_ops):
    """BUILD of (None, {attr: value}) onto the object `target` pushes: the
    slot-state form sets the attribute with setattr."""
    return target + NONE + EMPTY_DICT + uni(attr) + value_ops + SETITEM + TUPLE2 + BUILD


BYTES_1G = call(glob("builtins", "bytes"), integer(1 << 30))
COMPLEX_1G = call(glob("builtins", "complex"), integer(1 << 30))
F8 = dtype("f8", dtype_state())


def pointer_array(n, flags=NPY_ITEM_IS_POINTER, spec="f8"):
    state = dtype_state("|" if spec[0] in "SUV" else "<", flags=flags)
    return array((n,), dtype(spec, state), binbytes(bytes(8 * n)))


def pointer_behind_harmless(n):
    harmless_state = dtype_state()
    evil_state = dtype_state(flags=NPY_ITEM_IS_POINTER)
    return array((n,), dtype("f8", memo_swap(harmless_state, evil_state)), binbytes(bytes(8 * n)))


def uninitialised(spec):
    return call(glob("numpy", "ndarray"), ops((2048,)), dtype(spec))


FRESH_OP = instance("OP", EMPTY_DICT)  # a fresh, empty OP
CLASS_OP = glob("Vesk.Utils.common", "OP")

# name -> opcodes that push one value (used inside a SET of STASH, and alone
# as a run's reply)
VALUE_ATTACKS = {
    # the scan saw complex(2**30), the unpickler built bytes(2**30)
    "memo-swap-complex-to-bytes": memo_swap(glob("builtins", "complex"), glob("builtins", "bytes")) +
    MARK + integer(1 << 30) + TUPLE + REDUCE,
    "memoize-then-put-bytes": memoize_then_put(glob("builtins", "complex"), glob("builtins", "bytes")) +
    MARK + integer(1 << 30) + TUPLE + REDUCE,
    "memo-swap-value": memo_swap(COMPLEX_1G, BYTES_1G),
    # a PUT to an index already set, a GET of an index never set
    "memo-put-twice": uni("a") + put(0) + uni("b") + put(0) + TUPLE2,
    "memo-get-unset": uni("a") + put(0) + get(1) + TUPLE2,
    # a key whose hash never ends, naming no global
    "shared-tuple-key-memo": EMPTY_DICT + shared_tuple_memo(60) + NONE + SETITEM,
    "shared-tuple-key-dup": EMPTY_DICT + EMPTY_TUPLE + (DUP + TUPLE2) * 60 + NONE + SETITEM,
    # dtype states whose item flags make numpy read items as pointers
    "dtype-pointer-flag": pointer_array(8),
    "dtype-pointer-flag-20k": pointer_array(2560),
    "dtype-refcount-flags": pointer_array(8, NPY_ITEM_IS_POINTER | NPY_ITEM_REFCOUNT),
    "dtype-pointer-flag-bytes": pointer_array(8, spec="S8"),
    "dtype-pointer-behind-harmless": pointer_behind_harmless(8),
    "dtype-state-wrong-size": array((2,), dtype("f8", dtype_state(elsize=64)), binbytes(bytes(16))),
    # numpy.ndarray(shape) hands out whatever memory it got
    "ndarray-uninitialised": uninitialised("f8"),
    "ndarray-uninitialised-text": uninitialised("S8"),
    "ndarray-uninitialised-behind-harmless": memo_swap(glob("builtins", "complex"), glob("numpy", "ndarray")) +
    ops((2048,)) + TUPLE1 + REDUCE,
    "array-short-data": array((2048,), F8, binbytes(bytes(8))),
    # state meant for a fresh OP lands on the class OP
    "build-on-class-op": slot_state_on(CLASS_OP, "SET", uni("nope")),
    "build-on-class-op-behind-fresh": slot_state_on(memo_swap(FRESH_OP, CLASS_OP), "SET", uni("nope")),
    "build-on-class-error": slot_state_on(glob("Vesk.Utils.common", "ERROR"), "__maj_type__", uni("X")),
    # a frame that ends inside an opcode's argument
    "frame-cut-bytes": frame_cut(BYTES_1G),
    "frame-cut-pointer-flag": frame_cut(pointer_array(8)),
    "frame-cut-deep-key": EMPTY_DICT + frame_cut(deep_tuple(10 ** 6)) + integer(0) + SETITEM,
    # keys of one hash whose every comparison walks a tree of 2**11 leaves
    "compare-bomb": compare_bomb(),
    "compare-bomb-text-leaves": compare_bomb(leaf=lambda i: uni("a" * 16000)),
    "compare-bomb-deep": compare_bomb(keys=16, levels=15, leaf=lambda i: integer(1 << 70)),
    # distinct equal texts through the memo, as keys and inside tuple and
    # frozenset keys of one hash: every insertion compares long texts
    "equal-text-keys": equal_text_keys(2, MB, 3000),
    "text-in-tuple-keys": text_in_tuple_keys(64, 1 << 16, dicts=60),
    "text-in-frozenset-keys": text_in_tuple_keys(64, 1 << 16, frozen=True, dicts=60),
    # a dtype text of 16 MiB, which a refusal must not repeat
    "huge-dtype-text": glob("numpy", "dtype") + uni("\x01" * (16 * MB)) + NEWFALSE + NEWTRUE + TUPLE3 + REDUCE,
}


def frame_longer_than_rest():
    data = set_request(ops([1.5, "a"]), protocol=4)
    rest = data[2:]
    return data[:2] + frame(len(rest) + 100) + rest


def frame_cut_plain():
    """A frame that ends in the middle of a BINUNICODE's text."""
    data = set_request(uni("dev-x" * 10), protocol=4)
    rest = data[2:]
    cut = rest.index(b"dev-x") + 3
    return data[:2] + framed(rest[:cut]) + rest[cut:]


# name -> a whole message
MESSAGE_ATTACKS = {
    "top-level-memo-swap": lambda: proto(4) + VALUE_ATTACKS["memo-swap-complex-to-bytes"] + STOP,
    "top-level-shared-tuple-key": lambda: proto(4) + VALUE_ATTACKS["shared-tuple-key-memo"] + STOP,
    "top-level-build-on-class-op": lambda: proto(2) + VALUE_ATTACKS["build-on-class-op-behind-fresh"] + STOP,
    "top-level-frame-cut": lambda: proto(4) + VALUE_ATTACKS["frame-cut-bytes"] + STOP,
    "frame-longer-than-rest": frame_longer_than_rest,
    "frame-cut-in-text": frame_cut_plain,
}

def huge_numpy_values():
    """8 MB numpy values where the protocol wants something else."""
    return {
        "array-without-operation": pickle.dumps(np.array([b"\x01" * (8 * MB)]), 4),
        "bytes-scalar-without-operation": pickle.dumps(np.bytes_(b"\x01" * (8 * MB)), 4),
        "bytes-scalar-as-unknown-key": pickle.dumps(common.OP(common.OP.SET, {np.bytes_(b"\x02" * (8 * MB)): 1}), 4),
        "bytes-scalar-as-operation": pickle.dumps(common.OP(np.bytes_(b"\x03" * (8 * MB)), []), 4),
        "array-as-get-keys": pickle.dumps(common.OP(common.OP.GET, np.array([b"\x04" * (8 * MB)])), 4),
    }


SERVER_ATTACKS = {**{name: (lambda v=v: set_request(v, protocol=4)) for name, v in VALUE_ATTACKS.items()},
                  **MESSAGE_ATTACKS}


def error_reply(reply):
    assert reply is not None, "no reply"
    value = pickle.loads(reply)
    assert type(value) is common.ERROR, "answered %.200r" % (value,)
    return value


@pytest.mark.parametrize("name", sorted(SERVER_ATTACKS))
def test_server_answers_attack_with_one_error_and_keeps_serving(servers, name):
    server = servers()
    message = SERVER_ATTACKS[name]()
    before = server.peak_memory()
    error_reply(exchange(server.addr, message, REPLY_MS))
    assert server.alive(), "the server ended (code %s):\n%s" % (server.proc.poll(), server.output()[-2000:])
    grown = server.peak_memory() - before
    assert grown <= memory_bound(len(message)), "peak memory grew by %d MB" % (grown >> 20)
    assert server.query(STASH) is None  # nothing was stored
    assert_serves_plain_clients(server)
    assert pickle.loads(exchange(server.addr, pickle.dumps(common.OP("SET", {STASH: 1})), REPLY_MS)) == "SUCCESS"


# ---------------------------------------------------------------- costly messages

def cpu_seconds(pid):
    """CPU time a process has used so far (user and system)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def whole(name):
    return lambda: proto(4) + VALUE_ATTACKS[name] + STOP


# messages that cost the most time or the longest texts, whole (the compare
# bomb names no global) or where the protocol wants something else
COSTLY = {**{name: whole(name) for name in ("compare-bomb", "compare-bomb-text-leaves", "compare-bomb-deep",
                                            "huge-dtype-text", "equal-text-keys", "text-in-tuple-keys",
                                            "text-in-frozenset-keys")},
          **{name: (lambda name=name: huge_numpy_values()[name]) for name in huge_numpy_values()}}
CPU_PER_MB_S = 1.0  # far above what a message may cost; the bomb cost main 11 s for 79 kB


@pytest.mark.parametrize("name", sorted(COSTLY))
def test_costly_message_gets_one_error_within_time_and_memory_and_others_are_served(servers, name):
    server = servers()
    message = COSTLY[name]()
    memory, cpu = server.peak_memory(), cpu_seconds(server.proc.pid)
    ctx = zmq.Context()
    hostile, plain = ctx.socket(zmq.REQ), ctx.socket(zmq.REQ)
    try:
        for sock in (hostile, plain):
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.RCVTIMEO, REPLY_MS)
            sock.connect("tcp://" + server.addr)
        hostile.send(message)
        plain.send(pickle.dumps(common.OP(common.OP.GET, ["port"])))  # queued behind the costly message
        assert pickle.loads(plain.recv()) == server.port
        reply = hostile.recv()
    finally:
        hostile.close(linger=0)
        plain.close(linger=0)
        ctx.term()
    if name == "bytes-scalar-as-unknown-key":  # a SET whose key fails: its status text
        assert pickle.loads(reply) == "SOME OPERATION FAILED"
    else:
        error = error_reply(reply)
        assert len(error.e) <= 4000, "an error text of %d characters" % len(error.e)
    spent = cpu_seconds(server.proc.pid) - cpu
    assert spent <= CPU_PER_MB_S * max(1.0, len(message) / MB), "%.1f s of CPU" % spent
    grown = server.peak_memory() - memory
    assert grown <= memory_bound(len(message)), "peak memory grew by %d MB" % (grown >> 20)
    assert len(server.output()) <= 20000, "the server printed %d characters" % len(server.output())
    assert_serves_plain_clients(server)


# ---------------------------------------------------------------- the valid values

VALID = [("array-tenth", np.array([0.1]), 0), ("array-tenth", np.array([0.1]), 1),
         ("array-high-bytes", np.frombuffer(bytes(range(128, 192)), dtype="<f8"), 0),
         ("array-high-bytes", np.frombuffer(bytes(range(128, 192)), dtype=">f8"), 1)] + \
        [(label, value, p) for label, value in (("empty-text-scalar", np.str_("")),
                                                ("empty-bytes-scalar", np.bytes_(b"")),
                                                ("text-array-empty-element", np.array(["", "ab", ""])),
                                                ("bytes-array-empty-element", np.array([b"x", b""])),
                                                ("text-array-empty", np.array([""])))
         for p in range(pickle.HIGHEST_PROTOCOL + 1)]


@pytest.fixture(scope="module")
def host():
    h = DecoderHost()
    yield h
    h.stop()


@pytest.mark.parametrize("label, value, protocol", VALID)
def test_valid_values_once_refused_round_trip(servers, host, label, value, protocol):
    assert host.check(pickle.dumps(value, protocol)) == ("equal", type(value).__name__)
    server = servers()
    request = pickle.dumps(common.OP(common.OP.SET, {STASH: value}), protocol)
    assert pickle.loads(exchange(server.addr, request, REPLY_MS)) == "SUCCESS"
    assert differs(pickle.loads(pickle.dumps(value)), server.query(STASH)) is None  # as the server pickles it back


# ---------------------------------------------------------------- replies to a run

GOOD_POINTS = 5
RUN_TIMEOUT_MS = 2000
RUN_LIMIT_S = 120  # a run process still going after this long hangs


class ScriptedServer:
    """A loopback REP server that answers like the fault server's "dev"
    driver (dev-x written and logged, dev-v = 2x+1, dev-count = writes so
    far) and answers the GET of dev-v after GOOD_POINTS writes with `hostile`
    reply bytes."""

    def __init__(self, hostile):
        self.hostile = hostile
        self.x, self.log = 0.0, []
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REP)
        self.sock.setsockopt(zmq.LINGER, 0)
        port = self.sock.bind_to_random_port("tcp://127.0.0.1")
        self.addr = "127.0.0.1:%d" % port
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def reply(self, req):
        if req.op == common.OP.SET:
            for k, v in req.d.items():
                if k == "dev-x":
                    self.x = v
                    self.log.append(v)
            return pickle.dumps("SUCCESS")
        values = []
        for k in req.d:
            if k == "dev-v" and len(self.log) > GOOD_POINTS:
                return self.hostile
            values.append(2.0 * self.x + 1.0 if k == "dev-v" else len(self.log) if k == "dev-count" else None)
        return pickle.dumps(values[0] if len(values) == 1 else values)

    def serve(self):
        poller = zmq.Poller()
        poller.register(self.sock, zmq.POLLIN)
        while not self.stop_flag.is_set():
            if poller.poll(20):
                self.sock.send(self.reply(pickle.loads(self.sock.recv())))

    def close(self):
        self.stop_flag.set()
        self.thread.join(5)
        self.sock.close(linger=0)
        self.ctx.term()


RUN_SCRIPT = """
import json, resource, sys
sys.path.insert(0, {here!r})
from fault_support import build_root, recorded

def status(field):
    with open("/proc/self/status") as f:
        return [int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":")][0]

root = build_root(sys.argv[1], sys.argv[2], [float(i) for i in range(12)], timeout={timeout})
memory, cpu = status("VmRSS"), resource.getrusage(resource.RUSAGE_SELF)
try:
    root.run("N", True, "N")
    out = {{"error": None}}
except Exception as exc:
    out = {{"error": "%s: %s" % (type(exc).__name__, exc)}}
used = resource.getrusage(resource.RUSAGE_SELF)
out["grown"] = status("VmHWM") - memory
out["cpu"] = used.ru_utime + used.ru_stime - cpu.ru_utime - cpu.ru_stime
out["error"] = out["error"] and out["error"][:3000] + " (%d characters)" % len(out["error"])
out["rows"] = recorded(root)
print(json.dumps(out), flush=True)
"""

def run_against(tmp_path, reply):
    """A run in its own process whose server answers the GET of dev-v with
    `reply` after GOOD_POINTS points: what the run script prints."""
    server = ScriptedServer(reply)
    try:
        proc = subprocess.run([sys.executable, "-c", RUN_SCRIPT.format(here=HERE, timeout=RUN_TIMEOUT_MS),
                               server.addr, str(tmp_path)], env=package_env(), capture_output=True, text=True,
                              timeout=RUN_LIMIT_S, preexec_fn=limit_memory)
    finally:
        server.close()
    assert proc.returncode == 0, "the run's process ended with %s:\n%s" % (proc.returncode, proc.stderr[-3000:])
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["error"], "the run ended without an error"
    # the run's error text is cut to a fixed length, whatever the reply held
    assert int(out["error"].rsplit("(", 1)[1].split()[0]) <= 20000, out["error"]
    return out


@pytest.mark.parametrize("name", sorted(VALUE_ATTACKS))
def test_hostile_reply_ends_run_with_error_and_keeps_true_points(tmp_path, name):
    reply = proto(4) + VALUE_ATTACKS[name] + STOP
    out = run_against(tmp_path, reply)
    # decoding the reply costs time and memory in proportion to its size
    assert out["grown"] <= memory_bound(len(reply)), "peak memory grew by %d MB" % (out["grown"] >> 20)
    assert out["cpu"] <= CPU_PER_MB_S * max(1.0, len(reply) / MB) + 1.0, "%.1f s of CPU" % out["cpu"]
    rows = out["rows"]
    # the points before the hostile reply, each one the instrument really measured
    assert rows["!dev-x"] == [float(i) for i in range(GOOD_POINTS)]
    assert rows["v"] == [2.0 * i + 1.0 for i in range(GOOD_POINTS)]
    assert rows["k"] == list(range(1, GOOD_POINTS + 1))
    assert all(not (isinstance(v, float) and math.isnan(v)) for v in rows["v"])


# valid replies that repeat a huge value: numpy values where numbers are
# recorded (the run file cannot take them), an error reply whose text is 16 MiB
HUGE_REPLIES = {
    "array-without-operation": (lambda: huge_numpy_values()["array-without-operation"], "cannot take"),
    "bytes-scalar-without-operation": (lambda: huge_numpy_values()["bytes-scalar-without-operation"],
                                       "cannot take"),
    "error-of-16-mib": (lambda: pickle.dumps(common.ERROR("\x01" * (16 * MB)), 4), "Error setting values"),
}


@pytest.mark.parametrize("name", sorted(HUGE_REPLIES))
def test_huge_valid_reply_ends_run_with_short_error(tmp_path, name):
    make, said = HUGE_REPLIES[name]
    reply = make()
    out = run_against(tmp_path, reply)  # the error text is cut: checked there
    assert said in out["error"], out["error"]
    # refusing the huge value costs time and memory in proportion to its size
    assert out["grown"] <= memory_bound(len(reply)), "peak memory grew by %d MB" % (out["grown"] >> 20)
    assert out["cpu"] <= CPU_PER_MB_S * max(1.0, len(reply) / MB) + 1.0, "%.1f s of CPU" % out["cpu"]
    # the points before the reply: in the run file, those after its last write
    # in the recovery file the error names
    recovery = re.search(r"are in the recovery file (\S+\.hdf5)", out["error"])
    kept = datafile.load(recovery.group(1))["LOG_0"]["DATA"]["v"].tolist() if recovery else []
    assert out["rows"]["v"] + kept == [2.0 * i + 1.0 for i in range(GOOD_POINTS)]
