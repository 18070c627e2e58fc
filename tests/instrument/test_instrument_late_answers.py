"""An answer always belongs to the question that was asked: after a time-out
or any failed exchange no byte of the earlier exchange reaches a later one,
on the raw socket link (SOCKINSTR, with and without a TERMINATOR) and on the
VISA link (TCPINSTR on a TCPIP SOCKET resource through pyvisa-py); a named
terminator reads split answers whole and never mixes joined ones."""
import pytest
from pyvisa import constants as visa_constants
from pyvisa.errors import VisaIOError

from Vesk.Instruments.Instrument import SOCKINSTR, TCPINSTR

TIMEOUT_MS = 500
QUANTITIES = {"fast": "fast?", "other": "other?", "slow": "slow?"}


class LineSock(SOCKINSTR):
    """A raw socket driver of a line-based instrument."""
    TIMEOUT = TIMEOUT_MS
    TERMINATOR = "\n"
    W = {"connect": SOCKINSTR.W["connect"], "mode": "MODE {}\n"}
    Q = {k: q + "\n" for k, q in QUANTITIES.items()}


class OneReceiveSock(LineSock):
    """The same without a terminator: one receive per answer."""
    TERMINATOR = None


def _open(self, addr_):
    # a SOCKET resource has no read termination of its own
    TCPINSTR.setd(self, addr_)
    self.d.read_termination = "\n"
    self.d.timeout = TIMEOUT_MS


class LineVisa(TCPINSTR):
    W = {"set_instrument": _open, "mode": "MODE {}"}
    Q = dict(QUANTITIES)


LINKS = {
    "socket": (LineSock, lambda raw: raw.encode() + b"\n"),
    "socket-one-receive": (OneReceiveSock, lambda raw: raw.encode() + b"\n"),
    "visa": (LineVisa, lambda raw: raw),
}


def make_driver(link, inst):
    return inst.driver(LINKS[link][0])


def close_driver(drv):
    drv.d.close()


def answer(link, name, n):
    return LINKS[link][1]("%s:%d" % (name, n))


def timed_out(link):
    return VisaIOError if link == "visa" else TimeoutError




def for_link(instruments, link, **kw):
    # a VISA session writes commands without waiting: the instrument answers queries only
    return instruments(acknowledge=link != "visa", **kw)


def late_sent(inst, count=1):
    return lambda i: sum(r.startswith(b"slow:") for r in i.sent + i.dropped) >= count


@pytest.mark.parametrize("link", sorted(LINKS))
@pytest.mark.parametrize("delay", [0.6, 1.0, 1.8])
@pytest.mark.parametrize("next_asked, serial", [
    ("at once", False), ("after the late answer", False),
    ("at once", True),  # an instrument that answers nothing else while it measures
])
def test_late_answer_never_answers_a_later_question(instruments, link, delay, next_asked, serial):
    inst = for_link(instruments, link, delays={"slow": delay}, serial=serial)
    drv = make_driver(link, inst)
    try:
        with pytest.raises(timed_out(link)) as err:
            drv["slow"]
        if link == "visa":
            assert err.value.error_code == visa_constants.StatusCode.error_timeout  # the library's own error
            assert "the session was closed, and the next exchange opens a new one" in str(err.value)
        else:
            assert str(err.value).endswith("TIMEOUT of %d ms; the connection was closed, and the next "
                                           "exchange opens a new one" % TIMEOUT_MS)
        if next_asked != "at once":
            inst.wait_for(late_sent(inst))
        # a busy instrument may keep the next questions waiting past their
        # time-out too: such a question fails, and none gets another's answer
        got = {"fast": 0, "other": 0}
        for name in ["fast", "other", "fast", "other", "fast"]:
            try:
                value = drv[name]
            except timed_out(link):
                assert serial
                inst.wait_for(lambda i: i.asked.count(name + "?") == got[name] + 1)
                got[name] += 1
                continue
            got[name] += 1
            assert value == answer(link, name, got[name])
        inst.wait_for(late_sent(inst))
        # the late answer has come by now; it still answers nothing
        assert drv["other"] == answer(link, "other", got["other"] + 1)
        drv["mode"] = 1                   # a write exchange
        assert drv["fast"] == answer(link, "fast", got["fast"] + 1)
    finally:
        close_driver(drv)


@pytest.mark.parametrize("link", sorted(LINKS))
def test_failed_exchange_reopens_link_once(instruments, link):
    inst = for_link(instruments, link, delays={"slow": 0.7})
    drv = make_driver(link, inst)
    try:
        n = 1
        assert drv["fast"] == answer(link, "fast", n)
        assert inst.connections == 1
        for k in range(2):
            with pytest.raises(timed_out(link)):
                drv["slow"]
            assert inst.connections == k + 1   # nothing reopened yet
            for _ in range(2):
                n += 1
                assert drv["fast"] == answer(link, "fast", n)
            assert inst.connections == k + 2   # one new connection, for the next exchange
    finally:
        close_driver(drv)


@pytest.mark.parametrize("pieces", [2, 3, 9], ids=["2-packets", "3-packets", "byte-by-byte"])
@pytest.mark.parametrize("terminator", ["\n", b"\r\n"])
def test_split_answer_is_read_whole(instruments, pieces, terminator):
    term = terminator.encode() if isinstance(terminator, str) else terminator
    inst = instruments(pieces=pieces, gap=0.03, terminator=term)
    drv = LineSock("127.0.0.1", inst.port)
    drv.TERMINATOR = terminator
    drv["connect"] = []
    try:
        for n in (1, 2, 3):
            assert drv["fast"] == b"fast:%d" % n + term
            assert drv["other"] == b"other:%d" % n + term
        assert inst.connections == 1  # nothing was dropped
    finally:
        drv.d.close()


