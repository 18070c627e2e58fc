"""Per-point cost of the run engine, against the bare minimum of the same work.

The run: a 2-D sweep (outer x 100 inner values of two instrument keys) with
the point channels "&dev-meter", "$y * 2m" and "$y + ${!dev-b}" (plus the
recorded last sweep key), written to a run file. Reported, in one run:

  * normal run / floor: the run against an instrument server in its own
    process, as a ratio of wall time to the floor: the very requests the run
    sent, replayed by a bare pyzmq loop (pickle the request, send, receive,
    unpickle the reply) against the same server. No plot keys.
  * with plot keys / floor: the same run with GRAPHER set (two more SET
    requests per point), against the replay of its own requests.
  * engine CPU per point: the same run against an instant in-process
    stand-in for the socket (it hands back the replies the server gave, in
    order): the run's CPU time minus the CPU time of replaying its recorded
    requests through the same stand-in, per point. This is the engine's own
    work per point: evaluation, bookkeeping, file writes, progress bar; the
    part spent writing chunks to the run file is printed on its own line.
  * PyMeasure procedure / floor (when pymeasure is installed): a PyMeasure
    procedure making the same requests and recording the same three channels
    through its own worker and CSV recorder, against the same server.

Each figure is the best of --repeats rounds; in every round the measured
run and its floor run one after the other.

    PYTHONPATH=build/<dir>/pkg /usr/bin/python3 bench/bench_run.py [--points N]
"""
import argparse
import contextlib
import io
import os
import pickle
import socket
import subprocess
import sys
import tempfile
import time

import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
INNER = 100


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def server_process():
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "bench_server.py"), str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:
            if line.startswith("ready"):
                break
        yield port
    finally:
        proc.kill()
        proc.wait()


