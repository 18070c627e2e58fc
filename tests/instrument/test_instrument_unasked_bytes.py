"""An answer is what the instrument sent after its question. Bytes already
waiting on the link when a question is sent (the answer sent twice, a stray
status line, in the answer's own packet or in one of their own) are dropped
and said once per driver, on the raw socket link (SOCKINSTR) and on the VISA
link (TCPINSTR on a TCPIP SOCKET resource through pyvisa-py). An answer
longer than the driver's MAX_ANSWER fails its key at once, and the link is
renewed as after a time-out."""
import fcntl
import functools
import os
import random
import select
import struct
import subprocess
import sys
import termios
import threading
import time
import tty
import warnings
from pathlib import Path

import numpy as np
import pytest
from pyvisa import constants as visa_constants
from pyvisa.errors import VisaIOError

DRIVERS = Path(__file__).resolve().parents[1] / "servers" / "drivers"
sys.path.insert(0, str(DRIVERS))

from vesk_srvtest_drivers import LineSockMeter, LineVisaMeter, OneReceiveSockMeter  # noqa: E402
from Vesk.Instruments.Instrument import SOCKINSTR, TCPINSTR  # noqa: E402

LINKS = {"socket": LineSockMeter, "socket-one-receive": OneReceiveSockMeter, "visa": LineVisaMeter}


def make_driver(link, inst):
    # nothing here waits for a time-out: a generous one keeps a loaded
    # machine from failing an exchange
    drv = inst.driver(LINKS[link])
    drv.TIMEOUT = 5000
    if link == "visa":
        drv.d.timeout = 5000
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
def instruments(instruments):
    # instruments that answer questions only, as a VISA instrument does
    return functools.partial(instruments, acknowledge=False)


UNASKED = {
    "line in its own packet": dict(follow=[b"ERR:-113,Undefined header\n"]),
    "answer repeated": dict(follow=lambda reply: [reply]),
    "two lines in their own packets": dict(follow=[b"STATUS:1\n", b"STATUS:2\n"]),
    "line in the answer's packet": dict(extra=b"STATUS:ready\n"),
    "Latin-1 line in its own packet": dict(follow=[b"TEMP 25\xb0C\n"]),
    "binary block in the answer's packet": dict(extra=b"#14\x00\xff\xfe\x80\n"),
}


def unasked_packets(inst, reply):
    follow = inst.follow(reply) if callable(inst.follow) else inst.follow
    return ([inst.extra] if inst.extra else []) + list(follow)


def unasked_bytes(inst, reply):
    return sum(map(len, unasked_packets(inst, reply)))


def first_drop(link, inst, reply):
    """What the driver may say it dropped first: every unasked byte, or, on
    the raw socket link, where bytes that came in the answer's own receive
    close the connection, the packets that had come by then."""
    packets = unasked_packets(inst, reply)
    if link == "visa":
        return {sum(map(len, packets))}
    return {sum(map(len, packets[:i])) for i in range(1, len(packets) + 1)}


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
        where = drv.d.resource_name if link == "visa" else "127.0.0.1:%d" % inst.port
        assert said(caught) in [["%s driver at %s: dropped %d bytes that no question asked for (sent after an "
                                 "answer was complete, or unasked); said once per driver"
                                 % (type(drv).__name__, where, n)] for n in first_drop(link, inst, b"fast:1\n")]
        assert inst.asked == [name + "?" for name in asked]
    finally:
        drv.d.close()


def test_visa_write_drops_the_bytes_waiting_before_it(instruments):
    inst = instruments(follow=[b"ERR:-113\n"])
    drv = make_driver("visa", inst)
    try:
        assert drv["fast"] == "fast:1"
        settle(drv, inst, 1, 9)
        with pytest.warns(RuntimeWarning, match="dropped 9 bytes"):
            drv["mode"] = 2
        assert unread(drv) == 0
        assert drv["other"] == "other:1"
    finally:
        drv.d.close()


@pytest.mark.parametrize("link", ["socket", "visa"])
def test_echoing_instrument_never_hands_a_question_an_earlier_ones_bytes(instruments, link):
    # the echo cannot be told from the answer: each question gets its own
    # echo, the answer behind it is dropped before the next question
    inst = instruments(echo=True)
    drv = make_driver(link, inst)
    try:
        with pytest.warns(RuntimeWarning, match="dropped"):
            for k, name in enumerate(["fast", "other", "fast", "wave"], 1):
                assert drv[name] == (name + "?" if link == "visa" else name.encode() + b"?\n")
                settle(drv, inst, k, len(answer("socket", name, 1)))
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


