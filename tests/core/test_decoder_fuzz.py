"""Mutation fuzz of valid requests and replies (fixed seeds): flipped,
inserted and deleted opcodes, truncations, memo games, lying lengths and
frame games. Whatever the bytes, the decoder never crashes or hangs, a
server answers every request with exactly one reply and keeps serving, and
whatever the decoder accepts is what pickle.loads makes of the same bytes
(refusing is always allowed).

DECODER_FUZZ_SEEDS (default 3) sets how many seeds each side runs, for long
runs (scripts/sanitize.sh raises it)."""
import os
import pickle
import pickletools
import random
import struct

import pytest

from decoder_support import (PROTOCOLS, STASH, DecoderHost, HostDied, ServerLink, assert_serves_plain_clients,
                             random_reply, random_value)
from Vesk.Utils import common

SEEDS = int(os.environ.get("DECODER_FUZZ_SEEDS", "3"))
REPLIES_PER_SEED = 5000
REQUESTS_PER_SEED = 2500
HEALTH_EVERY = 100

OPCODES = [o for o in pickletools.opcodes]
GLOBALS = [("Vesk.Utils.common", "OP"), ("Vesk.Utils.common", "ERROR"), ("builtins", "complex"),
           ("builtins", "bytes"), ("builtins", "set"), ("builtins", "object"), ("numpy", "dtype"),
           ("numpy", "ndarray"), ("numpy.core.multiarray", "_reconstruct"), ("numpy.core.multiarray", "scalar"),
           ("numpy.core.numeric", "_frombuffer"), ("_codecs", "encode"), ("copyreg", "_reconstructor"),
           ("copyreg", "__newobj__"), ("builtins", "getattr"), ("os", "system")]
LENGTHS = [0, 1, 2, 7, 8, 255, 256, 65535, 1 << 20, (1 << 31) - 1, (1 << 32) - 1, 1 << 40, (1 << 63) - 1,
           (1 << 64) - 1]


def small_or_huge(rng, size):
    n = rng.choice(LENGTHS + [rng.randrange(64)] * 6)
    return min(n, (1 << (8 * size)) - 1)


def random_arg(rng, arg):
    """Argument bytes for an opcode argument of pickletools' kind `arg`."""
    name = arg.name
    if name in ("uint1", "uint2", "uint4", "uint8", "int4"):
        size = {"uint1": 1, "uint2": 2, "uint4": 4, "uint8": 8, "int4": 4}[name]
        return small_or_huge(rng, size).to_bytes(size, "little")
    if name == "float8":
        return rng.randbytes(8)
    if name in ("decimalnl_short", "decimalnl_long"):
        return rng.choice([b"0", b"1", b"-5", b"00", b"01", b"99999999999999999999"]) + \
            (b"L" if name == "decimalnl_long" else b"") + b"\n"
    if name == "floatnl":
        return rng.choice([b"1.5", b"nan", b"-inf", b"1e400"]) + b"\n"
    if name == "stringnl":
        return rng.choice([b"'abc'", b"'\\x80'", b"abc", b"''"]) + b"\n"
    if name == "stringnl_noescape":
        return rng.choice([b"abc", b"3", b"0", b"4294967295"]) + b"\n"
    if name == "stringnl_noescape_pair":
        module, qual = rng.choice(GLOBALS)
        return module.encode() + b"\n" + qual.encode() + b"\n"
    if name == "unicodestringnl":
        return rng.choice([b"abc", b"\\u00e9", b"\\ud800", b""]) + b"\n"
    if name == "long1":
        data = rng.randbytes(rng.randrange(12))
        return bytes([len(data)]) + data
    if name == "long4":
        data = rng.randbytes(rng.randrange(12))
        return struct.pack("<i", len(data)) + data
    # counted strings: a true length most of the time
    size = {"string1": 1, "bytes1": 1, "unicodestring1": 1, "string4": 4, "bytes4": 4, "unicodestring4": 4,
            "bytes8": 8, "unicodestring8": 8, "bytearray8": 8}[name]
    data = rng.choice([b"", b"a", b"dev-x", b"\xff\xfe", b"\xed\xa0\x80", rng.randbytes(rng.randrange(40))])
    n = len(data) if rng.random() < 0.8 else small_or_huge(rng, size)
    return n.to_bytes(size, "little") + data