def test_joined_answers_are_never_mixed(instruments):
    # every answer arrives with a stray line in the same packet
    inst = instruments(extra=b"stray:0\n")
    drv = LineSock("127.0.0.1", inst.port)
    drv["connect"] = []
    try:
        with pytest.warns(RuntimeWarning, match="LineSock driver at .*: dropped 8 bytes"):
            assert drv["fast"] == b"fast:1\n"
        assert drv["other"] == b"other:1\n"   # never b"stray:0\n"
        drv["mode"] = 2
        assert drv["fast"] == b"fast:2\n"
    finally:
        drv.d.close()


def test_answer_cut_short_by_the_time_out(instruments):
    # the first half of the answer comes, its terminator only after the time-out
    inst = instruments(pieces=2, gap=0.8)
    drv = LineSock("127.0.0.1", inst.port)
    drv["connect"] = []
    try:
        with pytest.raises(TimeoutError) as err:
            drv["fast"]
        assert "the instrument sent 4 bytes but not the terminator b'\\n' of its answer within its TIMEOUT of " \
               "500 ms; the connection was closed" in str(err.value)
        inst.wait_for(lambda i: len(i.sent + i.dropped) == 1)
        inst.pieces = 1
        assert drv["other"] == b"other:1\n"
    finally:
        drv.d.close()


def test_terminator_is_none_by_default_and_set_per_driver(instruments):
    assert SOCKINSTR.TERMINATOR is None
    inst = instruments(pieces=2, gap=0.1)
    one, whole = OneReceiveSock("127.0.0.1", inst.port), OneReceiveSock("127.0.0.1", inst.port)
    whole.TERMINATOR = b"\n"
    one["connect"] = whole["connect"] = []
    try:
        assert whole["fast"] == b"fast:1\n"
        assert OneReceiveSock.TERMINATOR is None and one.TERMINATOR is None
        first = one["fast"]            # one receive: the first packet only
        assert b"fast:2\n".startswith(first) and first != b"fast:2\n"
    finally:
        one.d.close()
        whole.d.close()


@pytest.mark.parametrize("terminator", ["", b"", "\u00e9", 10, ["\n"], bytearray(b"\n")])
def test_bad_terminator_sends_nothing(instruments, terminator):
    inst = instruments()
    drv = LineSock("127.0.0.1", inst.port)
    drv["connect"] = []
    drv.TERMINATOR = terminator
    try:
        with pytest.raises(ValueError, match="LineSock driver at 127.0.0.1:%d: TERMINATOR .* is not an ASCII text "
                                             "or bytes" % inst.port):
            drv["fast"]
        assert inst.asked == []
        drv.TERMINATOR = "\n"
        assert drv["fast"] == b"fast:1\n"
    finally:
        drv.d.close()


def test_connect_written_again_after_a_failure(instruments):
    inst = instruments(delays={"slow": 0.7})
    drv = make_driver("socket", inst)
    try:
        with pytest.raises(TimeoutError):
            drv["slow"]
        drv["connect"] = []               # a new socket, connected at once
        assert drv.d.getpeername() == ("127.0.0.1", inst.port)
        assert drv["fast"] == b"fast:1\n"
        assert inst.connections == 2      # and no second renewal
    finally:
        drv.d.close()


class FakeResource:
    """A VISA resource other than a SOCKET (a serial port, a GPIB device):
    its first query fails; clear and flush are recorded."""
    resource_class = "INSTR"
    resource_name = "GPIB0::7::INSTR"

    def __init__(self, supports_clear=True):
        self.calls = []
        self.supports_clear = supports_clear

    def query(self, text):
        self.calls.append("query " + text)
        if len(self.calls) == 1:
            raise VisaIOError(visa_constants.StatusCode.error_timeout)
        return "answer to " + text

    def clear(self):
        self.calls.append("clear")
        if not self.supports_clear:
            raise VisaIOError(visa_constants.StatusCode.error_nonsupported_operation)

    def flush(self, mask):
        assert mask == (visa_constants.BufferOperation.discard_read_buffer
                        | visa_constants.BufferOperation.discard_receive_buffer)
        self.calls.append("flush")

    def close(self):
        self.calls.append("close")


@pytest.mark.parametrize("supports_clear, done", [
    (True, "the device and its buffers were cleared, and again before the next exchange"),
    (False, "its buffers were cleared, and again before the next exchange"),
])
def test_visa_device_cleared_after_failure_and_before_next(supports_clear, done):
    drv = LineVisa()
    drv.d = FakeResource(supports_clear)
    with pytest.raises(VisaIOError) as err:
        drv["fast"]
    assert str(err.value).startswith("LineVisa driver at GPIB0::7::INSTR: VI_ERROR_TMO")
    assert str(err.value).endswith("; " + done)
    assert drv.d.calls == ["query fast?", "clear", "flush"]
    assert drv["fast"] == "answer to fast?"
    assert drv["other"] == "answer to other?"
    assert drv.d.calls == ["query fast?", "clear", "flush", "clear", "flush", "query fast?", "query other?"]
