"""Per-point cost of a normal run against a server process.

Reports, measured side by side in one run:
  * the run's time per point as a ratio to the floor: the same pickled
    request round trips, with the same payloads, made by a minimal pyzmq loop
    against the same server;
  * how the per-point cost grows with settings that depend on the sweep
    (they are evaluated at every point) and with static settings (they are not).

    python bench/bench_run.py [--points N]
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def server_process():
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "bench_server.py"), str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in proc.stdout:
            if line.startswith("ready"):
                break
        yield port
    finally:
        proc.kill()
        proc.wait()


class Recorder:
    """Keeps the requests a run sends, to replay them in the floor loop."""

    def __init__(self, root):
        self.requests = []
        self.root = root
        self.send = root.__socket__.send

    def __call__(self, data, *args, **kwargs):
        self.requests.append(data)
        return self.send(data, *args, **kwargs)


def build_root(port, points, dynamic=0, static=0, save_dir=None):
    from Vesk.Base.exproot import Root, vlin
    root = Root("127.0.0.1:{}".format(port))
    staging = {}
    for i in range(static):
        staging["s{}".format(i)] = "{} * 1m + 2k".format(i)
    root.load({
        "STAGING": staging,
        "RUN": {
            "SAVE_PATH_MAJ": save_dir,
            "SAVE_PATH_MNR": "bench",
            "GRAPHER": "plot",
            "POINT": {"a": "&dev-v", "b": "$a * 1k + 3", "c": "$b * 2m - $a"},
        },
    })
    root.set("!dev-x", vlin(0, 1, points))
    for i in range(dynamic):
        root.base["d{}".format(i)] = "${{!dev-x}} * {} + 1m".format(i + 1)
    return root


def timed_run(root):
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        root.run("N", True, "N")
        return time.perf_counter() - t0


def floor_loop(port, requests):
    ctx = zmq.Context.instance()
    sock = ctx.socket(zmq.REQ)
    sock.connect("tcp://127.0.0.1:{}".format(port))
    t0 = time.perf_counter()
    for data in requests:
        sock.send(pickle.dumps(pickle.loads(data)))
        pickle.loads(sock.recv())
    elapsed = time.perf_counter() - t0
    sock.close(linger=0)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=20000)
    args = parser.parse_args()
    n = args.points
    rows = []
    with server_process() as port, tempfile.TemporaryDirectory() as tmp:
        root = build_root(port, n, save_dir=tmp)
        recorder = Recorder(root)
        root.__socket__.send = recorder  # pyzmq sockets accept attribute hooks
        run_time = timed_run(root)
        floor = floor_loop(port, recorder.requests)
        rows.append(("normal run / floor", run_time / n * 1e6, floor / n * 1e6, run_time / floor))

        base = None
        for dynamic, static in ((0, 0), (0, 200), (20, 0), (50, 0)):
            r = build_root(port, n // 4 or 1, dynamic=dynamic, static=static, save_dir=tmp)
            per_point = timed_run(r) / (n // 4 or 1) * 1e6
            base = base or per_point
            rows.append(("dyn={:3d} static={:3d}".format(dynamic, static), per_point, base, per_point / base))

    print("{:<26}{:>14}{:>14}{:>8}".format("case", "us/point", "ref us/pt", "ratio"))
    for name, a, b, ratio in rows:
        print("{:<26}{:>14.1f}{:>14.1f}{:>8.2f}".format(name, a, b, ratio))


if __name__ == "__main__":
    main()
