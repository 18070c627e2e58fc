"""Child process of DecoderHost (decoder_support.py): decodes reply bytes the
way an experiment object decodes its server's reply, then compares the value
with what pickle.loads makes of the same bytes.

Reads messages from stdin (8-byte little-endian length, then the bytes); for
each writes one stage byte ("D" once the experiment object has decoded the
message and pickle.loads is about to run, "R" when it refused it), then the
pickled verdict (8-byte length first): ("refused", text), ("equal", kind),
("differs", text) or ("reference-failed", text).
"""
import os
import pickle
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from decoder_support import differs  # noqa: E402
from Vesk.Base.exproot import Root  # noqa: E402
from Vesk.Utils import common  # noqa: E402

ERROR_HEAD = "Error setting values : "


class CannedSocket:
    """Stands in for the experiment object's request socket: every receive
    gives the reply bytes the test put in `reply`."""

    reply = b""

    def send(self, data):
        pass

    def recv(self):
        return self.reply

    def close(self, linger=None):
        pass


def read_exact(stream, n):
    out = stream.read(n)
    if len(out) != n:
        sys.exit(0)
    return out


def verdict(root, sock, data, out):
    sock.reply = data
    try:
        got = root.sdrc(common.OP(common.OP.GET, ["x"]))
    except AssertionError as exc:
        if not str(exc).startswith(ERROR_HEAD):
            raise
        got = exc  # the reply decoded as an ERROR: the object raised with its field e
    except Exception as exc:  # noqa: BLE001 - every refusal is an exception
        out.write(b"R")
        return ("refused", "%s: %.300s" % (type(exc).__name__, exc))
    out.write(b"D")
    out.flush()
    try:
        expected = pickle.loads(data)
    except Exception as exc:  # noqa: BLE001
        return ("reference-failed", "%s: %.300s" % (type(exc).__name__, exc))
    if isinstance(got, AssertionError):
        if type(expected) is not common.ERROR:
            return ("differs", "decoded as an ERROR, pickle.loads gives %.80r" % (expected,))
        text = "%s%s check server for error " % (ERROR_HEAD, expected.e)
        return ("equal", "ERROR") if str(got) == text else ("differs", "ERROR text %.80r" % str(got))
    why = differs(expected, got)
    return ("differs", why) if why else ("equal", type(got).__name__)


def main():
    sys.setrecursionlimit(20000)
    root = Root("127.0.0.1:9", TIMEOUT=1000)
    root.__socket__.close(linger=0)
    sock = CannedSocket()
    root.__socket__ = sock
    stdin, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        size = struct.unpack("<Q", read_exact(stdin, 8))[0]
        result = pickle.dumps(verdict(root, sock, read_exact(stdin, size), out))
        out.write(struct.pack("<Q", len(result)) + result)
        out.flush()


if __name__ == "__main__":
    main()