def random_op(rng):
    o = rng.choice(OPCODES)
    return o.code.encode("latin-1") + (random_arg(rng, o.arg) if o.arg else b"")


def spans(data):
    """(opcode, argument, start, end) of every opcode the bytes hold."""
    out = []
    ops = list(pickletools.genops(data))
    for i, (o, arg, pos) in enumerate(ops):
        end = ops[i + 1][2] if i + 1 < len(ops) else len(data)
        out.append((o, arg, pos, end))
    return out


MEMO_PUTS = ("PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE")
LENGTH_OPS = {"BINUNICODE": 4, "BINBYTES": 4, "BINSTRING": 4, "SHORT_BINBYTES": 1, "SHORT_BINSTRING": 1,
              "SHORT_BINUNICODE": 1, "BINBYTES8": 8, "BINUNICODE8": 8, "BYTEARRAY8": 8, "FRAME": 8}


def memo_op(rng, index):
    pick = rng.randrange(5)
    if pick == 0:
        return pickle.MEMOIZE
    if pick == 1:
        return pickle.BINPUT + bytes([index & 0xff])
    if pick == 2:
        return pickle.LONG_BINPUT + struct.pack("<I", index)
    if pick == 3:
        return pickle.BINGET + bytes([index & 0xff])
    return pickle.LONG_BINGET + struct.pack("<I", index)


def mutate(rng, data):
    """One mutation of `data` (which genops can still read)."""
    sp = spans(data)
    o, arg, start, end = rng.choice(sp)
    kind = rng.randrange(11)
    if kind == 0:  # flip an opcode
        return data[:start] + random_op(rng) + data[end:]
    if kind == 1:  # insert an opcode
        return data[:start] + random_op(rng) + data[start:]
    if kind == 2:  # delete an opcode
        return data[:start] + data[end:]
    if kind == 3:  # truncate
        return data[:rng.randrange(len(data))]
    if kind == 4:  # a byte changed anywhere
        i = rng.randrange(len(data))
        return data[:i] + bytes([rng.randrange(256)]) + data[i + 1:]
    if kind == 5:  # memo games: a PUT/GET/MEMOIZE at a used, unused or huge index
        used = [a for (p, a, _, _) in sp if p.name in ("PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET") and
                isinstance(a, int)]
        index = rng.choice(used + [0, 1, 2, 255, 256, 1 << 20, (1 << 32) - 1]) if used else rng.randrange(4)
        if o.name in MEMO_PUTS and rng.random() < 0.5:  # a PUT becomes another memo operation
            return data[:start] + memo_op(rng, index) + data[end:]
        return data[:end] + memo_op(rng, index) + data[end:]
    if kind == 6:  # a lying length
        lengthy = [s for s in sp if s[0].name in LENGTH_OPS]
        if not lengthy:
            return data[:start] + random_op(rng) + data[end:]
        o, arg, start, end = rng.choice(lengthy)
        size = LENGTH_OPS[o.name]
        true = int.from_bytes(data[start + 1:start + 1 + size], "little")
        lie = rng.choice([true + 1, true - 1, true + rng.randrange(1, 64), small_or_huge(rng, size)])
        lie = max(0, min(lie, (1 << (8 * size)) - 1))
        return data[:start + 1] + lie.to_bytes(size, "little") + data[start + 1 + size:]
    if kind == 7:  # frame games: a frame that ends inside an opcode, or runs past the message
        cut = rng.randrange(start, end + 1)
        head = data[:2] if data[:1] == pickle.PROTO else b""
        body = data[len(head):]
        if rng.random() < 0.5:
            at = max(0, cut - len(head))
            return head + pickle.FRAME + struct.pack("<Q", at) + body[:at] + pickle.FRAME + \
                struct.pack("<Q", len(body) - at) + body[at:]
        return head + pickle.FRAME + struct.pack("<Q", len(body) + rng.randrange(1, 9)) + body
    if kind == 8:  # an opcode's bytes repeated
        return data[:end] + data[start:end] * rng.randrange(1, 4) + data[end:]
    if kind == 9:  # two opcodes swapped
        o2, arg2, s2, e2 = rng.choice(sp)
        if s2 < start:
            start, end, s2, e2 = s2, e2, start, end
        if s2 < end:
            return data
        return data[:start] + data[s2:e2] + data[end:s2] + data[start:end] + data[e2:]
    return data[:start] + rng.choice([pickle.MARK, pickle.POP, pickle.DUP, pickle.BUILD, pickle.REDUCE,
                                      pickle.TUPLE, pickle.SETITEMS, pickle.APPENDS]) + data[start:]


