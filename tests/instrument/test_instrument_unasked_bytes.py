"""An answer is what the instrument sent after its question. Bytes already
waiting on the link when a question is sent (the answer sent twice, a stray
status line, in the answer's own packet or in one of their own) are dropped
and said once per driver, on the raw socket link (SOCKINSTR) and on the VISA
link (TCPINSTR on a TCPIP SOCKET resource through pyvisa-py). An answer
longer than the driver's MAX_ANSWER fails its key at once, and the link is
renewed as after a time-out."""
import fcntl
import random
import struct
import subprocess
import sys
import termios
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

DRIVERS = Path(__file__).resolve().parents[1] / "servers" / "drivers"
sys.path.insert(0, str(DRIVERS))

from late_instrument import LateInstrument  # noqa: E402
from Vesk.Instruments.Instrument import SOCKINSTR, TCPINSTR  # noqa: E402

TIMEOUT_MS = 1000
QUANTITIES = {"fast": "fast?", "other": "other?", "wave": "wave?"}


class LineSock(SOCKINSTR):
    TIMEOUT = TIMEOUT_MS
    TERMINATOR = "\n"
    W = {"connect": SOCKINSTR.W["connect"], "mode": "MODE {}\n"}
    Q = {k: q + "\n" for k, q in QUANTITIES.items()}


class OneReceiveSock(LineSock):
    TERMINATOR = None


def _open(self, addr_):
    TCPINSTR.setd(self, addr_)
    self.d.read_termination = "\n"
    self.d.timeout = TIMEOUT_MS


class LineVisa(TCPINSTR):
    W = {"set_instrument": _open, "mode": "MODE {}"}
    Q = dict(QUANTITIES)


LINKS = {"socket": LineSock, "socket-one-receive": OneReceiveSock, "visa": LineVisa}


def make_driver(link, inst):
    cls = LINKS[link]
    if cls is LineVisa:
        drv = LineVisa()
        drv["set_instrument"] = inst.resource()
    else:
        drv = cls("127.0.0.1", inst.port)
        drv["connect"] = []
    return drv


def answer(link, name, n):
    text = "%s:%d" % (name, n)
    return text if link == "visa" else text.encode() + b"\n"


def unread(drv):
    """The bytes the driver's link holds unread, or None once the driver has
    closed its connection: on its socket, and for a pyvisa-py SOCKET session
    also in the session's own buffer."""
    if isinstance(drv, TCPINSTR):
        session = drv.d.visalib.sessions[drv.d.session]
        sock, kept = session.interface, len(session._pending_buffer)
    else:
        sock, kept = drv.d, 0
    if sock.fileno() == -1:
        return None
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0] + kept


def settle(drv, inst, answers, unasked):
    """Waits until the instrument has sent everything it meant to for its
    first `answers` answers and the `unasked` bytes that followed the last one
    have reached the driver's link (or the connection they came on was closed
    by the driver), so that the next question is sent after them."""
    deadline = time.monotonic() + 30
    while inst.finished < answers or (unread(drv) is not None and unread(drv) < unasked):
        assert time.monotonic() < deadline, "the instrument's bytes never reached the driver"
        time.sleep(0.0005)


def said(caught):
    return [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.fixture
def instruments():
    made = []

    def make(**kw):
        inst = LateInstrument(acknowledge=False, **kw)
        made.append(inst)
        return inst

    yield make
    for inst in made:
        inst.close()


UNASKED = {
    "line in its own packet": dict(follow=[b"ERR:-113,Undefined header\n"]),
    "answer repeated": dict(follow=lambda reply: [reply]),
    "two lines in their own packets": dict(follow=[b"STATUS:1\n", b"STATUS:2\n"]),
    "line in the answer's packet": dict(extra=b"STATUS:ready\n"),
}


def unasked_bytes(inst, reply):
    follow = inst.follow(reply) if callable(inst.follow) else inst.follow
    return len(b"".join(follow)) + len(inst.extra or b"")


@pytest.mark.parametrize("link", ["socket", "visa"])
@pytest.mark.parametrize("case", sorted(UNASKED))
def test_bytes_after_an_answer_never_answer_the_next_question(instruments, link, case):
    inst = instruments(**UNASKED[case])
    drv = make_driver(link, inst)
    asked = ["fast", "other", "fast", "wave", "other"]
    counts = {}
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for k, name in enumerate(asked, 1):
                counts[name] = counts.get(name, 0) + 1
                assert drv[name] == answer(link, name, counts[name])
                settle(drv, inst, k, unasked_bytes(inst, b"%s:%d\n" % (name.encode(), counts[name])))
        first = unasked_bytes(inst, b"fast:1\n")
        assert said(caught) == ["%s driver at %s: dropped %d bytes that no question asked for (sent after an "
                                "answer was complete, or unasked); said once per driver"
                                % (type(drv).__name__, drv.d.resource_name if link == "visa"
                                   else "127.0.0.1:%d" % inst.port, first)]
        assert inst.asked == [QUANTITIES[name] for name in asked]
    finally:
        drv.d.close()


@pytest.mark.parametrize("link", ["socket", "socket-one-receive", "visa"])
def test_bytes_waiting_before_the_first_question_are_dropped(instruments, link):
    # a greeting sent on connection, before anything was asked
    inst = instruments(greeting=b"WELCOME\n")
    drv = make_driver(link, inst)
    try:
        settle(drv, inst, 0, len(inst.greeting))
        with pytest.warns(RuntimeWarning, match="dropped 8 bytes"):
            assert drv["fast"] == answer(link, "fast", 1)
        assert drv["other"] == answer(link, "other", 1)
    finally:
        drv.d.close()
