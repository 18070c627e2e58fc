"""Programs written from a grammar of pickle opcodes (fixed seeds): values
of every kind the protocol carries, built with memo games (PUT, BINPUT,
MEMOIZE at the next index or another, GET of any earlier entry, DUP),
frames around any run of opcodes (and sometimes across one), marks whose
items are thrown away, and numpy dtype games (the dtype's flags, a BUILD of
its state in any byte order, the dtype shared through the memo by scalars
and arrays made by _reconstruct and _frombuffer). No pickler writes most of
them; each is decoded by an experiment object in a child process and by
pickle.loads beside it, and what the decoder accepts must be what
pickle.loads gives (refusing is always allowed)."""
import pickletools
import random
import struct

import pytest

from decoder_support import HostDied
from pickle_asm import (DUP, EMPTY_DICT, EMPTY_TUPLE, MARK, MEMOIZE, NEWFALSE, NEWTRUE, NONE, POP, REDUCE,
                        SETITEM, STOP, TUPLE, TUPLE1, TUPLE2, TUPLE3, float64, frame, get, glob, integer, proto,
                        put, short_binbytes, uni)

SEEDS = range(4)
PROGRAMS_PER_SEED = 15000

SPECS = ["f8", "f4", "f2", "i2", "i4", "i8", "u2", "u8", "c8", "c16", "b1", "u1", "i1", "S3", "U2", "S0"]
ORDERS = ["<", ">", "|", "="]
NUMPY_CORE = "numpy.core.multiarray"


class Program:
    """One program: `value()` gives the opcodes that push one value, and
    keeps count of the memo so that later opcodes can name its entries."""

    def __init__(self, rng):
        self.rng = rng
        self.memo = []  # the kind of each memo entry: "value", "dtype" or "mutable"

    def chance(self, p):
        return self.rng.random() < p

    def remember(self, kind):
        """A memo store of the top of the stack: mostly at the next index."""
        r = self.rng.random()
        index = len(self.memo)
        if r < 0.4:
            out = MEMOIZE
        elif r < 0.95:
            out = put(index)
        else:  # an index stored twice, or past the next one
            out = put(self.rng.choice([max(0, index - 1), index + 1, index + 300]))
        self.memo.append(kind)
        return out

    def recall(self, kinds):
        """A GET of an earlier entry of one of `kinds`, or None."""
        chosen = [i for i, k in enumerate(self.memo) if k in kinds]
        return get(self.rng.choice(chosen)) if chosen else None

    def maybe_memo(self, ops, kind):
        return ops + self.remember(kind) if self.chance(0.35) else ops

    def junk_marked(self):
        """MARK, values that POP_MARK throws away."""
        return MARK + b"".join(self.scalar() for _ in range(self.rng.randrange(3))) + b"1"

    # ---- leaves
    def scalar(self, nan=True):
        r = self.rng.randrange(11)
        if r == 0:
            return NONE
        if r == 1:
            return self.rng.choice([NEWTRUE, NEWFALSE])
        if r == 2:
            return integer(self.rng.choice([0, 1, 255, 256, -1, 2 ** 31, -(2 ** 63), 10 ** 30]))
        if r == 3:
            return float64(self.rng.choice([0.0, -0.0, 1.5, 1e300, float("inf")] + [float("nan")] * nan))
        if r == 4:
            return uni(self.rng.choice(["", "a", "dev-x", "é中", "\ud800"]))
        if r == 5:
            return short_binbytes(self.rng.choice([b"", b"\x00\xff", b"abc"]))
        if r == 6:
            return glob("builtins", "complex") + float64(1.0) + float64(-2.0) + TUPLE2 + REDUCE
        if r == 7:
            return b"I%d\n" % self.rng.choice([0, 7, -3])
        if r == 8:
            return b"F%s\n" % self.rng.choice([b"1.5", b"-0.0"] + [b"nan"] * nan)
        if r == 9:
            return pickle_text(self.rng)
        return integer(self.rng.randrange(-5, 300))

    def key(self, depth):
        """A hashable value: a leaf, or a tuple of keys (no NaN: sets of it
        cannot be compared)."""
        if depth > 0 and self.chance(0.3):
            items = [self.key(depth - 1) for _ in range(self.rng.randrange(4))]
            return self.tuple_of(items)
        return self.scalar(nan=False)

    # ---- containers
    def tuple_of(self, items):
        if len(items) == 0:
            return EMPTY_TUPLE
        if len(items) <= 3 and self.chance(0.6):
            return b"".join(items) + [TUPLE1, TUPLE2, TUPLE3][len(items) - 1]
        return MARK + b"".join(items) + TUPLE

    def value(self, depth=3):
        if depth <= 0:
            return self.maybe_memo(self.scalar(), "value")
        r = self.rng.randrange(12)
        if r == 0:
            got = self.recall(("value", "mutable"))
            if got:
                return got
        if r <= 2:
            return self.maybe_memo(self.scalar(), "value")
        if r == 3:
            items = [self.value(depth - 1) for _ in range(self.rng.randrange(4))]
            return self.maybe_memo(self.tuple_of(items), "value")
        if r == 4:
            out = self.maybe_memo(b"]", "mutable")
            for _ in range(self.rng.randrange(3)):
                if self.chance(0.5):
                    out += self.value(depth - 1) + b"a"
                else:
                    out += MARK + b"".join(self.value(depth - 1) for _ in range(self.rng.randrange(3))) + b"e"
            return out
        if r == 5:
            out = self.maybe_memo(EMPTY_DICT, "mutable")
            for _ in range(self.rng.randrange(3)):
                out += self.key(2) + self.value(depth - 1) + SETITEM
            return out
        if r == 6:
            out = self.maybe_memo(b"\x8f", "mutable")  # EMPTY_SET
            if self.chance(0.7):
                out += MARK + b"".join(self.key(2) for _ in range(self.rng.randrange(4))) + b"\x90"
            return out
        if r == 7:
            return self.maybe_memo(MARK + b"".join(self.key(2) for _ in range(self.rng.randrange(4))) + b"\x91",
                                   "value")
        if r == 8:
            return self.junk_marked() + self.value(depth - 1)
        if r == 9:
            return self.value(depth - 1) + DUP + POP
        return self.numpy_value()

    # ---- numpy
    def dtype(self):
        """A dtype: mostly as numpy writes it, its flags and state at times
        another way; or one shared through the memo."""
        got = self.recall(("dtype",)) if self.chance(0.3) else None
        if got:
            return got, None
        spec = self.rng.choice(SPECS)
        flags = self.rng.choice([NEWFALSE + NEWTRUE + TUPLE3] * 6 + [TUPLE1, NEWFALSE + TUPLE2,
                                                                    NEWTRUE + NEWTRUE + TUPLE3,
                                                                    NEWFALSE + NEWFALSE + TUPLE3])
        out = glob("numpy", "dtype") + uni(spec) + flags + REDUCE
        if self.chance(0.85):
            native = "|" if spec[0] in "bS" or spec in ("u1", "i1") else "<"
            order = native if self.chance(0.6) else self.rng.choice(ORDERS)
            size, align, flag = {"S": (int(spec[1:]), 1, 0), "U": (4 * int(spec[1:]), 4, 8)}.get(spec[0],
                                                                                             (-1, -1, 0))
            out += (MARK + integer(3) + uni(order) + NONE + NONE + NONE + integer(size) + integer(align) +
                    integer(flag) + TUPLE + b"b")
        if self.chance(0.4):
            out += self.remember("dtype")
        return out, spec

    def numpy_value(self):
        dt, spec = self.dtype()
        size = itemsize(spec) if spec else self.rng.choice([1, 2, 4, 8, 16])
        r = self.rng.randrange(3)
        if r == 0:
            return glob(NUMPY_CORE, "scalar") + dt + short_binbytes(bytes(self.rng.randrange(256)
                                                                          for _ in range(size))) + TUPLE2 + REDUCE
        n = self.rng.randrange(4)
        data = bytes(self.rng.randrange(256) for _ in range(size * n))
        if r == 1:
            shape = self.rng.choice([(0,)] * 5 + [(1,), ()])
            head = (glob(NUMPY_CORE, "_reconstruct") + glob("numpy", "ndarray") + self.tuple_of(
                [integer(d) for d in shape]) + short_binbytes(self.rng.choice([b"b"] * 5 + [b"B"])) + TUPLE3 +
                REDUCE)
            return head + MARK + integer(1) + integer(n) + TUPLE1 + dt + self.rng.choice([NEWFALSE, NEWTRUE]) + \
                b"B" + struct.pack("<I", len(data)) + data + TUPLE + b"b"
        order = self.rng.choice(["C"] * 4 + ["F", "K"])
        return (glob("numpy.core.numeric", "_frombuffer") + MARK + b"B" + struct.pack("<I", len(data)) + data + dt +
                integer(n) + TUPLE1 + uni(order) + TUPLE + REDUCE)


