"""Child process of DecoderHost (decoder_support.py): decodes reply bytes the
way an experiment object decodes its server's reply, then compares the value
with what pickle.loads makes of the same bytes.

Reads jobs from stdin (a mode byte, an 8-byte little-endian length, then
the bytes); for each writes one stage byte ("D" once the experiment object
has decoded the message and pickle.loads is about to run, "R" when it
refused it), then the pickled verdict (8-byte length first): ("refused",
text), ("equal", kind), ("differs", text) or ("reference-failed", text).

Mode "C": the bytes are a reply. Mode "S": the bytes are the pickle of
(request bytes a server accepted, the server's reply to a GET of STASH after
it): the stash is compared with what pickle.loads makes of the request.
"""
import os
import pickle
import struct
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from decoder_support import STASH, differs  # noqa: E402
from Vesk.Base.exproot import Root  # noqa: E402
from Vesk.Utils import common  # noqa: E402

ERROR_HEAD = "Error setting values : "
SHOWN_ERROR = 2000  # characters of an error reply's text the experiment object shows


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


CLOSERS = "'\")]}, "


def shown_error(e, got):
    """Whether `got` is how the experiment object shows an error reply whose
    field is `e`: its whole text when short; else the first SHOWN_ERROR
    characters of a text, or of another value a cut repr whose cut item
    (a text, or an int or numpy value named by its kind) is closed with its
    quotes and brackets before "... [cut]"."""
    whole = "%s" % (e,)
    tail = " check server for error "
    if len(whole) <= SHOWN_ERROR:
        return got == ERROR_HEAD + whole + tail
    if not (got.startswith(ERROR_HEAD) and got.endswith(tail)):
        return False
    body = got[len(ERROR_HEAD):-len(tail)]
    if isinstance(e, str):
        return body.startswith(whole[:SHOWN_ERROR] + "... [")
    if not body.endswith("... [cut]"):
        return False
    body = body[:-len("... [cut]")]
    common = 0
    while common < min(len(body), len(whole)) and body[common] == whole[common]:
        common += 1
    rest = body[common:]
    if rest.startswith("<") and ">" in rest:  # a value named by its kind
        rest = rest[rest.index(">") + 1:]
    return common >= SHOWN_ERROR // 2 and all(c in CLOSERS for c in rest)


def canned_decoder():
    """decode(data): what an experiment object makes of reply bytes `data`
    to a GET (the object's own decoder, on a CannedSocket)."""
    root = Root("127.0.0.1:9", TIMEOUT=1000)
    root.__socket__.close(linger=0)
    sock = CannedSocket()
    root.__socket__ = sock
    request = common.OP(common.OP.GET, ["x"])

    def decode(data):
        sock.reply = data
        return root.sdrc(request)
    decode.root, decode.socket = root, sock
    return decode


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
        same = shown_error(getattr(expected, "e", None), str(got))
        return ("equal", "ERROR") if same else ("differs", "ERROR text %.80r" % str(got))
    why = differs(expected, got)
    return ("differs", why) if why else ("equal", type(got).__name__)


def stash_verdict(job, out):
    request, stash_reply = pickle.loads(job)
    out.write(b"D")
    out.flush()
    got = pickle.loads(stash_reply)  # the server's own pickle of what it stored
    try:
        expected = pickle.loads(request)
    except Exception as exc:  # noqa: BLE001
        return ("reference-failed", "%s: %.300s" % (type(exc).__name__, exc))
    if type(expected) is not common.OP or expected.__dict__.get("op") != common.OP.SET or \
            type(expected.__dict__.get("d")) is not dict:
        return ("differs", "the server served a SET, pickle.loads gives %.100r" % (expected,))
    # what the server sends back is its own pickle of the stored value, which
    # numpy may lay out anew (protocols before 5 give arrays native byte order)
    why = differs(pickle.loads(pickle.dumps(expected.d.get(STASH))), got)
    return ("differs", why) if why else ("equal", type(got).__name__)


def main():
    sys.setrecursionlimit(20000)
    decode = canned_decoder()
    root, sock = decode.root, decode.socket
    stdin, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        mode = read_exact(stdin, 1)
        size = struct.unpack("<Q", read_exact(stdin, 8))[0]
        job = read_exact(stdin, size)
        try:
            result = verdict(root, sock, job, out) if mode == b"C" else stash_verdict(job, out)
        except Exception:  # noqa: BLE001 - the comparison itself failed: a finding to report, not a crash
            result = ("differs", "comparing failed: " + traceback.format_exc()[-600:])
        result = pickle.dumps(result)
        out.write(struct.pack("<Q", len(result)) + result)
        out.flush()


if __name__ == "__main__":
    main()
