"""Benchmark of Vesk.Utils.datafile: run-file layout and write cost.

Layout: two runs written the way the run engine writes them (sweep values at
the start, a first chunk of one point, then one chunk every `cz` points, the
rest at the end; `cz` is the length of the last sweep, at least 10), with
three float channels:
  * a 100,000-point 1-D run and a 300 x 300 run (--layout-points);
  * file size as a ratio to the raw bytes of the data it holds (every
    dataset's values, names included);
  * the time h5py takes to read every channel of the run back, as a ratio to
    reading the same arrays from a file in which h5py chose the chunks itself
    (`chunks=True`). Best of several reads, the two files read in turn.

Write cost: one run of three scalar channels and one trace channel in the
engine's chunk pattern, written twice, chunk by chunk in turn: through
`datafile.data_write` and through plain h5py doing the same open / group
lookup / create-or-get / resize / write / close sequence with the same chunk
shape. Reported as the ratio of their summed times.

    PYTHONPATH=build/<dir>/pkg /usr/bin/python3 bench/bench_datafile.py
"""

import argparse
import math
import os
import shutil
import tempfile
import time

import h5py
import numpy as np

from Vesk.Utils import datafile


LOG_KEY = "LOG_0"


# ---------------------------------------------------------------- engine's chunks

def engine_chunks(points, cz, columns):
    """The chunks a run engine hands over: `columns(idx)` gives the values of
    one point; a first write after run index 0, then after every multiple of
    `cz`, the rest at the end."""
    pending = None
    for idx in range(points):
        values = columns(idx)
        if pending is None:
            pending = [[] for _ in values]
        for column, value in zip(pending, values):
            column.append(value)
        if idx % cz == 0:
            yield pending
            pending = None
    if pending is not None:
        yield pending


# ---------------------------------------------------------------- layout

def write_run(fn, sweeps, names):
    """A run file of `sweeps` (name -> values, slowest first) with the float
    channels `names`: the last sweep's value and values derived from it."""
    lengths = [len(v) for v in sweeps.values()]
    points = int(np.prod(lengths))
    last = list(sweeps.values())[-1]
    datafile.create_basic(fn, {k: 0 for k in sweeps}, list(names))
    datafile.vol_write(fn, dict(sweeps), LOG_KEY)
    cz = max(10, lengths[-1])

    def columns(idx):
        x = float(last[idx % lengths[-1]])
        return [x, x * 2e-3 + idx, x * 1e3 - 0.5 * idx][:len(names)]

    for chunk in engine_chunks(points, cz, columns):
        datafile.data_write(fn, chunk, list(names), LOG_KEY)


def raw_bytes(fn):
    total = 0
    with h5py.File(fn, "r") as f:
        def add(_, obj):
            nonlocal total
            if isinstance(obj, h5py.Dataset):
                total += obj.size * obj.dtype.itemsize
        f.visititems(add)
    return total


def read_channels(fn):
    with h5py.File(fn, "r") as f:
        group = f[LOG_KEY]["DATA"]
        return {name: group[name][()] for name in group}


def h5py_chunked_copy(src, dst):
    """The channel arrays of `src` in a file where h5py picks the chunks."""
    arrays = read_channels(src)
    with h5py.File(dst, "w") as f:
        group = f.create_group(LOG_KEY).create_group("DATA")
        for name, values in arrays.items():
            group.create_dataset(name, data=values, chunks=True, maxshape=(None,) + values.shape[1:])
    return arrays


def best_read_times(a, b, repeats):
    ta = tb = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        read_channels(a)
        ta = min(ta, time.perf_counter() - t0)
        t0 = time.perf_counter()
        read_channels(b)
        tb = min(tb, time.perf_counter() - t0)
    return ta, tb


def layout_cases(workdir, repeats, points):
    side = max(2, round(math.sqrt(0.9 * points)))  # 300 x 300 for 100,000 points
    cases = [
        ("1-D {} points".format(points), {"x": np.linspace(0, 1, points)}),
        ("2-D {0} x {0}".format(side), {"y": np.linspace(0, 1, side), "x": np.linspace(-1, 1, side)}),
    ]
    names = ["x", "A", "B"]
    print(f"{'run (3 float channels)':<24}{'file MB':>9}{'raw MB':>9}{'size ratio':>12}"
          f"{'read ms':>10}{'h5py ms':>10}{'read ratio':>12}")
    for label, sweeps in cases:
        fn = os.path.join(workdir, "run.hdf5")
        ref = os.path.join(workdir, "ref.hdf5")
        write_run(fn, sweeps, names)
        arrays = h5py_chunked_copy(fn, ref)
        for name, values in read_channels(fn).items():
            if not np.array_equal(values, arrays[name]):
                raise SystemExit("the two files differ in channel " + name)
        size, raw = os.path.getsize(fn), raw_bytes(fn)
        t_ours, t_ref = best_read_times(fn, ref, repeats)
        print(f"{label:<24}{size / 1e6:>9.2f}{raw / 1e6:>9.2f}{size / raw:>12.2f}"
              f"{t_ours * 1e3:>10.2f}{t_ref * 1e3:>10.2f}{t_ours / t_ref:>12.2f}")
        os.remove(fn)
        os.remove(ref)
    print("targets: size ratio <= 1.5, read ratio <= 3")


