"""What the decoder tests share: random values of every kind the request
protocol carries, a careful comparison of two decoded values, and the two
places the package decodes untrusted bytes, each in a process of its own so
that a crash or a hang is a finding and not a dead test run:

- `ServerLink`: an instrument server (fault_server.py) fed raw request bytes
  on a REQ socket; a request's decoded value is read back with a GET of the
  key it set.
- `DecoderHost`: a child process (decoder_host.py) in which an experiment
  object decodes raw reply bytes exactly as it decodes a server's reply, and
  compares what it decoded with `pickle.loads` of the same bytes.
"""
import math
import os
import pickle
import select
import struct
import subprocess
import sys
import tempfile

import numpy as np

from fault_env import Prober, ServerProcess, free_port, limit_memory, package_env

HERE = os.path.dirname(os.path.abspath(__file__))
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
STASH = "stash"  # the server-root field the requests of these tests set


# ---------------------------------------------------------------- random values

TEXTS = ["", "a", "dev-x", "é", "中文", "😀", "tab\tnew\nline", "back\\slash", "\x00\x7f\x80\xff",
         "\ud800 lone", "a" * 300]
BYTES = [b"", b"a", b"\x00", bytes(range(256)), b"\x80\xbf\xc0\xff", b"\\u0041\n", b"x" * 300]
FLOATS = [0.0, -0.0, 1.5, -2.25, 0.1, 1e308, 5e-324, 2.2250738585072014e-308, math.inf, -math.inf, math.nan,
          -math.nan, struct.unpack("<d", struct.pack("<Q", 0x7ff8dead0000beef))[0]]
INTS = [0, 1, -1, 255, 256, -256, 2 ** 31 - 1, -2 ** 31, 2 ** 31, 2 ** 63, -2 ** 63 - 1, 2 ** 64, 10 ** 40,
        -(7 ** 120)]
ARRAY_KINDS = ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "c8", "c16", "S1", "S5",
               "U1", "U4"]
SCALAR_TYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
                np.float16, np.float32, np.float64, np.complex64, np.complex128]


def random_float(rng):
    if rng.random() < 0.5:
        return rng.choice(FLOATS)
    if rng.random() < 0.2:  # any bit pattern, nan payloads included
        return struct.unpack("<d", rng.randbytes(8))[0]
    return rng.uniform(-1e6, 1e6)


def random_int(rng):
    if rng.random() < 0.5:
        return rng.choice(INTS)
    bits = rng.choice([7, 15, 31, 32, 63, 64, 65, 200, 1000])
    return rng.getrandbits(bits) * rng.choice([1, -1])


def random_text(rng):
    if rng.random() < 0.6:
        return rng.choice(TEXTS)
    return "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(128, 0x800), rng.randrange(0x800, 0xd800),
                                   rng.randrange(0x10000, 0x10ffff)])) for _ in range(rng.randrange(12)))


def random_bytes(rng):
    return rng.choice(BYTES) if rng.random() < 0.6 else rng.randbytes(rng.randrange(20))


