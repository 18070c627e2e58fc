"""Peak memory and CPU time of an instrument server per hostile message.

Each message goes to a fresh server process (bench_server.py); reported is
the growth of the server's peak resident memory (VmHWM after the reply minus
the resident memory before the message), in MB and as a ratio to the
message's size, next to the bound the server keeps: 64 MB + 4 x the message
size, and the CPU time the server spent on the message, and the length of
its reply (a short error text when the message was refused, "SUCCESS" when
it was taken). The rows whose name begins with "honest" are requests
pickle.dumps writes, which the server takes where their objects stay within
24 MB + 3 x their size: the floor, its own work for a message it accepts
(the bound holds for them too: what the objects take plus the decoder's own
records).

    python bench/bench_hostile_memory.py [--json] [--only "honest"]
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
    from bench_hostile_cpu import big_leaf_int, chosen_int_keys, compare_bombs, dtype_text, equal_keys, text_keys
    from Vesk.Utils import common

    def stash(value):
        return request(common.OP.SET, {"plot-pts": value})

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
        ("compare bomb, 79 kB", compare_bombs(77000, 11, big_leaf_int)),
        ("compare bomb, 1 MB text leaves", compare_bombs(900 << 10, 11, lambda: uni("a" * 16000))),
        ("dtype text of 16 MiB", dtype_text(16 * MB)),
        ("8 MB array, no operation", pickle.dumps(np.array([b"\x01" * 8 * MB]), 4)),
        ("32 MB array, no operation", pickle.dumps(np.array([b"\x01" * 32 * MB]), 4)),
        ("32 MB bytes_ as a SET key", request(common.OP.SET, {np.bytes_(b"\x02" * 32 * MB): 1})),
        ("list of 10**6 floats", request(common.OP.SET, {"plot-pts": [float(i) for i in range(10 ** 6)]})),
        ("equal text keys, 8 MB", equal_keys(8 * MB, MB)),
        ("equal text keys, 64 of 64 kB", equal_keys(8 * MB, 64 << 10, 64, 64)),
        ("text in tuple keys, 8 MB", text_keys(8 * MB, 4 << 10)),
        ("text in frozenset keys, 8 MB", text_keys(8 * MB, 4 << 10, True)),
        ("SET of 110000 keys 2**20 apart", stash({k << 20: None for k in range(110000)})),
        ("8 MB of integer keys 2**20 apart", chosen_int_keys(8 * MB, 1 << 20)),
        ("honest: 60000 float64 scalars", stash(list(np.arange(60000.0)))),
        # pickle.loads builds more than 24 MB + 3 x its size for this one: refused
        ("honest, past the bound: 300000 scalars", stash(list(np.arange(300000.0)))),
        ("honest: 100000 (int, float) pairs", stash([(i, float(i)) for i in range(100000)])),
        ("honest: 300000 (int, float) pairs", stash([(i, float(i)) for i in range(300000)])),
        ("honest: 70000 complex numbers", stash([complex(i, -i) for i in range(70000)])),
        ("honest: 50000 (int, int) keys", stash({(i, -i): i for i in range(50000)})),
        ("honest: 50000 dicts in a list", stash([{"a": i, "b": float(i)} for i in range(50000)])),
        ("honest: thirty 1 MB texts", stash(["%d" % i + "a" * MB for i in range(30)])),
        ("honest: 20 1 MB arrays, protocol 2",
         pickle.dumps(common.OP(common.OP.SET, {"plot-pts": [np.random.rand(1 << 17) for _ in range(20)]}), 2)),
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


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
        before, cpu = status(proc.pid, "VmRSS"), cpu_seconds(proc.pid)
        sock.send(message)
        reply = sock.recv()
        peak = status(proc.pid, "VmHWM")
        sock.close(linger=0)
        return peak - before, len(reply), cpu_seconds(proc.pid) - cpu
    finally:
        proc.kill()
        proc.wait()
        ctx.term()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--only", default="", help="messages whose name holds this text")
    args = parser.parse_args()
    rows = []
    for name, message in messages():
        if args.only not in name:
            continue
        growth, reply, cpu = measure(message)
        bound = 64 * MB + 4 * len(message)
        rows.append({"message": name, "bytes": len(message), "growth_mb": growth / MB,
                     "ratio": growth / len(message), "bound_mb": bound / MB, "within": growth <= bound,
                     "reply_bytes": reply, "cpu_s": cpu})
    if args.json:
        print(json.dumps(rows))
        return
    print("%-32s %12s %10s %12s %9s %7s %10s %7s" % ("message", "bytes", "growth MB", "growth/size", "bound MB",
                                                    "within", "reply B", "CPU s"))
    for r in rows:
        print("%-32s %12d %10.1f %12.2f %9.1f %7s %10d %7.2f" % (r["message"], r["bytes"], r["growth_mb"],
                                                                r["ratio"], r["bound_mb"], r["within"],
                                                                r["reply_bytes"], r["cpu_s"]))


if __name__ == "__main__":
    main()