class SerialStandIn:
    """An instrument on a serial line: the far end of a pseudo-terminal,
    answering each line "NAME?" with "NAME:<n>" as the TCP stand-in does."""

    def __init__(self):
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        self.port = os.ttyname(slave)
        os.close(slave)
        self.counts = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = b""
        while not self._stop.is_set():
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:  # the port was closed
                continue
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                name = line.strip()[:-1]
                self.counts[name] = self.counts.get(name, 0) + 1
                os.write(self.master, name + b":%d\n" % self.counts[name])

    def send(self, data):
        os.write(self.master, data)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        os.close(self.master)


def test_serial_port_input_waiting_before_a_question_is_discarded():
    inst = SerialStandIn()
    drv = LineVisaMeter()
    drv["set_instrument"] = "ASRL%s::INSTR" % inst.port
    drv.d.timeout = 5000
    try:
        assert drv["fast"] == "fast:1"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for k, stray in enumerate([b"fast:1\n", b"ERR:-113\n"], 2):
                inst.send(stray)  # the answer again, an error line: nobody asked
                deadline = time.monotonic() + 30
                while drv.d.bytes_in_buffer < len(stray):
                    assert time.monotonic() < deadline, "the line never reached the port"
                    time.sleep(0.001)
                assert drv["other"] == "other:%d" % (k - 1)
                assert drv["fast"] == "fast:%d" % k
        assert said(caught) == ["LineVisaMeter driver at %s: dropped 7 bytes that no question asked for (sent after "
                                "an answer was complete, or unasked); said once per driver" % drv.d.resource_name]
    finally:
        drv.d.close()
        inst.close()


class OtherBackEnd:
    """A SOCKET resource of a VISA back end other than pyvisa-py: its library
    reads what the instrument sent, and with an immediate time-out raises the
    library's time-out error when nothing is there."""
    resource_class = "SOCKET"
    resource_name = "TCPIP0::10.0.0.7::5025::SOCKET"
    session = 7

    def __init__(self, waiting):
        self.timeout = 2000
        self.waiting = list(waiting)  # what the instrument sent, in packets
        self.calls = []
        self.visalib = self

    def read(self, session, count):
        assert session == 7 and self.timeout == 0  # never waits
        if not self.waiting:
            raise VisaIOError(visa_constants.StatusCode.error_timeout)
        data = self.waiting.pop(0)[:count]
        self.calls.append("dropped %d" % len(data))
        return data, visa_constants.StatusCode.success

    def query(self, text):
        self.calls.append("query %s with time-out %s" % (text, self.timeout))
        return "answer to " + text

    def close(self):
        pass


def test_other_back_ends_read_waiting_bytes_with_an_immediate_time_out():
    drv = LineVisaMeter()
    drv.d = OtherBackEnd([b"fast:1\n", b"ERR\n"])
    with pytest.warns(RuntimeWarning, match="LineVisaMeter driver at TCPIP0::10.0.0.7::5025::SOCKET: dropped 11 bytes"):
        assert drv["fast"] == "answer to fast?"
    assert drv["other"] == "answer to other?"
    assert drv.d.calls == ["dropped 7", "dropped 4", "query fast? with time-out 2000",
                           "query other? with time-out 2000"]


# ---------------------------------------------------------------- MAX_ANSWER

def test_max_answer_is_a_class_attribute_of_both_links():
    assert SOCKINSTR.MAX_ANSWER == TCPINSTR.MAX_ANSWER == 64 * 1024 * 1024


@pytest.mark.parametrize("link", sorted(LINKS))
@pytest.mark.parametrize("limit, passes", [(7, True), (np.int64(7), True), (2 ** 70, True), (6, False)])
def test_answer_longer_than_max_answer_fails_and_renews_the_link(instruments, link, limit, passes):
    # "fast:1\n" is 7 bytes
    inst = instruments()
    drv = make_driver(link, inst)
    drv.MAX_ANSWER = limit
    where = drv.d.resource_name if link == "visa" else "127.0.0.1:%d" % inst.port
    try:
        if passes:
            assert drv["fast"] == answer(link, "fast", 1)
            assert inst.connections == 1
            return
        with pytest.raises(ValueError) as err:
            drv["fast"]
        done = ("the session was closed, and the next exchange opens a new one" if link == "visa"
                else "the connection was closed, and the next exchange opens a new one")
        assert str(err.value) == "%s driver at %s: the answer is longer than its MAX_ANSWER of 6 bytes; %s" % (
            type(drv).__name__, where, done)
        del drv.MAX_ANSWER
        assert drv["other"] == answer(link, "other", 1)
        assert inst.connections == 2
    finally:
        drv.d.close()


