"""The two instrument links against a real TCP instrument on 127.0.0.1:
SOCKINSTR over a raw socket, TCPINSTR through PyVISA with the pyvisa-py
back end (TCPIP::127.0.0.1::<port>::SOCKET)."""
import gc
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "servers" / "drivers"))

from loopback_instrument import BIG, CURVE, IDN, LoopbackInstrument  # noqa: E402
from Vesk.Instruments.Instrument import SOCKINSTR, TCPINSTR  # noqa: E402


class Sock(SOCKINSTR):
    W = {"connect": SOCKINSTR.W["connect"], "volt": "VOLT {}\n", "pair": "{},{}"}
    Q = {"volt": "VOLT?\n", "idn": "*IDN?\n"}


def set_termination(self, term):
    # a raw socket resource has no read termination of its own
    self.d.read_termination = term


class Visa(TCPINSTR):
    W = {"set_instrument": TCPINSTR.W["set_instrument"], "volt": "VOLT {}",
         "termination": set_termination}
    Q = {"volt": "VOLT?", "idn": "*IDN?"}


@pytest.fixture
def chunk_instrument():
    inst = LoopbackInstrument("chunk")
    yield inst
    inst.close()


@pytest.fixture
def scpi_instrument():
    inst = LoopbackInstrument("scpi")
    yield inst
    inst.close()


@pytest.fixture
def sock(chunk_instrument):
    drv = Sock("127.0.0.1", chunk_instrument.port)
    drv["connect"] = []
    yield drv
    drv.d.close()


def resource_name(inst):
    return "TCPIP::127.0.0.1::%d::SOCKET" % inst.port


# ---------------------------------------------------------------- SOCKINSTR

def test_socket_driver_fields(chunk_instrument):
    drv = Sock("127.0.0.1", chunk_instrument.port)
    assert (drv.host, drv.port) == ("127.0.0.1", chunk_instrument.port)
    assert drv.d.gettimeout() is None  # blocking, not connected yet
    with pytest.raises(OSError):
        drv.w("x")
    assert drv.connect() is None
    assert drv.w("*IDN?\n") == IDN + b"\n"


def test_socket_exchanges_are_raw(sock, chunk_instrument):
    # nothing appended, nothing decoded or stripped
    assert sock.w("PING") == b"ECHO:PING"
    assert sock.q("*IDN?\n") == IDN + b"\n"
    assert sock.qb("*IDN?\n") == IDN + b"\n"
    sock["volt"] = 2.5                      # the answer "OK\n" is dropped
    assert sock["volt"] == b"2.5\n"
    sock["pair"] = [1, 2]
    assert bytes(chunk_instrument.received) == b"PING*IDN?\n*IDN?\nVOLT 2.5\nVOLT?\n1,2"


def test_socket_receives_once_at_most_16384_bytes(sock):
    first = sock.w("BIG?\n")
    assert 0 < len(first) <= 16384
    assert BIG.startswith(first)


def test_socket_refuses_non_ascii_and_sends_nothing(sock, chunk_instrument):
    with pytest.raises(UnicodeEncodeError):
        sock.w("VOLT µ\n")
    with pytest.raises(UnicodeEncodeError):
        sock["volt"] = "é"
    assert sock.w("X") == b"ECHO:X"
    assert bytes(chunk_instrument.received) == b"X"


def test_socket_time_out_is_the_visa_default(scpi_instrument):
    drv = Visa()
    drv.setd(resource_name(scpi_instrument))
    try:
        assert SOCKINSTR.TIMEOUT == drv.d.timeout == 2000
    finally:
        drv.d.close()


class QuickSock(Sock):
    TIMEOUT = 200


@pytest.mark.parametrize("exchange", [
    lambda drv: drv.w("VOLT?\n"),
    lambda drv: drv["volt"],
    lambda drv: drv.__setitem__("volt", 1),  # a write waits for its answer too
])
def test_silent_instrument_times_out(chunk_instrument, exchange):
    drv = QuickSock("127.0.0.1", chunk_instrument.port)
    drv["connect"] = []
    chunk_instrument.mute = True
    try:
        with pytest.raises(TimeoutError) as err:
            exchange(drv)
        assert str(err.value) == ("QuickSock driver at 127.0.0.1:%d: the instrument sent no answer within its "
                                  "TIMEOUT of 200 ms; the connection was closed, and the next exchange opens a "
                                  "new one" % chunk_instrument.port)
        assert drv.d.fileno() == -1
        chunk_instrument.mute = False
        assert drv["volt"] == b"0\n"  # on a new connection
        assert chunk_instrument.connections == 2
    finally:
        drv.d.close()


def test_default_time_out(sock, chunk_instrument):
    chunk_instrument.mute = True
    with pytest.raises(TimeoutError, match="Sock driver at .*TIMEOUT of 2000 ms"):
        sock["volt"]