def grid(points):
    inner = min(INNER, points)
    return max(1, points // inner), inner


def build_root(port, points, save_dir, grapher=None):
    from Vesk.Base.exproot import Root, vlin
    outer, inner = grid(points)
    root = Root("127.0.0.1:{}".format(port))
    root.load({"RUN": {
        "SAVE_PATH_MAJ": save_dir,
        "SAVE_PATH_MNR": "bench",
        "GRAPHER": grapher,
        "POINT": {"m": "&dev-meter", "c": "$y * 2m", "d": "$y + ${!dev-b}"},
    }})
    root.set("!dev-a", vlin(0, 1, outer))
    root.set("!dev-b", vlin(0, 1, inner))
    root.set("y", "${!dev-a} * 3 + 1")
    return root


class Recording:
    """Hooks on a socket that keep what a run sends and receives."""

    def __init__(self, sock):
        self.requests, self.replies = [], []
        send, recv = sock.send, sock.recv

        def hooked_send(data, *args, **kwargs):
            self.requests.append(data)
            return send(data, *args, **kwargs)

        def hooked_recv(*args, **kwargs):
            reply = recv(*args, **kwargs)
            self.replies.append(reply)
            return reply

        sock.send, sock.recv = hooked_send, hooked_recv  # pyzmq sockets accept attribute hooks

    def request_objects(self):
        return [pickle.loads(data) for data in self.requests]


class InstantSocket:
    """In-process stand-in for the request socket: every request is answered
    at once with the next recorded reply."""

    def __init__(self, replies):
        self.replies = replies
        self.next = 0

    def send(self, data, *args, **kwargs):
        pass

    def recv(self, *args, **kwargs):
        reply = self.replies[self.next]
        self.next += 1
        return reply

    def close(self, *args, **kwargs):
        pass


@contextlib.contextmanager
def quiet():
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        yield


def run_once(root, clock=time.perf_counter):
    with quiet():
        t0 = clock()
        root.run("N", True, "N")
        return clock() - t0


def replay(sock, requests, clock=time.perf_counter):
    """The floor: each request pickled, sent, its reply received and unpickled."""
    dumps, loads, protocol = pickle.dumps, pickle.loads, pickle.DEFAULT_PROTOCOL
    t0 = clock()
    for request in requests:
        sock.send(dumps(request, protocol))
        loads(sock.recv())
    return clock() - t0


def zmq_socket(port):
    sock = zmq.Context.instance().socket(zmq.REQ)
    sock.connect("tcp://127.0.0.1:{}".format(port))
    return sock


def against_server(port, points, tmp, repeats, grapher=None):
    """Best run time and best floor time against the server process, and
    the recorded requests and replies of the last run."""
    best_run = best_floor = float("inf")
    sock = zmq_socket(port)
    try:
        for _ in range(repeats):
            root = build_root(port, points, tmp, grapher)
            rec = Recording(root.__socket__)
            best_run = min(best_run, run_once(root))
            requests = rec.request_objects()
            best_floor = min(best_floor, replay(sock, requests))
    finally:
        sock.close(linger=0)
    return best_run, best_floor, requests, rec.replies


@contextlib.contextmanager
def timed_writes():
    """Adds up the CPU time the run spends in datafile.data_write (the run
    engine looks the function up on the module at every write)."""
    from Vesk.Utils import datafile
    spent = [0.0]
    write = datafile.data_write

    def timed(*args, **kwargs):
        t0 = time.process_time()
        try:
            return write(*args, **kwargs)
        finally:
            spent[0] += time.process_time() - t0

    datafile.data_write = timed
    try:
        yield spent
    finally:
        datafile.data_write = write


def engine_cpu(port, points, tmp, repeats, replies, requests):
    """Best run CPU (and the chunk writes' part of that run) and best replay
    CPU against the instant socket."""
    best_run = best_floor = float("inf")
    writes = 0.0
    for _ in range(repeats):
        root = build_root(port, points, tmp)
        root.__socket__.close(linger=0)
        root.__socket__ = InstantSocket(replies)
        with timed_writes() as spent:
            cpu = run_once(root, time.process_time)
        if cpu < best_run:
            best_run, writes = cpu, spent[0]
        if root.__socket__.next != len(replies):
            raise SystemExit("the run against the instant socket sent other requests")
        best_floor = min(best_floor, replay(InstantSocket(replies), requests, time.process_time))
    return best_run, best_floor, writes


def pymeasure_time(port, requests, tmp, repeats):
    """Wall time of a PyMeasure procedure making the same requests, or None."""
    try:
        from pymeasure.experiment import Procedure, Results, Worker
    except ImportError:
        return None
    from Vesk.Utils import common

    GET = common.OP.GET

    class Sweep(Procedure):
        DATA_COLUMNS = ["m", "c", "d"]

        def execute(self):
            sock = zmq_socket(port)
            dumps, loads, protocol = pickle.dumps, pickle.loads, pickle.DEFAULT_PROTOCOL
            state = {"dev-a": 0.0, "dev-b": 0.0}
            try:
                for request in requests:
                    sock.send(dumps(request, protocol))
                    reply = loads(sock.recv())
                    if request.op == GET:
                        y = state["dev-a"] * 3 + 1
                        self.emit("results", {"m": reply, "c": y * 2e-3, "d": y + state["dev-b"]})
                        if self.should_stop():
                            break
                    elif isinstance(request.d, dict):
                        state.update((k, v) for k, v in request.d.items() if k in state)
            finally:
                sock.close(linger=0)

    best = float("inf")
    for i in range(repeats):
        results = Results(Sweep(), os.path.join(tmp, "pymeasure_{}.csv".format(i)))
        worker = Worker(results)
        t0 = time.perf_counter()
        worker.start()
        worker.join(timeout=None)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=10000, help="sweep points (outer x 100)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    outer, inner = grid(args.points)
    n = outer * inner
    rows = []
    with server_process() as port, tempfile.TemporaryDirectory() as tmp:
        run, floor, requests, replies = against_server(port, n, tmp, args.repeats)
        rows.append(("normal run / floor", run / n * 1e6, floor / n * 1e6, run / floor))
        prun, pfloor, _, _ = against_server(port, n, tmp, args.repeats, grapher="plot")
        rows.append(("with plot keys / floor", prun / n * 1e6, pfloor / n * 1e6, prun / pfloor))
        pm = pymeasure_time(port, requests, tmp, args.repeats)
        if pm is not None:
            rows.append(("PyMeasure / floor", pm / n * 1e6, floor / n * 1e6, pm / floor))
        cpu_run, cpu_floor, cpu_writes = engine_cpu(port, n, tmp, args.repeats, replies, requests)

    print("{} x {} sweep, {} points, {} requests per point".format(outer, inner, n, len(requests) / n))
    print("{:<26}{:>14}{:>14}{:>8}".format("case", "us/point", "floor us/pt", "ratio"))
    for name, a, b, ratio in rows:
        print("{:<26}{:>14.1f}{:>14.1f}{:>8.2f}".format(name, a, b, ratio))
    if pm is None:
        print("PyMeasure / floor: pymeasure not installed")
    print("engine CPU per point (instant socket): run {:.1f} us - replay {:.1f} us = {:.1f} us"
          .format(cpu_run / n * 1e6, cpu_floor / n * 1e6, (cpu_run - cpu_floor) / n * 1e6))
    print("  of which chunk writes to the run file (every {} points): {:.1f} us per point"
          .format(max(10, inner), cpu_writes / n * 1e6))
    print("targets: normal run / floor <= 1.10, engine CPU per point <= 10 us")


if __name__ == "__main__":
    main()
