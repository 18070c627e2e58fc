"""Every exchange ends by its one deadline, on the raw socket link
(SOCKINSTR) and on the VISA link (TCPINSTR on a TCPIP SOCKET resource
through pyvisa-py): an instrument that keeps sending without the driver's
terminator holds a question no longer than its time-out, and a connection
the instrument has closed fails the next exchange at once, without spinning,
and is opened anew for the one after."""
import functools
import sys
import time
from pathlib import Path

import pytest
from pyvisa import constants as visa_constants
from pyvisa.errors import VisaIOError

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "servers" / "drivers"))

from vesk_srvtest_drivers import LineSockMeter, LineVisaMeter  # noqa: E402

LINKS = {"socket": LineSockMeter, "visa": LineVisaMeter}


def answer(link, name, n):
    text = "%s:%d" % (name, n)
    return text if link == "visa" else text.encode() + b"\n"


@pytest.fixture
def instruments(instruments):
    # instruments that answer questions only, as a VISA instrument does
    return functools.partial(instruments, acknowledge=False)


def with_time_out(drv, ms):
    if isinstance(drv, LineVisaMeter):
        drv.d.timeout = ms
    else:
        drv.TIMEOUT = ms
    return drv


@pytest.mark.parametrize("link", sorted(LINKS))
def test_trickle_without_the_terminator_ends_at_the_time_out(instruments, link):
    # a meter left streaming lines that end in "\r", ten a second for 8 s,
    # while the driver reads to "\n"
    inst = instruments(stream={"wave"}, stream_gap=0.1, stream_for=8)
    drv = inst.driver(LINKS[link])  # a time-out of 500 ms
    try:
        start = time.monotonic()
        with pytest.raises(VisaIOError if link == "visa" else TimeoutError) as err:
            drv["wave"]
        took = time.monotonic() - start
        assert took < 2.0, took  # 500 ms and a generous margin
        if link == "visa":
            assert err.value.error_code == visa_constants.StatusCode.error_timeout
        assert inst.streamed >= 3  # it did trickle meanwhile
        assert drv["fast"] == answer(link, "fast", 1)  # on a link opened anew
    finally:
        drv.d.close()


@pytest.mark.parametrize("link", sorted(LINKS))
def test_connection_closed_by_the_instrument_fails_at_once_without_spinning(instruments, link):
    inst = instruments(hang_up=True)
    drv = with_time_out(inst.driver(LINKS[link]), 2000)
    try:
        cpu = time.process_time()
        for k in range(1, 4):
            assert drv["fast"] == answer(link, "fast", k)  # then the instrument hangs up
            inst.wait_for(lambda i: i.hung_up == k)
            start = time.monotonic()
            with pytest.raises(VisaIOError if link == "visa" else ConnectionError) as err:
                drv["other"]
            assert time.monotonic() - start < 1.0  # at once, not at the 2 s time-out
            if link == "visa":
                assert err.value.error_code == visa_constants.StatusCode.error_connection_lost
                assert str(err.value).endswith("; the session was closed, and the next exchange opens a new one")
            else:
                assert "the instrument has closed the connection" in str(err.value)
        # what the exchanges cost the process, the instrument's thread
        # included, far below three spinning time-outs of 2 s
        assert time.process_time() - cpu < 1.5
        assert inst.connections == 3 and inst.asked == ["fast?"] * 3
    finally:
        drv.d.close()