def mutants(seed, count, make):
    """`count` mutated messages: valid pickles of `make(rng)` over protocols
    0-5, each given one to three mutations."""
    rng = random.Random(seed)
    valid = [pickle.dumps(make(rng), p) for p in PROTOCOLS for _ in range(12)]
    out = []
    while len(out) < count:
        data = rng.choice(valid)
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            try:
                data = mutate(rng, data)
            except Exception:  # noqa: BLE001 - bytes genops cannot read any more: mutate no further
                break
        out.append(data)
    return out


def request_of(rng):
    return common.OP(common.OP.SET, {STASH: random_value(rng, 2)})


@pytest.fixture(scope="module")
def host():
    h = DecoderHost()
    yield h
    h.stop()


def record(faults, what, data, why):
    faults.append("%s: %s\n    (%d bytes %r)" % (what, why, len(data), data[:300]))


@pytest.mark.parametrize("seed", range(SEEDS))
def test_mutated_replies_never_crash_and_decode_only_as_pickle_loads(host, seed):
    faults = []
    counts = {}
    for data in mutants(7000 + seed, REPLIES_PER_SEED, random_reply):
        try:
            verdict = host.check(data)
        except HostDied as exc:
            record(faults, "reply", data, exc)
            continue
        counts[verdict[0]] = counts.get(verdict[0], 0) + 1
        if verdict[0] not in ("refused", "equal"):
            record(faults, "reply", data, verdict)
    assert not faults, "%d faults (%r):\n" % (len(faults), counts) + "\n".join(faults[:10])
    assert counts.get("equal", 0) > 0 and counts.get("refused", 0) > 0, counts  # both outcomes were met


@pytest.mark.parametrize("seed", range(SEEDS))
def test_mutated_requests_get_one_reply_each_and_server_keeps_serving(host, seed):
    link = ServerLink()
    faults = []
    health = pickle.dumps(common.OP(common.OP.GET, ["port"]))
    try:
        for i, data in enumerate(mutants(9000 + seed, REQUESTS_PER_SEED, request_of)):
            reply = link.ask(data)
            if reply is None:
                record(faults, "request", data, "no reply within %d ms" % link.reply_ms)
            elif not link.alive():
                record(faults, "request", data, "the server ended (code %s)" % link.server.proc.poll())
                break
            else:
                answer = pickle.loads(reply)
                if isinstance(answer, str) and answer in ("SUCCESS", "SOME OPERATION FAILED"):
                    # the server decoded and served a SET: what it stored is what
                    # pickle.loads reads in the same bytes
                    try:
                        verdict = host.check_stash(data, link.stashed())
                    except HostDied as exc:
                        verdict = ("host died", str(exc))
                    if verdict[0] != "equal":
                        record(faults, "request", data, verdict)
                    link.reset()
            if i % HEALTH_EVERY == 0 and link.alive():
                answer = link.ask(health)
                if answer is None or pickle.loads(answer) != link.server.port:
                    record(faults, "request", data, "a plain GET afterwards is answered %r" % (answer,))
                    break
        assert not faults, "%d faults:\n" % len(faults) + "\n".join(faults[:10]) + \
            "\n--- server output:\n" + link.server.output()[-2000:]
        assert link.alive()
        assert_serves_plain_clients(link.server)
    finally:
        link.close()
