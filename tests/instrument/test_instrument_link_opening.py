"""What an instrument sends as soon as a connection opens (a greeting, a
prompt) comes a moment after the connection opened: it is taken before the
first question on every new connection, on the raw socket link (SOCKINSTR)
and on the VISA link (TCPINSTR on a TCPIP SOCKET resource through
pyvisa-py), whether the driver connected or the link was renewed after a
failed exchange, and it never answers a question. A SOCKET resource sends
every command at once (TCP no-delay), after a renewal too."""
import functools
import socket
import sys
import warnings
from pathlib import Path

import pytest
from pyvisa.errors import VisaIOError

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "servers" / "drivers"))

from vesk_srvtest_drivers import LineSockMeter, LineVisaMeter, OneReceiveSockMeter  # noqa: E402

# every driver here waits 500 ms for an answer; "slow6" takes 600 ms
LINKS = {"socket": LineSockMeter, "socket-one-receive": OneReceiveSockMeter, "visa": LineVisaMeter}
GREETING = b"MULTIMETER 7, READY\n"


def answer(link, name, n):
    text = "%s:%d" % (name, n)
    return text if link == "visa" else text.encode() + b"\n"


def timed_out(link):
    return VisaIOError if link == "visa" else TimeoutError


@pytest.fixture
def instruments(instruments):
    # instruments that answer questions only, "slow6" after 600 ms
    return functools.partial(instruments, acknowledge=False, delays={"slow6": 0.6})


def runtime_warnings(caught):
    return [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("delay", [0, 0.02])
@pytest.mark.parametrize("link", sorted(LINKS))
def test_greeting_at_connect_and_after_every_renewal_never_answers(instruments, link, delay):
    # the greeting leaves the instrument `delay` seconds after the connection
    # opened; every question is asked at once
    inst = instruments(greeting=GREETING, greeting_delay=delay)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        drv = inst.driver(LINKS[link])
        where = drv.d.resource_name if link == "visa" else "127.0.0.1:%d" % inst.port
        try:
            assert drv["fast"] == answer(link, "fast", 1)
            for k in range(2, 5):
                with pytest.raises(timed_out(link)):
                    drv["slow6"]  # the link is renewed before the next question
                assert drv["fast"] == answer(link, "fast", k)
                assert drv["other"] == answer(link, "other", k - 1)
        finally:
            drv.d.close()
    assert runtime_warnings(caught) == [
        "%s driver at %s: dropped %d bytes that no question asked for (sent after an answer was complete, or "
        "unasked); said once per driver" % (type(drv).__name__, where, len(GREETING))]
    assert inst.connections == 4
    assert inst.asked == ["fast?"] + ["slow6?", "fast?", "other?"] * 3


@pytest.mark.parametrize("link", ["socket", "visa"])
def test_greeting_in_pieces_is_taken_whole(instruments, link):
    # a banner of three lines, 50 ms apart: the line is never quiet for long
    # before the last one has come
    inst = instruments(greeting=[GREETING] * 3, greeting_delay=0.05)
    drv = inst.driver(LINKS[link])
    try:
        with pytest.warns(RuntimeWarning, match="dropped %d bytes" % (3 * len(GREETING))):
            assert drv["fast"] == answer(link, "fast", 1)
        assert drv["other"] == answer(link, "other", 1)
    finally:
        drv.d.close()


def nodelay(drv):
    session = drv.d.visalib.sessions[drv.d.session]
    return session.interface.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)


def test_visa_socket_resource_sends_without_delay_after_opening_and_renewal(instruments):
    inst = instruments()
    drv = inst.driver(LineVisaMeter)
    try:
        assert nodelay(drv)
        with pytest.raises(VisaIOError):
            drv["slow6"]
        assert drv["fast"] == "fast:1"  # on a session opened anew
        assert inst.connections == 2
        assert nodelay(drv)
    finally:
        drv.d.close()
