"""What the decoder takes and what it refuses by size and cost: honest data
a lab sends every day (many small tuples, numpy scalars, complex numbers,
long texts, arrays as protocol 2 writes them, integer keys of any spacing)
decodes as pickle.loads gives it, on both ends of the socket; a refusal by
size is a refusal by what the values build, and a message that builds more
is never taken where one that builds less is refused; keys whose comparisons
walk long equal texts are charged for what they walk; names and flags that
pickle.loads itself refuses are refused."""
import pickle

import numpy as np
import pytest

from decoder_host import canned_decoder
from decoder_support import STASH, DecoderHost, ServerLink, differs
from pickle_asm import (EMPTY_LIST, MARK, NEWFALSE, NEWTRUE, REDUCE, STOP, TUPLE, TUPLE1, array, binbytes, dtype,
                        dtype_state, equal_text_keys, glob, integer, ops, proto, text_in_tuple_keys)
from Vesk.Utils import common

MB = 1 << 20


def _rng():
    return np.random.default_rng(39)


# name -> a value; each is refused by main's decoder, and pickle.loads builds
# it within 24 MB + 3 x its pickle's size
HONEST = {
    "float-scalars": lambda: list(np.arange(60000.0)),
    "int32-scalars": lambda: [np.int32(i) for i in range(100000)],
    "int-float-pairs": lambda: [(i, float(i)) for i in range(100000)],
    "complex-numbers": lambda: [complex(i, -i) for i in range(70000)],
    "pair-keys": lambda: {(i, -i): i for i in range(50000)},
    "pair-set": lambda: {(i, 2 * i) for i in range(60000)},
    "text-dict": lambda: {"key%d" % i: "value%d" % i for i in range(60000)},
    "list-of-dicts": lambda: [{"a": i, "b": float(i)} for i in range(50000)],
    "small-ints": lambda: [i % 200 for i in range(10 ** 6)],
    "thirty-mb-texts": lambda: ["%d" % i + "a" * MB for i in range(30)],
    "twenty-mb-arrays": lambda: [_rng().random(1 << 17) for _ in range(20)],
    "thousand-arrays": lambda: list(_rng().random((1000, 1000))),
    "random-bytes": lambda: _rng().bytes(10 * MB),
    "8-mb-array": lambda: np.arange(1 << 20) * 0.5,
    "keys-apart-by-2**20": lambda: {k << 20: None for k in range(65000)},
    "keys-apart-by-a-prime": lambda: {k * 126271: k for k in range(65000)},
}


@pytest.fixture(scope="module")
def big_host():
    """A decoder host with time for messages of tens of megabytes, decoded
    and compared whole (under the sanitizers too, on a loaded machine)."""
    h = DecoderHost(limit_s=300.0)
    yield h
    h.stop()


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("name", sorted(HONEST))
def test_honest_data_decodes_as_pickle_loads(big_host, name, protocol):
    value = HONEST[name]()
    assert big_host.check(pickle.dumps(value, protocol)) == ("equal", type(value).__name__)


@pytest.mark.parametrize("name", ["int-float-pairs", "float-scalars", "pair-keys"])
def test_server_takes_honest_data(name):
    link = ServerLink(reply_ms=120000)  # time for the sanitizers on a loaded machine
    try:
        value = HONEST[name]()
        request = pickle.dumps(common.OP(common.OP.SET, {STASH: value}), 4)
        assert pickle.loads(link.ask(request)) == "SUCCESS"
        assert differs(pickle.loads(pickle.dumps(value)), pickle.loads(link.stashed())) is None
    finally:
        link.close()


# ---------------------------------------------------------------- in this process

@pytest.fixture(scope="module")
def decode():
    return canned_decoder()


def outcome(decode, data):
    """None when the reply decodes, else the refusal's text."""
    try:
        decode(data)
    except pickle.UnpicklingError as exc:
        return str(exc)
    return None


MEMORY_REFUSALS = ("the message would build more than", "decoding the message would take more than")


