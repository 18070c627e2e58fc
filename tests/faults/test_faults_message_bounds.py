"""Small hostile messages that used to crash the server, swell its memory or
leave it unanswering: each gets one error reply (or a failed-key status), the
server's memory stays bounded by the message's size, and valid requests are
served correctly afterwards."""
import pickle
import struct

import pytest

from Vesk.Utils import common
from fault_env import UNDER_ASAN, exchange

MB = 1 << 20
REPLY_MS = 20000


def uni(text):
    data = text.encode("utf-8", "surrogatepass")
    return pickle.BINUNICODE + struct.pack("<I", len(data)) + data


def glob(module, name):
    return pickle.GLOBAL + module.encode() + b"\n" + name.encode() + b"\n"


def ops(value):
    """The opcodes that push `value` (protocol 2, no memo)."""
    return pickle.dumps(value, 2)[2:-1]


def set_request(key_ops=None, value_ops=None, key="stash"):
    """A SET of one key whose key or value is given as raw opcodes."""
    template = pickle.dumps(common.OP(common.OP.SET, {"@K@": "@V@"}), 2)
    return (template.replace(uni("@K@"), key_ops if key_ops is not None else uni(key))
                    .replace(uni("@V@"), value_ops if value_ops is not None else ops(0)))


def get_request(keys_ops):
    template = pickle.dumps(common.OP(common.OP.GET, "@K@"), 2)
    return template.replace(uni("@K@"), keys_ops)


def dtype_ops(spec):
    return glob("numpy", "dtype") + uni(spec) + pickle.TUPLE1 + pickle.REDUCE


def shared(n):
    """n levels of lists holding the level below twice: a few bytes pickled
    (the pickler shares the lower level), 2**n lists unshared."""
    value = []
    for _ in range(n):
        value = [value, value]
    return value


def shared_tuple_ops(n):
    """The same with tuples, as opcodes (building such a key here would hash it)."""
    return pickle.EMPTY_TUPLE + (pickle.DUP + pickle.TUPLE2) * n


AAAA = ops(b"AAAAAAAA")

# numpy pieces that would rebuild an array of Python objects from raw bytes
UNSAFE_ARRAYS = {
    "ndarray-text-dtype": glob("numpy", "ndarray") + ops((1,)) + uni("O") + AAAA + pickle.TUPLE3 +
    pickle.REDUCE,
    "ndarray-dtype-object": glob("numpy", "ndarray") + ops((1,)) + dtype_ops("O") + AAAA + pickle.TUPLE3 +
    pickle.REDUCE,
    "ndarray-newobj": glob("numpy", "ndarray") + ops((1,)) + uni("O") + AAAA + pickle.TUPLE3 +
    pickle.NEWOBJ,
    "reconstruct-typecode": glob("numpy.core.multiarray", "_reconstruct") + glob("numpy", "ndarray") +
    ops((1,)) + ops(b"O") + pickle.TUPLE3 + pickle.REDUCE,
    "scalar-object": glob("numpy.core.multiarray", "scalar") + dtype_ops("O") + AAAA + pickle.TUPLE2 +
    pickle.REDUCE,
    "frombuffer-object": glob("numpy.core.numeric", "_frombuffer") + AAAA + dtype_ops("O") + ops((1,)) +
    uni("C") + pickle.TUPLE + pickle.REDUCE,
    "frombuffer-short-buffer": glob("numpy.core.numeric", "_frombuffer") + AAAA + dtype_ops("f8") +
    ops((1000,)) + uni("C") + pickle.TUPLE + pickle.REDUCE,
    "dtype-state-object-flags": dtype_ops("f8") + pickle.MARK + ops(3) + uni("|") + pickle.NONE * 3 +
    ops(8) + ops(8) + ops(0x3f) + pickle.TUPLE + pickle.BUILD,
}
# frombuffer's arguments need a MARK in front of them
for name in ("frombuffer-object", "frombuffer-short-buffer"):
    head = glob("numpy.core.numeric", "_frombuffer")
    UNSAFE_ARRAYS[name] = UNSAFE_ARRAYS[name].replace(head, head + pickle.MARK, 1)


def assert_serves(server):
    assert server.call(common.OP.SET, {"dev-x": 2.0}) == "SUCCESS"
    assert server.call(common.OP.GET, ["dev-v", "port"]) == [5.0, server.port]


def error_text(reply):
    value = pickle.loads(reply)
    assert type(value) is common.ERROR, value
    return value.e


