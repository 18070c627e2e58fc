"""Peak memory of an instrument server per hostile message.

Each message goes to a fresh server process (bench_server.py); reported is
the growth of the server's peak resident memory (VmHWM after the reply minus
the resident memory before the message), in MB and as a ratio to the
message's size, next to the bound the server keeps: 64 MB + 4 x the message
size. The last rows are honest requests of the same sizes, the floor: the
server's own work for a message it accepts.

    python bench/bench_hostile_memory.py [--json]
"""
import argparse
import json
import os
import pickle
import socket
import struct
import subprocess
import sys
import time

import numpy as np
import zmq

HERE = os.path.abspath(os.path.dirname(__file__))
MB = 1 << 20


def uni(text):
    data = text.encode()
    return pickle.BINUNICODE + struct.pack("<I", len(data)) + data


def request(op, d):
    from Vesk.Utils import common

    return pickle.dumps(common.OP(op, d), 4)


def shared_lists(n):
    value = []
    for _ in range(n):
        value = [value, value]
    return pickle.dumps(value, 4)


def messages():
    from Vesk.Utils import common

    deep_key = pickle.dumps(common.OP(common.OP.SET, {"@K@": 0}), 2).replace(
        uni("@K@"), pickle.BININT1 + b"\x01" + pickle.TUPLE1 * 10 ** 6)
    memo = (b"\x80\x04" + pickle.BINBYTES8 + struct.pack("<Q", 64 * MB - 64) + bytes(64 * MB - 64) +
            pickle.POP + pickle.NEWTRUE + pickle.LONG_BINPUT + struct.pack("<I", 64 * MB - 32) + pickle.STOP)
    tuple_key = pickle.dumps(common.OP(common.OP.GET, "@K@"), 2).replace(
        uni("@K@"), pickle.EMPTY_DICT + pickle.EMPTY_TUPLE + (pickle.DUP + pickle.TUPLE2) * 45 +
        pickle.BININT1 + b"\0" + pickle.SETITEM)
    return [
        ("deep tuple key (10**6 levels)", deep_key),
        ("memo index inside 64 MB", memo),
        ("6 MB of EMPTY_SET", b"\x80\x04" + pickle.EMPTY_SET * (6 * MB) + pickle.STOP),
        ("shared lists, 2**40 unshared", shared_lists(40)),
        ("shared lists, 2**20 unshared", shared_lists(20)),
        ("shared tuple key in a GET", tuple_key),
        ("6 MB of EMPTY_LIST", b"\x80\x04" + pickle.EMPTY_LIST * (6 * MB) + pickle.STOP),
        ("list of 10**6 floats", request(common.OP.SET, {"plot-pts": [float(i) for i in range(10 ** 6)]})),
        ("honest: 64 MB float array", request(common.OP.SET, {"plot-pts": np.zeros(8 * MB)})),
        ("honest: 64 MB byte string", request(common.OP.SET, {"plot-pts": bytes(64 * MB)})),
        ("honest: 8 MB float array", request(common.OP.SET, {"plot-pts": np.zeros(MB)})),
    ]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def measure(message):
    import Vesk

    port = free_port()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(Vesk.__file__)))
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "bench_server.py"), str(port)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ctx = zmq.Context()
    try:
        assert proc.stdout.readline().strip().endswith("Server Is Created")
        assert proc.stdout.readline().strip() == "ready"
        sock = ctx.socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVTIMEO, 120000)
        sock.connect("tcp://127.0.0.1:%d" % port)
        sock.send(request("GET", ["port"]))
        sock.recv()
        time.sleep(0.2)
        before = status(proc.pid, "VmRSS")
        sock.send(message)
        reply = sock.recv()
        peak = status(proc.pid, "VmHWM")
        sock.close(linger=0)
        return peak - before, len(reply)
    finally:
        proc.kill()
        proc.wait()
        ctx.term()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    rows = []
    for name, message in messages():
        growth, reply = measure(message)
        bound = 64 * MB + 4 * len(message)
        rows.append({"message": name, "bytes": len(message), "growth_mb": growth / MB,
                     "ratio": growth / len(message), "bound_mb": bound / MB, "within": growth <= bound,
                     "reply_bytes": reply})
    if args.json:
        print(json.dumps(rows))
        return
    print("%-32s %12s %10s %12s %9s %7s %10s" % ("message", "bytes", "growth MB", "growth/size", "bound MB",
                                               "within", "reply B"))
    for r in rows:
        print("%-32s %12d %10.1f %12.2f %9.1f %7s %10d" % (r["message"], r["bytes"], r["growth_mb"], r["ratio"],
                                                          r["bound_mb"], r["within"], r["reply_bytes"]))


if __name__ == "__main__":
    main()