def random_array(rng):
    code = rng.choice(ARRAY_KINDS)
    order = rng.choice("<>") if np.dtype(code).itemsize > 1 and code[0] not in "S?" else "|"
    dt = np.dtype(order + code if order != "|" else code)
    shape = rng.choice([(), (0,), (1,), (5,), (2, 3), (3, 0), (2, 3, 2), (4, 1, 3)])
    n = int(np.prod(shape))
    if dt.kind == "S":
        flat = [rng.choice([b"", b"a", b"\xff\x80", b"abcde"])[:dt.itemsize] for _ in range(n)]
    elif dt.kind == "U":
        flat = [rng.choice(["", "é", "ab", "中文😀"])[:dt.itemsize // 4] for _ in range(n)]
    elif dt.kind == "b":
        flat = [rng.random() < 0.5 for _ in range(n)]
    else:
        flat = np.frombuffer(rng.randbytes(n * dt.itemsize), dtype=dt)
    arr = np.array(flat, dtype=dt).reshape(shape)
    if len(shape) > 1 and rng.random() < 0.5:
        arr = np.asfortranarray(arr)
    return arr


def random_scalar(rng):
    kind = rng.randrange(3)
    if kind == 0:
        return np.str_(rng.choice(["", "a", "é中", "😀x"]))
    if kind == 1:
        return np.bytes_(rng.choice([b"", b"a", b"\xff\x80x"]))
    cls = rng.choice(SCALAR_TYPES)
    return np.frombuffer(rng.randbytes(np.dtype(cls).itemsize), dtype=cls)[0]


def random_key(rng):
    """A value that can be a dict key or a set element."""
    pick = rng.randrange(6)
    if pick == 0:
        return random_int(rng)
    if pick == 1:
        return random_bytes(rng)
    if pick == 2:
        return tuple(random_key(rng) for _ in range(rng.randrange(3)))
    if pick == 3:
        return rng.choice([None, True, False, 1.5, -0.0, 2j])
    return random_text(rng)


def random_value(rng, depth=3):
    """A random value of the request protocol's vocabulary, nested at most
    `depth` levels; containers sometimes share a sub-object."""
    leaves = [lambda: None, lambda: rng.random() < 0.5, lambda: random_int(rng), lambda: random_float(rng),
              lambda: complex(random_float(rng), random_float(rng)), lambda: random_text(rng),
              lambda: random_bytes(rng), lambda: random_array(rng), lambda: random_scalar(rng)]
    if depth <= 0 or rng.random() < 0.35:
        return rng.choice(leaves)()
    pick = rng.randrange(7)
    items = [random_value(rng, depth - 1) for _ in range(rng.randrange(5))]
    if items and rng.random() < 0.3:  # a shared sub-object: the pickler writes it once and memo GETs it
        items.append(items[0])
    if pick == 0:
        return tuple(items)
    if pick == 1:
        return {random_key(rng): v for v in items}
    if pick == 2:
        return {random_key(rng) for _ in items}
    if pick == 3:
        from Vesk.Utils import common

        if rng.random() < 0.5:
            return common.OP(common.OP.GET, [random_text(rng) for _ in items])
        return common.OP(common.OP.SET, {random_text(rng): v for v in items})
    if pick == 4:
        from Vesk.Utils import common

        return common.ERROR(rng.choice([random_text(rng), items]))
    return items


def random_reply(rng):
    """A reply as a server writes it: a GET's value or list of values, a
    SET's status text, or an ERROR."""
    from Vesk.Utils import common

    pick = rng.randrange(8)
    if pick == 0:
        return rng.choice(["SUCCESS", "SOME OPERATION FAILED"])
    if pick == 1:
        return common.ERROR(random_text(rng))
    if pick == 2:
        return [random_value(rng, 2) for _ in range(rng.randrange(1, 5))]
    return random_value(rng)


# ---------------------------------------------------------------- comparison

SHARED_KINDS = (list, dict, set, bytearray, np.ndarray)  # mutable: sharing is part of the value


def float_bits(x):
    return struct.pack("<d", x)


def differs(a, b, path="value", seen=None):
    """None when `b` is `a` as pickle.loads builds it (same types, float bit
    patterns, array dtypes, shapes, memory order and bytes, the same objects
    shared), else a text saying where they part."""
    if seen is None:
        seen = ({}, {}, set())
    if type(a) is not type(b):
        return "%s: %s against %s" % (path, type(a).__name__, type(b).__name__)
    if (id(a), id(b)) in seen[2]:
        return None
    forward, backward, pairs = seen
    if isinstance(a, SHARED_KINDS) or hasattr(a, "__dict__") and not isinstance(a, type):
        if forward.setdefault(id(a), id(b)) != id(b) or backward.setdefault(id(b), id(a)) != id(a):
            return "%s: shared differently" % path
    pairs.add((id(a), id(b)))
    if isinstance(a, np.ndarray):
        if a.dtype.str != b.dtype.str or a.dtype != b.dtype or a.shape != b.shape:
            return "%s: array %s%r against %s%r" % (path, a.dtype.str, a.shape, b.dtype.str, b.shape)
        if a.ndim > 1 and a.size > 1 and (a.flags.c_contiguous, a.flags.f_contiguous) != \
                (b.flags.c_contiguous, b.flags.f_contiguous):
            return "%s: array memory order differs" % path
        return None if a.tobytes() == b.tobytes() else "%s: array bytes differ" % path
    if isinstance(a, np.generic):
        if a.dtype.str != b.dtype.str or a.tobytes() != b.tobytes():
            return "%s: numpy scalar %r against %r" % (path, a, b)
        return None
    if isinstance(a, float):
        return None if float_bits(a) == float_bits(b) else "%s: %r against %r" % (path, a, b)
    if isinstance(a, complex):
        same = float_bits(a.real) == float_bits(b.real) and float_bits(a.imag) == float_bits(b.imag)
        return None if same else "%s: %r against %r" % (path, a, b)
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return "%s: %d items against %d" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            why = differs(x, y, "%s[%d]" % (path, i), seen)
            if why:
                return why
        return None
    if isinstance(a, dict):
        if len(a) != len(b):
            return "%s: %d entries against %d" % (path, len(a), len(b))
        for i, ((ka, va), (kb, vb)) in enumerate(zip(a.items(), b.items())):
            why = differs(ka, kb, "%s key %d" % (path, i), seen) or differs(va, vb, "%s[%.40r]" % (path, ka), seen)
            if why:
                return why
        return None
    if isinstance(a, (set, frozenset)):
        # by their members' texts: a set may hold NaNs, which equal nothing
        return None if sorted(map(repr, a)) == sorted(map(repr, b)) else "%s: sets differ" % path
    if hasattr(a, "__dict__"):  # OP and ERROR: their fields
        return differs(vars(a), vars(b), path + ".__dict__", seen)
    return None if a == b else "%s: %.80r against %.80r" % (path, a, b)


# ---------------------------------------------------------------- the server side

class ServerLink:
    """A fault server in its own process, fed raw bytes on one REQ socket:
    `ask(data)` gives the reply bytes, or None when none came in time."""

    def __init__(self, reply_ms=10000):
        self.reply_ms = reply_ms
        self.server = ServerProcess(free_port())
        self.server.wait_ready()
        self.prober = Prober(self.server.addr, reply_ms)
        self.ask = self.prober.ask

    def stashed(self):
        """The value the last SET put under STASH, as the server pickles it back."""
        from Vesk.Utils import common

        reply = self.ask(pickle.dumps(common.OP(common.OP.GET, [STASH])))
        assert reply is not None, "no reply to the GET of %r" % STASH
        return reply

    def reset(self):
        from Vesk.Utils import common

        assert pickle.loads(self.ask(pickle.dumps(common.OP(common.OP.SET, {STASH: None})))) == "SUCCESS"

    def alive(self):
        return self.server.alive()

    def close(self):
        self.prober.close()
        self.server.kill()
        self.server.log.close()


def assert_serves_plain_clients(server):
    """A plain client's GET and SET work, and the protocol classes are intact.
    The writes of x counted here are the ones made after the count was read:
    requests sent before (a fuzz's mutated SETs among them) may have written
    x too."""
    from Vesk.Base.exproot import Root
    from Vesk.Utils import common

    writes = server.call(common.OP.GET, ["dev-count"])
    assert server.call(common.OP.SET, {"dev-x": 2.0}) == "SUCCESS"
    assert server.call(common.OP.GET, ["dev-v", "port"]) == [5.0, server.port]
    root = Root(server.addr, TIMEOUT=10000)
    assert root.wbash({"dev-x": 3.0}) == "SUCCESS"
    assert root.qbash(["dev-v", "dev-count"]) == [7.0, writes + 2]
    assert root.wmethod(STASH, [1, "a"]) == "SUCCESS"
    assert root.qmethod(STASH) == [1, "a"]


# ---------------------------------------------------------------- the client side

class HostDied(Exception):
    pass


class DecoderHost:
    """decoder_host.py in a child process with a memory cap. `check(data)`
    (and `check_stash`) answers ("refused", text), ("equal", kind), ("differs", text) or
    ("reference-failed", text) (the experiment object decoded bytes that
    pickle.loads itself refuses); a crash or a hang of the child raises
    HostDied (naming which of the two decoders was at work) and the next call
    starts a new child."""

    def __init__(self, limit_s=20.0):
        self.limit_s = limit_s
        self.proc = None
        self.log = tempfile.TemporaryFile()  # what the children print on stderr

    def start(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "decoder_host.py")], env=package_env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     preexec_fn=limit_memory)

    def _read(self, n):
        out = b""
        while len(out) < n:
            ready, _, _ = select.select([self.proc.stdout], [], [], self.limit_s)
            if not ready:
                raise TimeoutError
            chunk = os.read(self.proc.stdout.fileno(), n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def _stage_failure(self, stage, why):
        self.stop()
        self.log.seek(0)
        said = self.log.read()[-1500:].decode(errors="replace")
        self.log.seek(0)
        self.log.truncate()
        return HostDied("%s %s\n%s" % ("the experiment object's decoder" if stage == b"" else "pickle.loads", why,
                                       said))

    def check(self, data):
        return self._job(b"C", data)

    def check_stash(self, request, stash_reply):
        """Compares the value a server stored from `request` (`stash_reply`:
        its reply to a GET of STASH) with pickle.loads of the request."""
        return self._job(b"S", pickle.dumps((request, stash_reply)))

    def _job(self, mode, data):
        if self.proc is None:
            self.start()
        stage = b""
        try:
            self.proc.stdin.write(mode + struct.pack("<Q", len(data)) + data)
            self.proc.stdin.flush()
            stage = self._read(1)  # "D": decoded, the reference runs next; "R": refused
            size = struct.unpack("<Q", self._read(8))[0]
            return pickle.loads(self._read(size))
        except TimeoutError:
            raise self._stage_failure(stage, "did not finish within %.0f s" % self.limit_s) from None
        except (EOFError, BrokenPipeError):
            code = self.proc.wait()
            raise self._stage_failure(stage, "ended the process (code %s)" % code) from None

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.proc = None