def test_refusal_by_size_is_monotone_and_said_by_memory(decode):
    # pickle.loads builds about 12 MB a 100,000 pairs of 1.5 MB: 300,000 are
    # within 24 MB + 3 x their size, 400,000 beyond
    said = [outcome(decode, pickle.dumps([(i, float(i)) for i in range(n)], 4))
            for n in (100000, 200000, 300000, 400000, 600000)]
    taken = [s is None for s in said]
    assert taken == [True, True, True, False, False], said
    assert all(any(s.startswith("pickle data refused: " + m) for m in MEMORY_REFUSALS) for s in said if s), said


def test_texts_are_charged_what_they_take_whatever_their_count(decode):
    # thirty texts of 1 MB and one of 40 MB: both far within the bound
    assert outcome(decode, pickle.dumps(["%d" % i + "a" * MB for i in range(30)], 4)) is None
    assert outcome(decode, pickle.dumps("a" * (40 * MB), 4)) is None
    # a text of four-byte characters takes four bytes each: 10 M of them in
    # 40 MB of UTF-8 stay within the bound, so do 40 M one-byte characters
    assert outcome(decode, pickle.dumps("\U0001f600" * (10 * MB), 4)) is None


# (name, opcodes of one value): keys whose every insertion walks long equal
# texts, through the memo; each would walk far more than it is charged for if
# only the keys' count were charged
COMPARING = {
    "equal-text-keys": equal_text_keys(2, MB, 3000),
    "equal-bytes-keys": equal_text_keys(2, MB, 3000, data=True),
    "text-in-tuple-keys": text_in_tuple_keys(64, 1 << 16, dicts=60),
    "text-in-frozenset-keys": text_in_tuple_keys(64, 1 << 16, frozen=True, dicts=60),
}


@pytest.mark.parametrize("name", sorted(COMPARING))
def test_comparing_equal_texts_is_charged(decode, name):
    data = proto(4) + COMPARING[name] + STOP
    assert "hashing and comparing the message's values would take more than" in outcome(decode, data)


@pytest.mark.parametrize("name", sorted(COMPARING))
def test_few_comparisons_of_equal_texts_are_taken(decode, name):
    # the same shapes with one dict: what pickle.loads gives
    small = {"equal-text-keys": equal_text_keys(2, 1000, 1), "equal-bytes-keys": equal_text_keys(2, 1000, 1, True),
             "text-in-tuple-keys": text_in_tuple_keys(8, 1000),
             "text-in-frozenset-keys": text_in_tuple_keys(8, 1000, frozen=True)}[name]
    data = proto(4) + small + STOP
    assert differs(pickle.loads(data), decode(data)) is None


# ---------------------------------------------------------------- what pickle.loads refuses

def _bool_flag_array(flag_ops):
    state = dtype_state()
    return array((2,), dtype("f8", state), binbytes(bytes(16))).replace(NEWFALSE + binbytes(bytes(16)),
                                                                         flag_ops + binbytes(bytes(16)))


PYTHON2_NAMES = {
    "__builtin__.set": glob("__builtin__", "set") + EMPTY_LIST + TUPLE1 + REDUCE,
    "__builtin__.complex": glob("__builtin__", "complex") + MARK + integer(1) + TUPLE + REDUCE,
    "copy_reg._reconstructor": glob("copy_reg", "_reconstructor") + glob("Vesk.Utils.common", "OP") +
    glob("__builtin__", "object") + ops(None) + pickle.TUPLE3 + REDUCE + ops({}) + pickle.BUILD,
}


@pytest.mark.parametrize("name", sorted(PYTHON2_NAMES))
def test_python2_names_only_before_protocol_3(decode, name):
    for p in (0, 2):
        data = proto(p) + PYTHON2_NAMES[name] + STOP
        assert differs(pickle.loads(data), decode(data)) is None
    for p in (3, 4, 5):
        data = proto(p) + PYTHON2_NAMES[name] + STOP
        with pytest.raises(Exception):
            pickle.loads(data)
        assert "refused to unpickle global" in outcome(decode, data)


@pytest.mark.parametrize("flag, taken", [(NEWFALSE, True), (NEWTRUE, True), (integer(1 << 33), False),
                                         (integer(1), False), (integer(0), False)])
def test_array_order_flag_only_as_numpy_writes_it(decode, flag, taken):
    data = proto(2) + _bool_flag_array(flag) + STOP
    if taken:
        assert differs(pickle.loads(data), decode(data)) is None
    else:
        assert "array order flag" in outcome(decode, data)

