"""Simple drivers for the run benchmark's instrument server, and the drivers'
own bench: what an instrument link costs per exchange beside the bare
exchange, on loopback against the suite's line instrument
(tests/servers/drivers/late_instrument.py), each instrument in a process
of its own, so that no instrument's threads take the interpreter lock from
the measured exchanges or from the other instrument.

Every figure is given as a ratio to a bare socket exchange (a loop of
sendall and receives up to the line end on a socket of its own):

  * SOCKINSTR.q: the driver's exchange (bytes waiting dropped first, the
    answer read up to its TERMINATOR within MAX_ANSWER, by one deadline);
  * TCPINSTR.q: the driver's query on a TCPIP SOCKET resource (pyvisa-py);
    the resource's own query is shown beside it;
  * point: a setting then a question, as a run's point sends them: on the
    raw socket link the instrument acknowledges the setting ("OK"), on the
    VISA link it answers the question only (the setting's small write and
    the question's must both leave at once);
  * drain: what dropping waiting bytes adds to one exchange: the driver's
    exchange on a link that answers at once, holding the descriptor of an
    idle connection, minus the same with no descriptor to read.

Wall time and the client thread's CPU time (thread_time: the instrument's
thread is not counted) are both shown. Rounds take turns, so every figure
sees the same machine state; each is the best of --repeats. The last line
holds the ratios and the client's CPU time per exchange.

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
    W = {"connect": SOCKINSTR.W["connect"], "mode": "MODE {}\n"}


def _open_line_resource(self, addr_):
    TCPINSTR.setd(self, addr_)
    self.d.read_termination = "\n"


class LineVisa(TCPINSTR):
    W = {"set_instrument": _open_line_resource, "mode": "MODE {}"}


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
    import subprocess
    import sys
    import time

    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--point-every", type=int, default=20,
                    help="a point is timed every this many rounds (a slow link takes 45 ms a point)")
    ap.add_argument("--serve-instrument", choices=["acknowledging", "quiet"],
                    help="(the bench's own child) serve that instrument until standard input closes")
    args = ap.parse_args()

    # the suite's line instrument: every line "NAME?" answered "NAME:<n>";
    # the raw socket's acknowledges settings, the VISA one answers questions
    # only; each in a process of its own
    if args.serve_instrument:
        here = os.path.dirname(os.path.abspath(__file__))
        sys.path.insert(0, os.path.join(here, os.pardir, "tests", "servers", "drivers"))
        from late_instrument import LateInstrument

        print(LateInstrument(acknowledge=args.serve_instrument == "acknowledging").port, flush=True)
        sys.stdin.read()
        return
    children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-instrument", kind],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for kind in ("acknowledging", "quiet")]
    port, quiet_port = (int(child.stdout.readline()) for child in children)

    sock = LineSock("127.0.0.1", port)
    sock["connect"] = []
    bare = socket.create_connection(("127.0.0.1", port))
    idle = socket.create_connection(("127.0.0.1", port))  # nothing ever waits on it
    live, dead = LineSock("127.0.0.1", port), LineSock("127.0.0.1", port)
    live.d, dead.d = InstantLink(idle.fileno()), InstantLink(-1)
    visa = LineVisa()
    visa["set_instrument"] = "TCPIP::127.0.0.1::%d::SOCKET" % quiet_port

    def bare_exchange():
        bare.sendall(b"VOLT?\n")
        got = b""
        while not got.endswith(b"\n"):
            got += bare.recv(16384)

    def sock_point():
        sock["mode"] = 1
        sock.q("VOLT?\n")

    def visa_point():
        visa["mode"] = 1
        visa.q("VOLT?")

    # name: (exchange, how many in a row, every how many rounds); the instant
    # ones run in batches, so that what the network exchange before them
    # leaves behind (caches, a woken thread) falls on both alike
    work = {
        "bare": (bare_exchange, 1, 1),
        "SOCKINSTR.q": (lambda: sock.q("VOLT?\n"), 1, 1),
        "resource query": (lambda: visa.d.query("VOLT?"), 1, 1),
        "TCPINSTR.q": (lambda: visa.q("VOLT?"), 1, 1),
        "SOCKINSTR point": (sock_point, 1, args.point_every),
        "TCPINSTR point": (visa_point, 1, args.point_every),
        "instant, live fd": (lambda: live.q("VOLT?\n"), 20, 1),
        "instant, no fd": (lambda: dead.q("VOLT?\n"), 20, 1),
    }
    for step, _, _ in work.values():  # connections opened, greetings waited for
        step()
    wall = {name: float("inf") for name in work}
    cpu = {name: float("inf") for name in work}
    for _ in range(args.repeats):
        spent = dict.fromkeys(work, 0.0)
        used = dict.fromkeys(work, 0.0)
        for k in range(args.rounds):
            for name, (step, batch, every) in work.items():
                if k % every:
                    continue
                a, c = time.perf_counter(), time.thread_time()
                for _ in range(batch):
                    step()
                used[name] += time.thread_time() - c
                spent[name] += time.perf_counter() - a
        for name, (step, batch, every) in work.items():
            times = len(range(0, args.rounds, every)) * batch
            wall[name] = min(wall[name], spent[name] / times)
            cpu[name] = min(cpu[name], used[name] / times)

    print("%-18s %12s %12s" % ("exchange", "us each", "CPU us each"))
    for name in work:
        print("%-18s %12.2f %12.2f" % (name, wall[name] * 1e6, cpu[name] * 1e6))
    drain = wall["instant, live fd"] - wall["instant, no fd"]
    drain_cpu = cpu["instant, live fd"] - cpu["instant, no fd"]
    print("ratio TCPINSTR.q / resource query: %.2f" % (wall["TCPINSTR.q"] / wall["resource query"]))
    ratios = [("SOCKINSTR.q", wall["SOCKINSTR.q"] / wall["bare"]),
              ("cpu", cpu["SOCKINSTR.q"] / cpu["bare"]),
              ("TCPINSTR.q", wall["TCPINSTR.q"] / wall["bare"]),
              ("cpu", cpu["TCPINSTR.q"] / cpu["bare"]),
              ("SOCKINSTR point", wall["SOCKINSTR point"] / wall["bare"]),
              ("TCPINSTR point", wall["TCPINSTR point"] / wall["bare"]),
              ("drain", drain / wall["bare"]),
              ("cpu", drain_cpu / cpu["bare"])]
    print("ratios to a bare exchange: " + ", ".join("%s %.3f" % pair for pair in ratios)
          + "; client CPU us: bare %.1f, SOCKINSTR.q %.1f, TCPINSTR.q %.1f"
          % (cpu["bare"] * 1e6, cpu["SOCKINSTR.q"] * 1e6, cpu["TCPINSTR.q"] * 1e6))

    visa.d.close()
    for s in (sock.d, bare, idle):
        s.close()
    for child in children:
        child.stdin.close()
        child.wait(30)


if __name__ == "__main__":
    main()
