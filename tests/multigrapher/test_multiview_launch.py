import multiprocessing
import queue
import time

from multiview_support import launch


def test_window_in_a_child_process_reads_a_real_queue():
    ctx = multiprocessing.get_context("spawn")
    fifo, report, stop = ctx.Queue(), ctx.Queue(), ctx.Event()
    child = ctx.Process(target=launch, args=(fifo, stop, report))
    child.start()
    try:
        for item in [("PN", ["f", "s"]), ("PXY", "(f,s)"), ("PD", (1.0, 2.0)), ("pd", 0), ("PD", (2.0, 4.0))]:
            fifo.put(item)
        wanted = {"pairs": [("f", "s")], "CN": ["f", "s"], "gen0": [[1.0, 2.0], [2.0, 4.0]], "drawn": [[2.0, 4.0]]}
        seen, deadline = None, time.monotonic() + 60
        while seen != wanted and time.monotonic() < deadline:
            try:
                seen = report.get(timeout=1)
            except queue.Empty:
                assert child.is_alive()
        assert seen == wanted
    finally:
        stop.set()
        child.join(60)
        if child.is_alive():
            child.kill()
    assert child.exitcode == 0
    fifo.close()
    report.close()
