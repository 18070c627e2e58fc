"""Benchmark of Vesk.Utils.datafile.data_write against raw h5py.

Writes one run of three scalar channels and one trace channel in the run
engine's chunk pattern (a first chunk of one point, then one chunk every
CHUNK points, the rest at the end) twice, into two files: once through
`datafile.data_write` and once through plain h5py doing the same
open / group lookup / create-or-get / resize / write / close sequence.
The two writers take turns chunk by chunk, so both see the same machine
state; the table reports their summed times and the ratio.

    PYTHONPATH=build/<dir>/pkg /usr/bin/python3 bench/bench_datafile.py --points 200
"""

import argparse
import os
import shutil
import tempfile
import time

import h5py
import numpy as np

from Vesk.Utils import datafile


NAMES = ["TR", "A", "B", "C"]  # trace channel first, then the point channels
LOG_KEY = "LOG_0"


def raw_write(fn, chunk, names, log_key):
    with h5py.File(fn, "a") as f:
        run = f[log_key] if log_key in f else f.create_group(log_key)
        group = run["DATA"] if "DATA" in run else run.create_group("DATA")
        for name, values in zip(names, chunk):
            if name in group:
                ds = group[name]
            else:
                arr = np.asarray(values)
                point = arr.shape[1:]
                ds = group.create_dataset(name, shape=(0,) + point, chunks=arr.shape,
                                          maxshape=(None,) + point, dtype=arr.dtype)
            n = len(values)
            length = ds.shape[0]
            ds.resize((length + n,) + ds.shape[1:])
            ds[length:length + n] = values


def chunks(points, every, trace_len, rng):
    """The chunks a run engine hands over: lists of per-point values."""
    trace = rng.standard_normal(trace_len)
    pending = [[] for _ in NAMES]
    for idx in range(points):
        pending[0].append(trace)
        for k in range(1, len(NAMES)):
            pending[k].append(float(idx * k) + 0.25)
        if idx % every == 0:
            yield pending
            pending = [[] for _ in NAMES]
    if pending[0]:
        yield pending


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=100_000)
    ap.add_argument("--trace", type=int, default=1000, help="samples of the trace channel")
    ap.add_argument("--chunk", type=int, default=100, help="points per chunk after the first")
    ap.add_argument("--dir", default=None, help="directory for the two files (default: a temp dir)")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="bench_datafile_", dir=args.dir)
    try:
        ours = os.path.join(workdir, "ours.hdf5")
        raw = os.path.join(workdir, "raw.hdf5")
        datafile.create_basic(ours, {}, list(NAMES))
        datafile.create_basic(raw, {}, list(NAMES))
        rng = np.random.default_rng(7)
        t_ours = t_raw = 0.0
        writes = 0
        for i, chunk in enumerate(chunks(args.points, args.chunk, args.trace, rng)):
            order = (0, 1) if i % 2 == 0 else (1, 0)
            for which in order:
                t0 = time.perf_counter()
                if which == 0:
                    datafile.data_write(ours, chunk, NAMES, LOG_KEY)
                    t_ours += time.perf_counter() - t0
                else:
                    raw_write(raw, chunk, NAMES, LOG_KEY)
                    t_raw += time.perf_counter() - t0
            writes += 1

        with h5py.File(ours, "r") as a, h5py.File(raw, "r") as b:
            for name in NAMES:
                x = a[LOG_KEY]["DATA"][name]
                y = b[LOG_KEY]["DATA"][name]
                if x.shape != y.shape or not np.array_equal(x[()], y[()]):
                    raise SystemExit("the two files differ in channel " + name)
            size = os.path.getsize(ours)

        print(f"points {args.points}, trace {args.trace} samples, chunk {args.chunk}, "
              f"{writes} writes, file {size / 1e6:.1f} MB")
        print(f"{'writer':<22}{'total s':>10}{'per write ms':>14}")
        print(f"{'datafile.data_write':<22}{t_ours:>10.3f}{1e3 * t_ours / writes:>14.3f}")
        print(f"{'raw h5py':<22}{t_raw:>10.3f}{1e3 * t_raw / writes:>14.3f}")
        print(f"{'ratio (target <= 1.2)':<22}{t_ours / t_raw:>10.3f}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