# ---------------------------------------------------------------- write cost

def raw_write(fn, chunk, names, log_key, chunk_rows):
    with h5py.File(fn, "a") as f:
        run = f[log_key] if log_key in f else f.create_group(log_key)
        group = run["DATA"] if "DATA" in run else run.create_group("DATA")
        for name, values in zip(names, chunk):
            if name in group:
                ds = group[name]
            else:
                arr = np.asarray(values)
                point = arr.shape[1:]
                ds = group.create_dataset(name, shape=(0,) + point, chunks=(chunk_rows[name],) + point,
                                          maxshape=(None,) + point, dtype=arr.dtype)
            n = len(values)
            length = ds.shape[0]
            ds.resize((length + n,) + ds.shape[1:])
            ds[length:length + n] = values


def write_cost(workdir, points, trace_len, every):
    names = ["TR", "A", "B", "C"]  # trace channel first, then the point channels
    ours = os.path.join(workdir, "ours.hdf5")
    raw = os.path.join(workdir, "raw.hdf5")
    datafile.create_basic(ours, {}, list(names))
    datafile.create_basic(raw, {}, list(names))
    trace = np.random.default_rng(7).standard_normal(trace_len)

    def columns(idx):
        return [trace] + [float(idx * k) + 0.25 for k in range(1, len(names))]

    chunk_rows = None
    t_ours = t_raw = 0.0
    writes = 0
    for i, chunk in enumerate(engine_chunks(points, every, columns)):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        if chunk_rows is None:
            # the raw writer makes the same HDF5 chunks as data_write
            datafile.data_write(ours, chunk, names, LOG_KEY)
            with h5py.File(ours, "r") as f:
                chunk_rows = {n: f[LOG_KEY]["DATA"][n].chunks[0] for n in names}
            raw_write(raw, chunk, names, LOG_KEY, chunk_rows)
            continue
        for which in order:
            t0 = time.perf_counter()
            if which == 0:
                datafile.data_write(ours, chunk, names, LOG_KEY)
                t_ours += time.perf_counter() - t0
            else:
                raw_write(raw, chunk, names, LOG_KEY, chunk_rows)
                t_raw += time.perf_counter() - t0
        writes += 1

    with h5py.File(ours, "r") as a, h5py.File(raw, "r") as b:
        for name in names:
            x = a[LOG_KEY]["DATA"][name]
            y = b[LOG_KEY]["DATA"][name]
            if x.shape != y.shape or x.chunks != y.chunks or not np.array_equal(x[()], y[()]):
                raise SystemExit("the two files differ in channel " + name)
    print(f"\nwrite cost: points {points}, trace {trace_len} samples, chunk {every}, {writes} timed writes")
    print(f"{'writer':<22}{'total s':>10}{'per write ms':>14}")
    print(f"{'datafile.data_write':<22}{t_ours:>10.3f}{1e3 * t_ours / writes:>14.3f}")
    print(f"{'raw h5py':<22}{t_raw:>10.3f}{1e3 * t_raw / writes:>14.3f}")
    print(f"{'ratio (target <= 1.2)':<22}{t_ours / t_raw:>10.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=7, help="reads per file in the layout cases")
    ap.add_argument("--points", type=int, default=20_000, help="points of the write-cost run")
    ap.add_argument("--trace", type=int, default=1000, help="samples of the write-cost trace channel")
    ap.add_argument("--chunk", type=int, default=100, help="points per chunk after the first")
    ap.add_argument("--layout-points", type=int, default=100_000,
                    help="points of the 1-D layout case (the 2-D case about as many)")
    ap.add_argument("--dir", default=None, help="directory for the files (default: a temp dir)")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="bench_datafile_", dir=args.dir)
    try:
        layout_cases(workdir, args.repeats, args.layout_points)
        write_cost(workdir, args.points, args.trace, args.chunk)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
