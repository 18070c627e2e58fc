"""Valid requests and replies of every kind the protocol carries, pickled with
every protocol the interpreter writes: the server and the experiment object
decode them to exactly what pickle.loads makes of the same bytes (same
types, float bit patterns, array dtypes, shapes, memory order and bytes,
the same objects shared)."""
import math
import pickle
import random

import numpy as np
import pytest

from decoder_support import PROTOCOLS, STASH, DecoderHost, ServerLink, differs, random_reply, random_value
from Vesk.Utils import common

SEED = 20250125
RANDOM_VALUES = 120  # random values a protocol, on each side


def named_values():
    """(label, value): one of each kind, the edges included."""
    shared_list = [1, "a"]
    shared_array = np.arange(3.0)
    fortran = np.asfortranarray(np.arange(12, dtype=">i4").reshape(3, 4))
    values = [
        ("none", None), ("true", True), ("false", False), ("zero", 0), ("minus", -1),
        ("int32-edge", 2 ** 31), ("big-int", 2 ** 100 + 7), ("big-negative", -(3 ** 90)),
        ("float", 1.5), ("tenth", 0.1), ("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf),
        ("-0.0", -0.0), ("subnormal", 5e-324), ("complex", complex(1, -2)),
        ("complex-nan", complex(math.nan, -0.0)), ("empty-text", ""), ("text", "dev-x"),
        ("non-ascii", "é中😀"), ("surrogate", "\ud800x"), ("escapes", "a\\u0041\n\x00"),
        ("empty-bytes", b""), ("bytes", b"abc"), ("high-bytes", bytes(range(128, 256))),
        ("empty-tuple", ()), ("tuple", (1, "a", None)), ("list", [1, [2, [3]]]), ("empty-dict", {}),
        ("dict", {"a": 1, 2: (3,), b"k": [None], (1, "t"): 2.5}), ("empty-set", set()),
        ("set", {1, "a", (2, b"b")}), ("get-request", common.OP(common.OP.GET, ["dev-v", "port"])),
        ("set-request", common.OP(common.OP.SET, {"dev-x": 1.5, "plot-pts": [1, 2.5, "a"]})),
        ("error", common.ERROR("boom")), ("error-empty", common.ERROR("")),
        ("error-long-text", common.ERROR("é" * 3000)),
        ("array-tenth", np.array([0.1])), ("array-0d", np.array(0.5)), ("array-2d", np.arange(6.0).reshape(2, 3)),
        ("array-fortran-big-endian", fortran), ("array-empty", np.zeros((0, 3), dtype=np.int16)),
        ("array-complex", np.array([1 - 2j, math.nan], dtype="<c8")), ("array-bool", np.array([True, False])),
        ("array-uint-big-endian", np.array([1, 2 ** 32 - 1], dtype=">u4")),
        ("array-high-bytes", np.frombuffer(bytes(range(128, 256)), dtype="<f8")),
        ("text-array-empty-element", np.array(["", "ab"])), ("bytes-array-empty-element", np.array([b"", b"x"])),
        ("text-array-big-endian", np.array(["é", ""], dtype=">U2")),
        ("text-array-empty-only", np.array([""])), ("bytes-array-empty-only", np.array([b""])),
        ("scalar-empty-text", np.str_("")), ("scalar-empty-bytes", np.bytes_(b"")), ("scalar-text", np.str_("é")),
        ("scalar-bytes", np.bytes_(b"\xff")), ("scalar-nan", np.float64(math.nan)), ("scalar-f2", np.float16(1.5)),
        ("scalar-complex", np.complex64(1 - 2j)), ("scalar-bool", np.bool_(True)),
        ("scalar-uint64", np.uint64(2 ** 64 - 1)), ("scalar-int8", np.int8(-5)),
        ("shared-list", [shared_list, shared_list, {"k": shared_list}]),
        ("shared-array", [shared_array, shared_array]), ("shared-text", ("abc" * 3, "abc" * 3)),
        ("nested", {"a": [(1, 2.5, {"b": [np.int32(3), np.array([[1, 2]], dtype="u1")]})]}),
    ]
    return values


def cases(protocol, make):
    """The named values and RANDOM_VALUES random ones made by `make(rng)`."""
    rng = random.Random(SEED + protocol)
    out = named_values()
    out += [("random-%d" % i, make(rng)) for i in range(RANDOM_VALUES)]
    return out


@pytest.fixture(scope="module")
def host():
    h = DecoderHost()
    yield h
    h.stop()


@pytest.fixture(scope="module")
def link():
    lk = ServerLink()
    yield lk
    lk.close()


def report(faults):
    return "%d faults:\n" % len(faults) + "\n".join(faults[:15])


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_replies_decode_as_pickle_loads(host, protocol):
    faults = []
    for label, value in cases(protocol, random_reply) + [("reply-list", [named_values()[i][1] for i in (2, 9, 36)])]:
        data = pickle.dumps(value, protocol)
        verdict = host.check(data)
        if verdict[0] != "equal":
            faults.append("%s %.60r: %s" % (label, value, verdict))
    assert not faults, report(faults)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_requests_decode_as_pickle_loads(link, protocol):
    faults = []
    for label, value in cases(protocol, random_value):
        data = pickle.dumps(common.OP(common.OP.SET, {STASH: value}), protocol)
        reply = link.ask(data)
        if reply is None or pickle.loads(reply) != "SUCCESS":
            faults.append("%s %.60r: answered %.200r" % (label, value, reply and pickle.loads(reply)))
            continue
        # the server sends the stored value back in its own pickle, as pickle.dumps lays it out
        why = differs(pickle.loads(pickle.dumps(pickle.loads(data).d[STASH])), pickle.loads(link.stashed()))
        if why:
            faults.append("%s %.60r: %s" % (label, value, why))
        link.reset()
    assert not faults, report(faults)
    assert link.alive()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_get_requests_of_every_protocol_are_served(link, protocol):
    port = link.server.port
    for keys, expected in ((["port"], port), (("port",), port), (["dev-count", "port"], [0, port]),
                           (["port", "port"], [port, port])):
        reply = link.ask(pickle.dumps(common.OP(common.OP.GET, keys), protocol))
        assert reply is not None and pickle.loads(reply) == expected


def _shared_pair():
    inner = [1]
    return [inner, inner], [[1], [1]]


@pytest.mark.parametrize("a, b", [
    (math.nan, -math.nan), (0.0, -0.0), (complex(1, 0.0), complex(1, -0.0)), (1, True), ("a", np.str_("a")),
    (np.array([1, 2], dtype="<i4"), np.array([1, 2], dtype=">i4")), (np.zeros((2, 3)), np.zeros((3, 2))),
    (np.arange(6.0).reshape(2, 3), np.asfortranarray(np.arange(6.0).reshape(2, 3))),
    (np.float32(1), np.float64(1)), ({"a": 1, "b": 2}, {"b": 2, "a": 1}), (_shared_pair()),
    (common.OP("GET", ["x"]), common.OP("GET", ("x",))), (common.ERROR("e"), common.OP("e", None)),
])
def test_comparison_tells_apart_what_pickle_loads_keeps_apart(a, b):
    assert differs(a, b) is not None
    assert differs(a, a) is None


@pytest.mark.parametrize("kind", [set, frozenset])
def test_comparison_takes_sets_holding_nans_as_pickle_loads_makes_them(kind):
    value = kind([math.nan, 1.5, "a"])
    assert differs(value, pickle.loads(pickle.dumps(value))) is None
    assert differs(value, kind([math.nan, 2.5, "a"])) is not None


@pytest.mark.parametrize("e", [["x" * 1500, "y" * 1500], ("a", {"k": "é" * 3000}), [1, 2 ** 8000, "z" * 3000],
                               "w" * 5000, "short", [1, "two"]])
def test_fuzz_oracle_reads_error_texts_as_the_client_shows_them(e):
    from decoder_host import canned_decoder, shown_error

    decode = canned_decoder()
    with pytest.raises(AssertionError) as caught:
        decode(pickle.dumps(common.ERROR(e), 4))
    shown = str(caught.value)
    assert shown_error(e, shown)
    assert not shown_error(e, shown.replace("x" * 10, "q" * 10).replace("a", "b").replace("w", "v")
                           .replace("short", "shirt").replace("1, ", "7, "))
