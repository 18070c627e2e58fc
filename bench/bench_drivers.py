"""Simple drivers for the run benchmark's instrument server, and the drivers'
own bench: what an instrument link costs per exchange beside the bare
exchange, on loopback against the suite's line instrument in a thread
(tests/servers/drivers/late_instrument.py).

  * SOCKINSTR.q / bare: the driver's exchange (bytes waiting dropped first,
    the answer read up to its TERMINATOR within MAX_ANSWER) against a bare
    loop of sendall and receives up to the line end on a socket of its own;
  * drain / bare: what dropping waiting bytes adds to one exchange: the
    driver's exchange on a link that answers at once, holding the descriptor
    of an idle connection, minus the same with no descriptor to read;
  * TCPINSTR.q / bare: the driver's query on a TCPIP SOCKET resource
    (pyvisa-py) against the resource's own query.

Rounds take turns, so every figure sees the same machine state; each is the
best of --repeats.

    PYTHONPATH=build/<dir>/pkg /usr/bin/python3 bench/bench_drivers.py [--rounds 2000]
"""
from Vesk.Instruments.Instrument import INSTR, SOCKINSTR, TCPINSTR

STATE = {"a": 0.0, "b": 0.0, "x": 0.0}


def store(name):
    def write(self, value):
        STATE[name] = value
    return write


class Dev(INSTR):
    W = {"a": store("a"), "b": store("b"), "x": store("x")}
    Q = {"meter": lambda self, key: STATE["a"] * 0.5 + STATE["b"] + 1.0}


class Plot(INSTR):
    def keep(self, *values):
        self.last = values

    W = {"pcn": keep, "tcn": keep, "trs": keep, "pts": keep}
    Q = {}


class LineSock(SOCKINSTR):
    TERMINATOR = "\n"


def _open_line_resource(self, addr_):
    TCPINSTR.setd(self, addr_)
    self.d.read_termination = "\n"


class LineVisa(TCPINSTR):
    W = {"set_instrument": _open_line_resource}


class InstantLink:
    """A link that answers at once, holding `fd` as its descriptor."""

    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd

    def settimeout(self, seconds):
        pass

    def sendall(self, data):
        pass

    def recv(self, size):
        return b"VOLT:1\n"

    def close(self):
        pass


def main():
    import argparse
    import os
    import socket
    import sys
    import time

    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    # the suite's line instrument: every line "NAME?" answered "NAME:<n>"
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, os.pardir, "tests", "servers", "drivers"))
    from late_instrument import LateInstrument

    inst = LateInstrument(acknowledge=False)
    port = inst.port

    sock = LineSock("127.0.0.1", port)
    sock["connect"] = []
    bare = socket.create_connection(("127.0.0.1", port))
    idle = socket.create_connection(("127.0.0.1", port))  # nothing ever waits on it
    live, dead = LineSock("127.0.0.1", port), LineSock("127.0.0.1", port)
    live.d, dead.d = InstantLink(idle.fileno()), InstantLink(-1)
    visa = LineVisa()
    visa["set_instrument"] = "TCPIP::127.0.0.1::%d::SOCKET" % port

    def bare_exchange():
        bare.sendall(b"VOLT?\n")
        got = b""
        while not got.endswith(b"\n"):
            got += bare.recv(16384)

    # name: (exchange, how many in a row); the instant ones run in batches,
    # so that what the network exchange before them leaves behind (caches,
    # a woken thread) falls on both alike
    work = {
        "bare": (bare_exchange, 1),
        "SOCKINSTR.q": (lambda: sock.q("VOLT?\n"), 1),
        "instant, live fd": (lambda: live.q("VOLT?\n"), 20),
        "instant, no fd": (lambda: dead.q("VOLT?\n"), 20),
        "resource query": (lambda: visa.d.query("VOLT?"), 1),
        "TCPINSTR.q": (lambda: visa.q("VOLT?"), 1),
    }
    best = {name: float("inf") for name in work}
    for _ in range(args.repeats):
        spent = dict.fromkeys(work, 0.0)
        for _ in range(args.rounds):
            for name, (step, batch) in work.items():
                a = time.perf_counter()
                for _ in range(batch):
                    step()
                spent[name] += time.perf_counter() - a
        for name, (step, batch) in work.items():
            best[name] = min(best[name], spent[name] / args.rounds / batch)

    print("%-18s %12s" % ("exchange", "us each"))
    for name, seconds in best.items():
        print("%-18s %12.2f" % (name, seconds * 1e6))
    drain = best["instant, live fd"] - best["instant, no fd"]
    print("ratio SOCKINSTR.q / bare:          %.2f" % (best["SOCKINSTR.q"] / best["bare"]))
    print("ratio drain / bare:                %.3f" % (drain / best["bare"]))
    print("ratio TCPINSTR.q / resource query: %.2f" % (best["TCPINSTR.q"] / best["resource query"]))

    visa.d.close()
    for s in (sock.d, bare, idle):
        s.close()
    inst.close()


if __name__ == "__main__":
    main()