@pytest.mark.parametrize("name", sorted(UNSAFE_ARRAYS))
def test_arrays_of_objects_from_raw_bytes_refused(servers, name):
    server = servers()
    reply = exchange(server.addr, set_request(value_ops=UNSAFE_ARRAYS[name]), REPLY_MS)
    assert reply is not None and "refused" in error_text(reply)
    # nothing was stored, and reading the key back does not touch raw memory
    assert server.query("stash") is None
    assert server.alive()
    assert_serves(server)


def test_numeric_arrays_still_pass(servers):
    import numpy as np

    server = servers()
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        for value in (np.arange(6.0).reshape(2, 3), np.array(["ab", "c"]), np.array([True]),
                      np.complex64(1 - 2j), np.zeros((0, 3), dtype=np.int16)):
            data = pickle.dumps(common.OP(common.OP.SET, {"stash": value}), protocol)
            assert pickle.loads(exchange(server.addr, data, REPLY_MS)) == "SUCCESS"
            got = server.query("stash")
            assert got.dtype == value.dtype and got.shape == value.shape and (got == value).all()


def deep_tuple_key(depth):
    return set_request(key_ops=pickle.BININT1 + b"\x01" + pickle.TUPLE1 * depth)


# (message, what it used to do)
ATTACKS = {
    # hashing the key ran off the C stack
    "deep-tuple-key": lambda: deep_tuple_key(10 ** 6),
    # the unpickler sized its memo by the index: +1 GB
    "memo-index": lambda: (b"\x80\x04" + pickle.BINBYTES8 + struct.pack("<Q", 64 * MB - 64) +
                           bytes(64 * MB - 64) + pickle.POP + pickle.NEWTRUE + pickle.LONG_BINPUT +
                           struct.pack("<I", 64 * MB - 32) + pickle.STOP),
    # one set object per byte: +1.4 GB
    "empty-sets": lambda: b"\x80\x04" + pickle.EMPTY_SET * (6 * MB) + pickle.STOP,
    # a few hundred bytes of shared lists whose repr went into the error reply
    "shared-lists": lambda: pickle.dumps(shared(40), 4),
    # a shared tuple as a key inside a GET: hashing it never ended
    "shared-tuple-key": lambda: get_request(pickle.EMPTY_DICT + shared_tuple_ops(45) + pickle.BININT1 + b"\0" +
                                            pickle.SETITEM),
    "shared-tuple-get": lambda: get_request(pickle.EMPTY_LIST + shared_tuple_ops(45) + pickle.APPEND),
}


@pytest.mark.parametrize("name", sorted(ATTACKS))
def test_amplifying_messages_answered_within_memory_bound(servers, name):
    server = servers()
    message = ATTACKS[name]()
    before = server.peak_memory()
    reply = exchange(server.addr, message, REPLY_MS)
    assert reply is not None, "no reply"
    error_text(reply)
    assert len(reply) < 8192
    assert server.alive()
    # under the sanitizers every object carries their header and red zones:
    # the footprint is then not the decoder's own
    if not UNDER_ASAN:
        assert server.peak_memory() - before <= 64 * MB + 4 * len(message)
    assert_serves(server)


LONG_ERRORS = {
    "shared-lists": lambda: pickle.dumps(shared(20), 4),  # within the expansion bound: printed, but cut
    "long-list": lambda: pickle.dumps(list(range(100000))),
    "long-operation": lambda: pickle.dumps(common.OP("DEL" * 100000, ["x"])),
}


@pytest.mark.parametrize("name", sorted(LONG_ERRORS))
def test_error_texts_capped_and_say_how_much_was_cut(servers, name):
    server = servers()
    message = LONG_ERRORS[name]()
    text = error_text(exchange(server.addr, message, REPLY_MS))
    assert len(text) < 2200 and "more bytes cut]" in text
    assert_serves(server)


@pytest.mark.parametrize("bad_key", ["zz\udcff-q", "\udcff", "dev-\ud800x"])
def test_unprintable_set_key_fails_alone(servers, bad_key):
    server = servers()
    reply = server.call(common.OP.SET, {"dev-x": 1.0, bad_key: 5, "plot-pts": 7})
    assert reply == "SOME OPERATION FAILED"
    # the keys around it were written; the unprintable one was not
    assert server.query("dev-log") == [1.0]
    if "-" not in bad_key:
        assert server.query(bad_key) is None
    out = server.output()
    assert "======SERVER ERROR at setting key" in out and ("\\udcff" in out or "\\ud800" in out)
    assert server.call(common.OP.SET, {"dev-x": 3.0}) == "SUCCESS"
    assert server.query("dev-v") == 7.0