@pytest.mark.parametrize("link", sorted(LINKS))
@pytest.mark.parametrize("limit", [0, -1, True, 7.0, "7", None, [7]])
def test_bad_max_answer_sends_nothing(instruments, link, limit):
    inst = instruments()
    drv = make_driver(link, inst)
    drv.MAX_ANSWER = limit
    try:
        with pytest.raises(ValueError, match=r"%s driver at .*: MAX_ANSWER .* is not a whole number of bytes of 1 "
                                             "or more" % type(drv).__name__):
            drv["fast"]
        assert inst.asked == []
        del drv.MAX_ANSWER
        assert drv["fast"] == answer(link, "fast", 1)
    finally:
        drv.d.close()


# A driver reads from an instrument that streams without end and without the
# driver's terminator; the child process prints its peak memory above what it
# held before (VmHWM: ru_maxrss would carry the peak of the process that
# started it), what the exchange raised, and the answer that follows. Its
# address space is bounded, so that a link that kept the stream fails with
# MemoryError rather than taking the machine's memory.
STREAM_CHILD = """
import resource
import sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
from late_instrument import LateInstrument
import test_instrument_unasked_bytes as t

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

inst = LateInstrument(acknowledge=False, stream={"wave"})
drv = t.make_driver(sys.argv[3], inst)
drv.MAX_ANSWER = 4 << 20  # met long before the time-out
before = status("VmRSS")
# a link that held the stream would take the machine's memory: fail first
room = (status("VmSize") << 10) + (512 << 20)
resource.setrlimit(resource.RLIMIT_AS, (room, room))
try:
    drv["wave"]
except Exception as e:
    failure = "%s: %s" % (type(e).__name__, e)
grown = status("VmHWM") - before
print(grown)
print(failure)
print(drv["fast"])
"""


@pytest.mark.parametrize("link", ["socket", "visa"])
def test_streaming_instrument_fails_at_the_bound_with_bounded_memory(link):
    here = str(Path(__file__).resolve().parent)
    out = subprocess.run([sys.executable, "-c", STREAM_CHILD, str(DRIVERS), here, link],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    grown_kib, failure, after = out.stdout.splitlines()
    assert failure.startswith("ValueError: ")
    assert "the answer is longer than its MAX_ANSWER of 4194304 bytes" in failure
    # the bound held, not the time-out: 4 MiB and what reading it needs
    assert int(grown_kib) < 24 * 1024, grown_kib
    assert after == str(answer(link, "fast", 1))


# ---------------------------------------------------------------- soak

STRAYS = [b"ERR:-113,Undefined header\n", b"STATUS:ready\n", b"\n", b"OVLD\r\n", b"TEMP 25\xb0C\n",
          b"#14\x00\xff\xfe\x80\n"]


@pytest.mark.parametrize("link", ["socket", "visa"])
def test_soak_with_lines_at_random_moments_hands_no_answer_to_another_question(instruments, link):
    rng = random.Random(46)
    inst = instruments()
    drv = make_driver(link, inst)
    counts, wrong = {}, []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for k in range(1, 3001):
                # what the instrument adds to this answer: nothing, a line in
                # the answer's packet, lines (or the answer again) after it
                inst.extra = rng.choice(STRAYS) if rng.random() < 0.15 else None
                inst.follow = [rng.choice(STRAYS + [None]) for _ in range(rng.choice([0, 0, 0, 1, 1, 2]))]
                inst.follow = [line for line in inst.follow if line] or (
                    (lambda reply: [reply]) if rng.random() < 0.1 else [])
                inst.follow_gap = rng.choice([0, 0, 0.0002, 0.001])
                name = rng.choice(["fast", "other", "wave"])
                counts[name] = counts.get(name, 0) + 1
                got = drv[name]
                if got != answer(link, name, counts[name]):
                    wrong.append((k, name, got))
                settle(drv, inst, k, unasked_bytes(inst, b"%s:%d\n" % (name.encode(), counts[name])))
        assert wrong == []
        assert len(said(caught)) == 1
        assert inst.finished == 3000
    finally:
        drv.d.close()
