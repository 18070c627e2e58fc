"""Memory of a long run: does the process grow with the number of points?

Runs one normal run of --points sweep points (default 100,000) against an
instrument server in its own process, with point, computed-only and trace
channels and the plot keys, recording into a run file. The recorded values go
to the file in chunks, so nothing of them needs to stay in memory: the
process's memory should stay flat. Reported, for the measured run (after a
short warm-up run of another object of the same settings):
  * resident memory (RSS) growth per point (least-squares slope over 100
    samples taken during the run, each after a garbage collection, the first
    tenth left out) and in total;
  * the interpreter's allocated memory blocks (sys.getallocatedblocks), per
    point and in total: a leak of one object per point shows as 1 block/point.

    python bench/bench_memory.py [--points N] [--json]

--points 2000 gives a quick run; --json prints the figures as one JSON line.
"""
import argparse
import contextlib
import gc
import io
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(os.path.dirname(__file__))
INNER = 100  # values of the inner sweep; the outer sweep makes up the rest
PAGE = os.sysconf("SC_PAGE_SIZE")


# ------------------------------------------------------------ server process

def serve(port):
    import zmq

    class LoopbackSocket(zmq.Socket):
        def bind(self, addr):
            return super().bind(addr.replace("tcp://*:", "tcp://127.0.0.1:"))

    class LoopbackContext(zmq.Context):
        _socket_class = LoopbackSocket

    zmq.Context = LoopbackContext  # keep the benchmark's server on the loopback
    sys.path.insert(0, HERE)
    from Vesk.Base.servers import ServerRoot

    server = ServerRoot(port)
    for name, cls in (("dev", "Dev"), ("plot", "Plot")):
        server.load({"NAME": name, "MODULE": "bench_memory", "CLASS": cls,
                     "CREATE_INIT": [], "ACTUAL_INIT": {}}, "")
    print("ready", flush=True)
    server.main()


def drivers():
    """The driver classes, made only in the server process (which imports this
    file as the module bench_memory)."""
    import numpy as np
    from Vesk.Instruments.Instrument import INSTR

    state = {"x": 0.0}

    def write_x(self, value):
        state["x"] = value

    class Dev(INSTR):
        W = {"x": write_x}
        Q = {"v": lambda self, key: 2.0 * state["x"] + 1.0,
             "trace": lambda self, key: np.linspace(0.0, state["x"], 16)}

    class Plot(INSTR):
        def keep(self, *values):
            self.last = values

        W = {"pcn": keep, "tcn": keep, "trs": keep, "pts": keep}
        Q = {}

    return Dev, Plot


if __name__ == "bench_memory":
    Dev, Plot = drivers()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def server_process():
    port = free_port()
    with tempfile.TemporaryFile("w+") as log:
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", str(port)],
                                stdout=log, stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 30
            while True:
                log.seek(0)
                text = log.read()
                if "ready\n" in text:
                    break
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("server did not start:\n" + text)
                time.sleep(0.05)
            yield port
        finally:
            proc.kill()
            proc.wait()


# ------------------------------------------------------------ measurement

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Sampler:
    """A progress callable for run_action: passes the points through and
    notes (points done, RSS, allocated blocks) every `every` points, after a
    garbage collection, so that only memory still held is counted."""

    def __init__(self, every):
        self.every = every
        self.samples = []

    def __call__(self, points, total=None):
        for i, item in enumerate(points):
            if i % self.every == 0:
                gc.collect()
                self.samples.append((i, rss(), sys.getallocatedblocks()))
            yield item


def slope(samples, column):
    """Least-squares growth per point of one sample column, the first tenth
    of the run left out (caches, arenas and the first chunks settle there)."""
    tail = samples[len(samples) // 10:]
    if len(tail) < 2:
        return 0.0
    xs = [s[0] for s in tail]
    ys = [s[column] for s in tail]
    mx = sum(xs) / len(xs)
    my = sum(ys) / len(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


def build_root(port, points, save_dir):
    from Vesk.Base.exproot import Root, vlin, vol

    root = Root("127.0.0.1:{}".format(port))
    root.load({"RUN": {
        "SAVE_PATH_MAJ": save_dir,
        "SAVE_PATH_MNR": "memory",
        "GRAPHER": "plot",
        "POINT": {"v": "&dev-v", "w": "$v * 2 + ${!dev-x}", "*c": "$w - 1"},
        "TRACE": {"tr": "&dev-trace"},
    }})
    inner = min(points, INNER)
    root.set("rep", vol(list(range(max(1, points // inner)))))
    root.set("!dev-x", vlin(0, 1, inner))
    return root


def measured_run(port, points, save_dir, every):
    root = build_root(port, points, save_dir)
    sampler = Sampler(every)

    def action(obj, start):
        return obj.run_action(start, False, sampler)

    quiet = io.StringIO()
    with contextlib.redirect_stdout(quiet), contextlib.redirect_stderr(quiet):
        # warm-up: a short run of another object fills the caches first
        warm = build_root(port, max(200, points // 50), save_dir)
        warm.run("N", True, "N")
        gc.collect()
        rss0, blocks0 = rss(), sys.getallocatedblocks()
        t0 = time.perf_counter()
        root.run("N", True, "N", True, action)
        elapsed = time.perf_counter() - t0
        gc.collect()
        rss1, blocks1 = rss(), sys.getallocatedblocks()
    from Vesk.Utils import datafile

    rows = len(datafile.load_data(root.DATA_FILE, root.LOG_KEY)["v"])
    return {
        "points": root.total(),
        "rows_recorded": rows,
        "seconds": elapsed,
        "rss_start": rss0,
        "rss_total_growth": rss1 - rss0,
        "rss_per_point": slope(sampler.samples, 1),
        "blocks_total_growth": blocks1 - blocks0,
        "blocks_per_point": slope(sampler.samples, 2),
        "samples": len(sampler.samples),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return
    every = max(1, args.points // 100)
    with server_process() as port, tempfile.TemporaryDirectory() as tmp:
        result = measured_run(port, args.points, tmp, every)
    if args.json:
        print(json.dumps(result))
        return
    n = result["points"]
    print("run of {} points ({} rows recorded) in {:.1f} s, {:.0f} us/point".format(
        n, result["rows_recorded"], result["seconds"], result["seconds"] / n * 1e6))
    print("{:<28}{:>16}{:>16}".format("", "per point", "total"))
    print("{:<28}{:>14.2f} B{:>13.1f} kB".format(
        "resident memory growth", result["rss_per_point"], result["rss_total_growth"] / 1024))
    print("{:<28}{:>16.4f}{:>16d}".format(
        "allocated blocks growth", result["blocks_per_point"], result["blocks_total_growth"]))
    print("(resident memory at the start of the run: {:.1f} MB)".format(result["rss_start"] / 2 ** 20))


if __name__ == "__main__":
    main()
