"""Benchmark of the experiment object's per-point operations.

Compares, taking turns so both see the same machine state:
  - `Root.qmethod` against a raw pyzmq REQ exchange of the same pickled
    request with a plain `pickle.loads` of the reply (loopback REP server);
  - `Root.eval_str` of a setting text with a reference and an SI number
    against the interpreter's `eval` of the already rewritten text.
The table reports the summed times and the ratios.

    PYTHONPATH=build/<dir>/pkg /usr/bin/python3 bench/bench_root.py --rounds 2000
"""

import argparse
import pickle
import threading
import time

import zmq

from Vesk.Base import exproot as ex
from Vesk.Utils import common


def serve(sock, stop):
    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    while not stop.is_set():
        if poller.poll(20):
            sock.recv()
            sock.send(pickle.dumps(1.5))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2000)
    args = ap.parse_args()

    ctx = zmq.Context()
    rep = ctx.socket(zmq.REP)
    port = rep.bind_to_random_port("tcp://127.0.0.1")
    stop = threading.Event()
    th = threading.Thread(target=serve, args=(rep, stop), daemon=True)
    th.start()

    root = ex.Root("127.0.0.1:%d" % port, 5000)
    raw = ctx.socket(zmq.REQ)
    raw.connect("tcp://127.0.0.1:%d" % port)
    root.vb["src/amp"] = 2.0
    text = "${src/amp} * 2 + 1.5u"
    rewritten = 'self.vb["src/amp"] * 2 + ((1.5) / 1000_000) '
    ns = {"self": root}

    t = {"qmethod": 0.0, "raw": 0.0, "eval_str": 0.0, "eval": 0.0}
    for _ in range(args.rounds):
        a = time.perf_counter()
        root.qmethod("dev/a")
        b = time.perf_counter()
        raw.send(pickle.dumps(common.OP(common.OP.GET, ["dev/a"])))
        pickle.loads(raw.recv())
        c = time.perf_counter()
        root.eval_str(text)
        d = time.perf_counter()
        eval(rewritten, ns)
        e = time.perf_counter()
        t["qmethod"] += b - a
        t["raw"] += c - b
        t["eval_str"] += d - c
        t["eval"] += e - d

    print("%-10s %10s" % ("operation", "total s"))
    for k, v in t.items():
        print("%-10s %10.4f" % (k, v))
    print("ratio qmethod/raw exchange: %.2f" % (t["qmethod"] / t["raw"]))
    print("ratio eval_str/eval:        %.2f" % (t["eval_str"] / t["eval"]))

    stop.set()
    th.join()
    raw.close(linger=0)
    root.__socket__.close(linger=0)
    rep.close(linger=0)


if __name__ == "__main__":
    main()
