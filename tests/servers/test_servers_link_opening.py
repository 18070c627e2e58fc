"""A served lab whose instruments greet every new connection, and one whose
meter trickles without end: the runs record each point's own answer (never
the greeting, at the first point or after a link was renewed, nor an answer
shifted by one), and a query that a trickle holds ends at its time-out, so
the server answers its other clients meanwhile."""
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "drivers"))

from late_instrument import LateInstrument  # noqa: E402
from srvtest_client import Client, free_port, is_error, stop_served  # noqa: E402
from Vesk.Base import exproot as ex  # noqa: E402
from Vesk.Base.servers import ServerRoot  # noqa: E402
from Vesk.Instruments.Instrument import SOCKINSTR, TCPINSTR  # noqa: E402
from Vesk.Utils import datafile  # noqa: E402
from vesk_srvtest_drivers import LineSockMeter, LineVisaMeter  # noqa: E402

GREETING = b"MULTIMETER 7, READY\n"


def count_of_fast(reply):
    """n of an answer "fast:<n>", -1 for anything else (a greeting)."""
    text = reply.decode("ascii", "replace") if isinstance(reply, bytes) else reply
    name, _, n = text.strip().partition(":")
    return int(n) if name == "fast" and n.isdigit() else -1


class GreetedSock(SOCKINSTR):
    TIMEOUT = 500
    TERMINATOR = "\n"
    W = {"connect": SOCKINSTR.W["connect"], "mode": "MODE {}\n", "step": lambda self, value: None}
    Q = {"n": lambda self, key: count_of_fast(self.q("fast?\n")), "slow": "slow6?\n"}


def _open(self, addr_):
    TCPINSTR.setd(self, addr_)
    self.d.read_termination = "\n"
    self.d.timeout = 500


class GreetedVisa(TCPINSTR):
    W = {"set_instrument": _open, "mode": "MODE {}", "step": lambda self, value: None}
    Q = {"n": lambda self, key: count_of_fast(self.q("fast?")), "slow": "slow6?"}


@pytest.fixture
def served():
    """served(name=(driver class, instrument), ...) -> port of a server in a
    thread holding those drivers, each on its instrument; all end with the test."""
    made = []

    def serve(**drivers):
        port = free_port()
        root = ServerRoot(port)
        for name, (cls, inst) in drivers.items():
            setattr(root, name, inst.driver(cls))
        thread = threading.Thread(target=root.main, daemon=True)
        thread.start()
        made.append((root, port, thread, drivers))
        return port

    yield serve
    while made:  # each server is released here, not at a later collection
        root, port, thread, drivers = made.pop()
        stop_served(root, port, thread)
        for name, (cls, inst) in drivers.items():
            getattr(root, name).d.close()
            inst.close()
        del root


@pytest.mark.filterwarnings("ignore:.*dropped 20 bytes that no question asked for:RuntimeWarning")
@pytest.mark.parametrize("swept", ["mode", "step"])  # a setting sent to the instrument, or none
@pytest.mark.parametrize("cls", [GreetedSock, GreetedVisa], ids=["socket", "visa"])
def test_runs_record_their_own_answers_after_a_greeting_and_a_renewal(served, tmp_path, cls, swept):
    inst = LateInstrument(delays={"slow6": 0.6}, acknowledge=cls is GreetedSock, greeting=GREETING,
                          greeting_delay=0.02)
    port = served(dev=(cls, inst))
    root = ex.Root("127.0.0.1:%d" % port)
    root.load({"RUN": {"SAVE_PATH_MAJ": str(tmp_path), "SAVE_PATH_MNR": "exp"}})
    root["!dev-" + swept] = ex.vol(list(range(30)))
    root.ap(n="&dev-n")
    root.run("N")
    client = Client(port, timeout_ms=30000)
    try:
        reply = client.get("dev-slow")  # fails at its time-out: the link is renewed
        assert is_error(reply) and ("TIMEOUT of 500 ms" in reply.e or "VI_ERROR_TMO" in reply.e)
    finally:
        client.close()
    root.run("A")  # its first point is the first question after the renewal
    runs = datafile.load(root.DATA_FILE)
    assert runs["LOG_0"]["DATA"]["n"].tolist() == list(range(1, 31))
    assert runs["LOG_1"]["DATA"]["n"].tolist() == list(range(31, 61))
    assert inst.connections == 2


def test_server_answers_others_while_a_trickle_holds_a_visa_query(served):
    # a meter left streaming "\r" lines, ten a second for 8 s, read to "\n"
    meter = LateInstrument(acknowledge=False, stream={"wave"}, stream_gap=0.1, stream_for=8)
    other = LateInstrument()
    port = served(meter=(LineVisaMeter, meter), sock=(LineSockMeter, other))
    replies = {}

    def ask_wave():
        client = Client(port, timeout_ms=30000)
        try:
            start = time.monotonic()
            replies["wave"] = client.get("meter-wave"), time.monotonic() - start
        finally:
            client.close()

    asking = threading.Thread(target=ask_wave)
    asking.start()
    meter.wait_for(lambda i: i.asked == ["wave?"])
    client = Client(port, timeout_ms=30000)
    try:
        start = time.monotonic()
        assert client.get("sock-fast") == b"fast:1\n"
        waited = time.monotonic() - start
    finally:
        client.close()
        asking.join(60)
    wave, took = replies["wave"]
    assert is_error(wave) and "VI_ERROR_TMO" in wave.e
    # 500 ms each, with a generous margin (the trickle lasts 8 s)
    assert took < 2.5 and waited < 2.5, (took, waited)