def itemsize(spec):
    if spec[0] == "U":
        return 4 * int(spec[1:])
    if spec == "b1":
        return 1
    return int(spec[1:])


def pickle_text(rng):
    """A text as protocol 0 writes it."""
    return b"V" + rng.choice([b"abc", b"\\u00e9", b""]) + b"\n"


def framed(rng, body):
    """`body` cut into frames at opcode boundaries (now and then across an
    opcode)."""
    try:
        starts = [pos for _, _, pos in pickletools.genops(body + STOP)][:-1] + [len(body)]
    except Exception:  # noqa: BLE001 - bytes genops cannot read: no frames
        return body
    out, at = b"", 0
    while at < len(body):
        later = [s for s in starts if s > at]
        end = rng.choice(later[:8]) if later else len(body)
        if rng.random() < 0.05:
            end = min(len(body), end + 1)  # a frame that ends inside the next opcode
        chunk = body[at:end]
        out += frame(len(chunk)) + chunk if rng.random() < 0.7 else chunk
        at = end
    return out


def program(rng):
    p = Program(rng)
    body = p.value(rng.randrange(1, 5))
    if rng.random() < 0.5:
        return proto(4) + framed(rng, body) + STOP
    return proto(rng.choice([2, 3, 4, 5])) + body + STOP


@pytest.mark.parametrize("seed", SEEDS)
def test_grammar_programs_decode_as_pickle_loads_or_are_refused(host, seed):
    rng = random.Random(31000 + seed)
    faults, counts = [], {}
    for _ in range(PROGRAMS_PER_SEED):
        data = program(rng)
        try:
            verdict = host.check(data)
        except HostDied as exc:
            verdict = ("host died", str(exc))
        counts[verdict[0]] = counts.get(verdict[0], 0) + 1
        if verdict[0] == "equal":
            counts[verdict[1]] = counts.get(verdict[1], 0) + 1
        elif verdict[0] != "refused":
            faults.append("%s (%d bytes %r)" % (verdict, len(data), data[:300]))
    assert not faults, "%d faults (%r):\n" % (len(faults), counts) + "\n".join(faults[:10])
    # the grammar reaches every outcome and the numpy values
    assert counts.get("equal", 0) > PROGRAMS_PER_SEED // 10, counts
    assert counts.get("refused", 0) > 0, counts
    assert counts.get("ndarray", 0) > 0 and sum(counts.get(k, 0) for k in counts if k.startswith(("float", "int"))), \
        counts
