"""A served lab in which quantities outlast their time-out: while one client
asks for them again and again, other clients ask for the quick ones of the
same drivers, and every answer a client gets is the answer to the quantity it
asked (or an error), never another exchange's."""
import random
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "drivers"))

from late_instrument import LateInstrument  # noqa: E402
from srvtest_client import Client, free_port, is_error, stop_served  # noqa: E402
from Vesk.Base.servers import ServerRoot  # noqa: E402
from vesk_srvtest_drivers import LineSockMeter, LineVisaMeter, OneReceiveSockMeter  # noqa: E402

DELAYS = {"slow6": 0.6, "slow10": 1.0, "slow18": 1.8}  # against a TIMEOUT of 500 ms
DRIVERS = {"sock": LineSockMeter, "raw": OneReceiveSockMeter, "visa": LineVisaMeter}


@pytest.fixture
def lab():
    """A server in a thread holding three drivers, each with its own
    instrument: sock (raw socket, terminator "\\n"), raw (raw socket, one
    receive) and visa (pyvisa-py, TCPIP SOCKET)."""
    instruments = {name: LateInstrument(delays=DELAYS, acknowledge=name != "visa") for name in DRIVERS}
    port = free_port()
    root = ServerRoot(port)
    for name, cls in DRIVERS.items():
        if cls is LineVisaMeter:
            drv = cls()
            drv["set_instrument"] = instruments[name].resource()
        else:
            drv = cls("127.0.0.1", instruments[name].port)
            drv["connect"] = []
        setattr(root, name, drv)
    thread = threading.Thread(target=root.main, daemon=True)
    thread.start()
    yield port, instruments
    stop_served(root, port, thread)
    for name in DRIVERS:
        getattr(root, name).d.close()
    for inst in instruments.values():
        inst.close()


def expected_form(driver, value):
    """The quantity and count of an answer; None when it is not one."""
    text = value.decode() if isinstance(value, bytes) else value
    if driver != "visa":
        if not text.endswith("\n"):
            return None
        text = text[:-1]
    name, _, count = text.partition(":")
    return (name, int(count)) if count.isdigit() else None


def test_late_answers_with_other_clients_asking(lab):
    port, instruments = lab
    done = threading.Event()
    problems = []
    answers = {name: [] for name in DRIVERS}   # (quantity, count) of every good answer
    lock = threading.Lock()

    def quick_client(seed):
        rnd = random.Random(seed)
        client = Client(port, timeout_ms=60000)
        try:
            while not done.is_set():
                driver = rnd.choice(sorted(DRIVERS))
                quantity = rnd.choice(["fast", "other"])
                if rnd.random() < 0.2:
                    reply = client.set({driver + "-mode": rnd.randint(0, 9)})
                    if reply not in ("SUCCESS", "SOME OPERATION FAILED"):
                        problems.append(("SET", driver, reply))
                    continue
                reply = client.get(driver + "-" + quantity)
                if is_error(reply):
                    if "TIMEOUT" not in reply.e and "VI_ERROR_TMO" not in reply.e:
                        problems.append((driver, quantity, reply.e))
                    continue
                form = expected_form(driver, reply)
                if form is None or form[0] != quantity:
                    problems.append((driver, quantity, reply))
                else:
                    with lock:
                        answers[driver].append(form)
        finally:
            client.close()

    threads = [threading.Thread(target=quick_client, args=(seed,)) for seed in range(3)]
    for t in threads:
        t.start()
    slow = Client(port, timeout_ms=60000)
    try:
        for round_ in range(2):
            for quantity in sorted(DELAYS):
                for driver in sorted(DRIVERS):
                    reply = slow.get(driver + "-" + quantity)
                    assert is_error(reply), (driver, quantity, reply)
                    if driver == "visa":
                        assert "VI_ERROR_TMO" in reply.e and "the session was closed" in reply.e
                    else:
                        assert "TIMEOUT of 500 ms; the connection was closed" in reply.e
    finally:
        done.set()
        for t in threads:
            t.join(120)
        slow.close()
    assert problems == []
    for driver, got in answers.items():
        assert got, driver                        # the quick clients were served
        assert len(set(got)) == len(got), driver  # no answer was handed out twice
    # each quick quantity still answers its own question
    client = Client(port, timeout_ms=60000)
    try:
        for driver in sorted(DRIVERS):
            first = expected_form(driver, client.get(driver + "-fast"))
            assert expected_form(driver, client.get(driver + "-fast")) == ("fast", first[1] + 1)
    finally:
        client.close()
