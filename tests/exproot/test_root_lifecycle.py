"""What an experiment object holds (its socket, its ZeroMQ context with its
threads and descriptors) goes with the object: a dropped object frees it at
once, without waiting for the cycle collector, and no order in which the
collector finalises an object, its context and its socket leaves a context
waiting for a socket that nobody closes."""
import gc
import os
import subprocess
import sys
import textwrap
import time

import pytest

import Vesk.Base.exproot as ex
from run_support import Recorder, make_root


def descriptors_and_threads():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def settled(expected, limit=5.0):
    """The process's descriptors and threads once they are back at
    `expected` (a server's side of a connection closes on its own time), or
    as they stand when `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    while descriptors_and_threads() != expected and time.monotonic() < deadline:
        time.sleep(0.02)
    return descriptors_and_threads()


def use_made(server, tmp_path):
    return ex.Root("127.0.0.1:1", 100)  # nothing listens: never connected


def use_served(server, tmp_path):
    root = ex.Root(server.addr, 2000)
    assert root.qmethod("dev-m") == 0.5 and root.wmethod("dev-a", 1) == "SUCCESS"
    return root


def use_ran(server, tmp_path):
    root = make_root(server, tmp_path, sweeps={"!dev-a": [1, 2, 3]}, run={"GRAPHER": "plot"},
                     point={"m": "&dev-m", "c": "$!dev-a * 2m"})
    root.run("N", True)
    return root


@pytest.mark.parametrize("use", [use_made, use_served, use_ran], ids=["made", "served", "ran"])
def test_dropped_objects_free_descriptors_and_threads_at_once(rep_server, tmp_path, use):
    server = rep_server(Recorder())
    use(server, tmp_path)  # what the first object brings for good (imports, caches)
    gc.collect()
    gc.disable()  # the collector idle: only what is freed at once counts
    try:
        before = settled(descriptors_and_threads(), 0.2)
        for _ in range(25):
            root = use(server, tmp_path)
            del root
        after = settled(before)
    finally:
        gc.enable()
    assert after == before


def run_child(code, timeout):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    return proc.stdout, proc.stderr


def test_objects_made_and_dropped_from_two_threads_never_hang():
    out, err = run_child("""
        import os, threading
        import Vesk.Base.exproot as ex

        peak = [0]

        def make(rounds, keep_itself):
            for i in range(rounds):
                root = ex.Root("127.0.0.1:1", 100)
                if keep_itself and i % 3 == 0:
                    root.keep(me=root)  # a cycle of the script's making: the collector reclaims it
                else:
                    peak[0] = max(peak[0], len(os.listdir("/proc/self/fd")))
                del root

        threads = [threading.Thread(target=make, args=(1500, keep)) for keep in (False, True)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("done", peak[0] < 200, flush=True)
    """, timeout=120)
    assert out == "done True\n", err


def test_a_collection_that_finalises_the_context_first_never_waits():
    """The collector clears the weak references by which ZeroMQ's own context
    finds its sockets before any finaliser runs, and finalises the youngest
    generation's objects first: an object that moved to an older generation
    while it was built (a collection during its construction) has its
    context and socket finalised before itself."""
    out, err = run_child("""
        import gc, os
        import Vesk.Base.exproot as ex

        class CollectedWhileBuilt(ex.Root):
            def connect(self):
                gc.collect(0)  # the object so far moves to an older generation
                ex.Root.connect(self)

        def threads():
            return len(os.listdir("/proc/self/task"))

        gc.disable()
        before = threads()
        for _ in range(3):
            root = CollectedWhileBuilt("127.0.0.1:1", 100)
            root.keep(me=root)  # reclaimed by the collector only
            del root
            gc.collect()
        print("done", threads() == before, flush=True)
    """, timeout=60)
    assert out == "done True\n", err
