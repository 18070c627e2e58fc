"""Helpers of the fault scenarios: an experiment object over the fault
server's "dev" driver, and the run file read back."""
import os
import time

from Vesk.Base import exproot as ex
from Vesk.Utils import datafile

SWEEP = "!dev-x"  # the swept instrument setting; its channel has the same name


def build_root(addr, save_dir, values, timeout=2000, trace=False, grapher=False, outer=0, run=None):
    """A Root that sweeps dev-x over `values` (inside an outer sweep "rep" of
    `outer` values when `outer` is given, so that chunks are written every 10
    points; a list of sizes gives the outer sweeps "rep", "rep1", ..., the
    first slowest) and records the point channels "v" (dev-v, which the driver
    answers with 2 * x + 1) and "k" (dev-count: how many writes of x the
    instrument has had, 1, 2, 3, ... at the points of one run), and the trace
    channel "tr" (dev-trace) when asked."""
    root = ex.Root(addr, TIMEOUT=timeout)
    attrs = {"SAVE_PATH_MAJ": os.fspath(save_dir), "SAVE_PATH_MNR": "exp",
             "POINT": {"v": "&dev-v", "k": "&dev-count"}}
    if trace:
        attrs["TRACE"] = {"tr": "&dev-trace"}
    if grapher:
        attrs["GRAPHER"] = "plot"
    attrs.update(run or {})
    root.load({"RUN": attrs})
    for i, n in enumerate([outer] if isinstance(outer, int) and outer else outer or []):
        root.set("rep%s" % (i or ""), ex.vol(list(range(n))))
    root.set(SWEEP, ex.vol(list(values)))
    return root


def recorded(root):
    """The channel rows of the root's latest run as stored in its run file:
    channel name -> list (empty when nothing was written)."""
    run = datafile.load(root.DATA_FILE)[root.LOG_KEY]
    return {name: run["DATA"][name].tolist() if name in run["DATA"] else []
            for name in root.CHANNEL_NAMES}


def expected_v(xs):
    return [2.0 * x + 1.0 for x in xs]


def wait_until(predicate, limit=30.0, step=0.01):
    """Polls `predicate` until it is true; False when `limit` seconds pass."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


def sweep_values(n):
    return [float(i) for i in range(n)]