def test_time_out_set_on_one_driver(chunk_instrument):
    drv, other = Sock("127.0.0.1", chunk_instrument.port), Sock("127.0.0.1", chunk_instrument.port)
    drv.TIMEOUT = 50
    drv["connect"] = other["connect"] = []
    chunk_instrument.mute = True
    try:
        with pytest.raises(TimeoutError, match="TIMEOUT of 50 ms"):
            drv["volt"]
        assert Sock.TIMEOUT == other.TIMEOUT == 2000
        drv.TIMEOUT = None  # no time-out: the exchange waits for the answer
        chunk_instrument.mute = False
        assert drv["volt"] == b"0\n"
    finally:
        drv.d.close()
        other.d.close()


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), True, "2000", [2000]])
def test_bad_time_out_sends_nothing(sock, chunk_instrument, timeout):
    sock.TIMEOUT = timeout
    with pytest.raises(ValueError, match="Sock driver at 127.0.0.1:%d: TIMEOUT .* is not a number of "
                                         "milliseconds" % chunk_instrument.port):
        sock["volt"] = 1
    assert bytes(chunk_instrument.received) == b""


@pytest.mark.parametrize("timeout", [np.int64(300), np.float64(300.0), 300.0])
def test_time_out_of_any_real_number(sock, timeout):
    sock.TIMEOUT = timeout
    sock["volt"] = 1
    # the socket waits at most what is left of the exchange's 300 ms
    assert sock["volt"] == b"1\n" and 0.2 < sock.d.gettimeout() <= 0.3


def test_instrument_that_closed_the_connection_fails_the_key(sock, chunk_instrument):
    assert sock["volt"] == b"0\n"
    chunk_instrument.hang_up()
    with pytest.raises(ConnectionError, match="Sock driver at 127.0.0.1:%d: the instrument has closed the "
                                              "connection; the connection was closed, and the next exchange "
                                              "opens a new one" % chunk_instrument.port):
        sock["volt"]
    # the instrument listens still: the next exchange connects anew
    sock["volt"] = 1
    assert sock.q("VOLT?\n") == b"1\n"
    assert chunk_instrument.connections == 2


def test_instrument_gone_fails_every_exchange_until_it_listens_again():
    inst = LoopbackInstrument("chunk")
    drv = Sock("127.0.0.1", inst.port)
    drv["connect"] = []
    port = inst.port
    inst.hang_up()
    inst.close()  # nothing listens on the port any more
    try:
        with pytest.raises(ConnectionError, match="closed the connection"):
            drv["volt"]
        for _ in range(2):
            with pytest.raises(ConnectionRefusedError, match="Sock driver at 127.0.0.1:%d: the connection could "
                                                             "not be opened anew: .*; the next exchange tries "
                                                             "again" % port):
                drv["volt"]
    finally:
        drv.d.close()


@pytest.mark.parametrize("value", [None, True, "x", [1]])
def test_connect_entry_takes_no_value(chunk_instrument, value):
    drv = Sock("127.0.0.1", chunk_instrument.port)
    with pytest.raises(TypeError):
        drv["connect"] = value
    with pytest.raises(OSError):  # still not connected
        drv.w("x")
    drv.d.close()


def test_connect_with_port_as_text(chunk_instrument):
    drv = Sock("127.0.0.1", str(chunk_instrument.port))
    with pytest.raises(TypeError):
        drv.connect()
    drv.d.close()


def test_release_closes_the_socket(chunk_instrument):
    drv = Sock("127.0.0.1", chunk_instrument.port)
    drv["connect"] = ()
    link = drv.d
    del drv
    gc.collect()
    assert link.fileno() == -1


# ---------------------------------------------------------------- TCPINSTR

@pytest.mark.parametrize("wrap", [lambda n: n, lambda n: [n], lambda n: (n,)])
def test_visa_driver_opens_its_resource(scpi_instrument, wrap):
    drv = Visa()
    assert not hasattr(drv, "d")
    drv["set_instrument"] = wrap(resource_name(scpi_instrument))
    drv["termination"] = "\n"
    try:
        assert drv.d.resource_name.startswith("TCPIP0::127.0.0.1::%d" % scpi_instrument.port)
        assert drv["idn"] == IDN.decode()
        drv["volt"] = 3.25
        assert drv["volt"] == "3.25"
        assert drv.q("VOLT?") == "3.25"
        assert drv.w("VOLT 1") is None
        assert drv["volt"] == "1"
    finally:
        drv.d.close()


def test_visa_binary_query_and_print(scpi_instrument, capsys):
    drv = Visa()
    drv.setd(resource_name(scpi_instrument))
    drv["termination"] = "\n"
    try:
        assert drv.qb("CURVE?") == pytest.approx(CURVE)
        capsys.readouterr()
        assert drv.qp("*IDN?") is None
        assert capsys.readouterr().out == IDN.decode() + "\n"
    finally:
        drv.d.close()


def test_visa_set_instrument_argument_errors(scpi_instrument):
    drv = Visa()
    with pytest.raises(TypeError):
        drv["set_instrument"] = []
    with pytest.raises(TypeError):
        drv["set_instrument"] = [resource_name(scpi_instrument), 1]
    assert not hasattr(drv, "d")


def test_visa_unknown_resource_keeps_previous(scpi_instrument):
    drv = Visa()
    drv.setd(resource_name(scpi_instrument))
    kept = drv.d
    try:
        with pytest.raises(Exception):
            drv.setd("NOT::A::RESOURCE")
        assert drv.d is kept
    finally:
        kept.close()


def test_visa_release_closes_resource(scpi_instrument):
    drv = Visa()
    drv["set_instrument"] = resource_name(scpi_instrument)
    drv["termination"] = "\n"
    res = drv.d
    assert drv["idn"] == IDN.decode()
    del drv
    gc.collect()
    with pytest.raises(Exception):
        res.query("*IDN?")
