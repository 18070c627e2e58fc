"""The live-plot window keeping up with a run.

fed: the window started as a launcher starts it (its own process, `run` on a
multiprocessing queue), fed by a producer in another process at a steady
rate: 1000-point sweeps (a PRoll after each) of 17 channels. Reported: the
longest tick, the longest time the window's event loop went without serving
a timer (what a key press or a close would wait), the messages still waiting
one second after the producer stopped, how long the window took to catch up,
and one full redraw of the seven filled layers as the window does it
(`updatePlot(True)`). The targets: nothing waiting one second after the
producer stops, and no tick longer than the drain budget (50 ms) plus one
full redraw.

memory: the window run as in `fed`, fed a steady rate of sweeps that roll
(1000 points a second, 1000-point sweeps of 4 channels, for 180 s by
default); its resident memory is read every half second, and its growth
over the last two thirds of the run, long after the seven generations are
full, is fitted by a line and reported per hour. The target: flat, within
the scatter of the allocator (about 1 MiB an hour here; 16 MiB an hour
before the window kept its symbol's brush and its paint buffers, and some
100 MiB an hour under the lab's launcher).

points_tick: the window's ticks over 1,000 queued Points messages until the
queue is empty, against the floor: a bare loop that takes the same messages
from the same queue, appends the values and calls setData on the seven
curves once. The two take turns round by round, from the same history, in
one run; the table reports their best times and the ratio.

paint: what a redraw and its paint cost with the window's kept paint
buffers against pyqtgraph's own (a new array whenever a curve's length
changes), the two taking turns on the same window and data: seven layers of
--layer-points points (a 2-D scan: every paint the same lengths), the newest
of them growing by 25 points a paint (cut back before each turn), and a 20-point layer after a cleared
--long-points sweep of log-spaced x. Medians; the ratio kept / own.

million: the window run as a launcher runs it, its points data set already
holding a --long-points sweep (1,000,000 by default) of numpy floats, fed
the sweep's next points at --rate for --million-seconds; keys posted at a
steady pace and then a close: how long the longest key and the close waited
(goal: about a second).

    PYTHONPATH=build/<dir>/pkg QT_QPA_PLATFORM=offscreen /usr/bin/python3 bench/bench_liveplot.py
"""
import argparse
import multiprocessing
import os
import queue
import threading
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PyQt5 import QtWidgets  # noqa: E402  (PyQt5 before pyqtgraph)
import numpy as np  # noqa: E402

from Vesk.Utils import liveplot as lp  # noqa: E402

import buffer_turns  # noqa: E402  (beside this file)

NAMES = ["a", "b", "c"]
DRAIN_BUDGET = 0.05  # seconds a tick may take messages before it redraws


# ------------------------------------------------------------------ fed

def channel_names(channels):
    return ["x"] + ["ch%02d" % k for k in range(1, channels)]


def produce(fifo, sent, stopped_at, rate, seconds, sweep, channels):
    """The producer: CN, then `rate` Points a second for `seconds`, a PRoll
    after every `sweep` points; counts what it sent in `sent` and marks its
    end (time.monotonic, shared by the processes of one machine)."""
    from Vesk.Utils import liveplot

    fifo.put(liveplot.CN("P", channel_names(channels)))
    start = time.monotonic()
    n = 0
    while True:
        now = time.monotonic() - start
        if now >= seconds:
            break
        due = int(now * rate)
        while n < due:
            k = n % sweep
            x = k / sweep
            values = [x] + [np.sin(6.0 * x + c) + 0.1 * c + 0.01 * (n // sweep) for c in range(1, channels)]
            fifo.put(liveplot.Points(values))
            n += 1
            if k == sweep - 1:
                fifo.put(liveplot.PRoll())
        sent.value = n
        time.sleep(0.005)
    sent.value = n
    stopped_at.value = time.monotonic()
    fifo.close()


class Inlet:
    """The window's queue, as a launcher hands it over, with the bench's
    counts: the messages taken, and the backlog one second after the
    producer stopped. Past `limit` seconds after the stop it answers empty,
    so that a tick that would never end ends there."""

    def __init__(self, fifo, sent, stopped_at, sweep, limit):
        self.fifo = fifo
        self.sent = sent
        self.stopped_at = stopped_at
        self.per_sweep = sweep + 1  # Points and the PRoll behind them
        self.limit = limit
        self.taken = 0  # messages taken, the CN not counted
        self.backlog = None
        self.caught_up = None
        self.cut = False

    def waiting(self):
        """Messages the producer sent that the window has not taken."""
        points = self.sent.value
        return points + points // (self.per_sweep - 1) - self.taken

    def empty(self):
        stop = self.stopped_at.value
        if stop:
            now = time.monotonic()
            if self.backlog is None and now >= stop + 1.0:
                self.backlog = self.waiting()
            if self.caught_up is None and self.waiting() == 0:
                self.caught_up = now - stop
            if now >= stop + self.limit:
                self.cut = True
                return True
        return self.fifo.empty()

    def get(self):
        item = self.fifo.get()
        if type(item).__name__ != "CN":
            self.taken += 1
        return item


def consume(fifo, sent, stopped_at, out, sweep, limit):
    """The window, run as a launcher runs it; its figures go to `out`."""
    from PyQt5 import QtCore
    from Vesk.Utils import liveplot

    inlet = Inlet(fifo, sent, stopped_at, sweep, limit)
    ticks, redraws, layers = [], [], []
    drawn, tick_draws = [], []  # redraw seconds within the current tick; per tick
    gaps = [0.0]

    class Window(liveplot.RTP):
        def update(self):
            drawn.clear()
            t = time.perf_counter()
            liveplot.RTP.update(self)
            ticks.append(time.perf_counter() - t)
            tick_draws.append(sum(drawn))

        def updatePlot(self, f):
            t = time.perf_counter()
            liveplot.RTP.updatePlot(self, f)
            drawn.append(time.perf_counter() - t)

        def initGui(self):
            liveplot.RTP.initGui(self)
            self.resize(1200, 800)
            last = [time.perf_counter()]

            def probe():  # a 10 ms timer: how long the event loop went without serving it
                now = time.perf_counter()
                gaps[0] = max(gaps[0], now - last[0])
                last[0] = now

            def check():
                done = inlet.backlog is not None and (inlet.caught_up is not None or inlet.cut)
                if done:
                    self.bench_timers[1].stop()
                    for _ in range(20):  # one full redraw of the filled layers, as a tick ends
                        t = time.perf_counter()
                        self.updatePlot(True)
                        redraws.append(time.perf_counter() - t)
                    layers.extend(len(self.P.D[k][0]) for k in range(7))
                    self.close()

            self.bench_timers = [QtCore.QTimer(), QtCore.QTimer()]
            self.bench_timers[0].timeout.connect(probe)
            self.bench_timers[0].start(10)
            self.bench_timers[1].timeout.connect(check)
            self.bench_timers[1].start(100)

    w = Window()
    w.run(inlet)
    out.put({"ticks": len(ticks), "longest": max(ticks),
             "longest_drain": max(t - d for t, d in zip(ticks, tick_draws)), "longest_redraw": max(tick_draws), "p50": float(np.median(ticks)),
             "p99": float(np.percentile(ticks, 99)),
             "gap": gaps[0], "backlog": inlet.backlog, "caught_up": inlet.caught_up, "cut": inlet.cut,
             "taken": inlet.taken, "sent": inlet.waiting() + inlet.taken, "redraw": float(np.median(redraws)),
             "layers": layers})


def bench_fed(rate=700, seconds=30.0, sweep=1000, channels=17, limit=30.0):
    """The window fed from a producer process; a dict of its figures."""
    ctx = multiprocessing.get_context("spawn")
    fifo, out = ctx.Queue(), ctx.Queue()
    sent, stopped_at = ctx.Value("q", 0), ctx.Value("d", 0.0)
    window = ctx.Process(target=consume, args=(fifo, sent, stopped_at, out, sweep, limit))
    producer = ctx.Process(target=produce, args=(fifo, sent, stopped_at, rate, seconds, sweep, channels))
    window.start()
    producer.start()
    try:
        result = out.get(timeout=seconds + limit + 120)
    finally:
        window.join(30)
        # a producer whose messages the window never took waits on the pipe
        for p in (window, producer):
            p.join(5)
            if p.is_alive():
                p.terminate()
                p.join()
    return result


def print_fed(r, rate, seconds):
    budget_plus_redraw = DRAIN_BUDGET + r["redraw"]
    print("live plot fed {}/s for {:.0f} s: {} messages sent, {} taken in {} ticks".format(
        rate, seconds, r["sent"], r["taken"], r["ticks"]))
    print("  longest tick {:8.1f} ms (median {:.1f} ms, 99% {:.1f} ms; budget + one full redraw {:.1f} ms){}".format(
        1e3 * r["longest"], 1e3 * r["p50"], 1e3 * r["p99"], 1e3 * budget_plus_redraw,
        "  cut by the bench" if r["cut"] else ""))
    print("  in the ticks: longest drain {:.1f} ms, longest redraw {:.1f} ms".format(
        1e3 * r["longest_drain"], 1e3 * r["longest_redraw"]))
    print("  event loop unserved at most {:8.1f} ms".format(1e3 * r["gap"]))
    print("  waiting 1 s after the producer stopped: {}; caught up {}".format(
        r["backlog"], "after {:.2f} s".format(r["caught_up"]) if r["caught_up"] is not None else "never"))
    ok = r["backlog"] == 0 and r["longest"] <= budget_plus_redraw
    print("  target (nothing waiting, tick <= budget + redraw): {}".format("met" if ok else "MISSED"))


# ------------------------------------------------------------------ memory

def resident_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def consume_watching_memory(fifo, stopped_at, out):
    """The window, run as a launcher runs it, reading its resident memory
    every half second; closes once the producer stopped and the queue was
    found empty, and puts [(seconds, KiB)] on `out`."""
    from PyQt5 import QtCore
    from Vesk.Utils import liveplot

    samples = []
    start = time.monotonic()

    class Window(liveplot.RTP):
        def initGui(self):
            liveplot.RTP.initGui(self)
            self.resize(1200, 800)

            def sample():
                samples.append((time.monotonic() - start, resident_kib()))
                if stopped_at.value and fifo.empty():
                    self.close()

            self.bench_timer = QtCore.QTimer()
            self.bench_timer.timeout.connect(sample)
            self.bench_timer.start(500)

    Window().run(fifo)
    out.put(samples)


def bench_memory(rate=1000, seconds=180.0, sweep=1000, channels=4):
    """The window's resident memory while it runs: (KiB after the first third
    of the run, growth in MiB an hour after that, samples fitted)."""
    ctx = multiprocessing.get_context("spawn")
    fifo, out = ctx.Queue(), ctx.Queue()
    sent, stopped_at = ctx.Value("q", 0), ctx.Value("d", 0.0)
    window = ctx.Process(target=consume_watching_memory, args=(fifo, stopped_at, out))
    producer = ctx.Process(target=produce, args=(fifo, sent, stopped_at, rate, seconds, sweep, channels))
    window.start()
    producer.start()
    try:
        samples = out.get(timeout=seconds + 120)
    finally:
        for p in (producer, window):
            p.join(30)
            if p.is_alive():
                p.terminate()
                p.join()
    # the seven generations full and the next one started, and the caches
    # of the allocator, numpy and Qt settled (some 40 s here): the last two
    # thirds of the run
    full = max(8 * sweep / rate + 5.0, seconds / 3)
    kept = [(t, kib) for t, kib in samples if full <= t <= seconds]
    times = np.array([t for t, _ in kept])
    kib = np.array([k for _, k in kept], dtype=float)
    slope = np.polyfit(times, kib, 1)[0] if len(kept) >= 2 else float("nan")  # KiB a second
    return kib[0] if len(kib) else float("nan"), slope * 3600 / 1024, len(kept)


def print_memory(r, rate, seconds, sweep=1000):
    first, per_hour, n = r
    print("live plot memory, {}/s in {}-point sweeps rolled, {:.0f} s: {:.1f} MiB after the first third; "
          "growth after that {:+.1f} MiB an hour ({} samples)".format(
              rate, sweep, seconds, first / 1024, per_hour, n))


# ------------------------------------------------------------------ points_tick

def window_with_history(older):
    """A shown window whose points history holds six older series of
    `older` points each and an empty newest layer."""
    w = lp.RTP()
    w.initGui()
    w.resize(800, 600)
    w.show()
    w.fifo = queue.Queue()
    w.fifo.put(lp.CN("P", NAMES))
    for s in range(6):
        for k in range(older):
            w.fifo.put(lp.Points([float(k), np.sin(0.1 * k + s), 1j * k]))
        w.fifo.put(lp.PRoll())
    while not w.fifo.empty():
        w.update()
    return w


def messages(n):
    return [lp.Points([float(k), 1.5 + np.cos(0.05 * k), 1j * k]) for k in range(n)]


def fill(q, msgs):
    for m in msgs:
        q.put(m)


def tick(w, saved, msgs):
    """The window's ticks until the queued messages are taken; seconds."""
    w.P.D = [[list(e) for e in layer] for layer in saved]
    fill(w.fifo, msgs)
    t = time.perf_counter()
    while not w.fifo.empty():
        w.update()
    return time.perf_counter() - t


def bare(w, saved, msgs):
    """The floor: the same messages from the same queue, one append per
    value, then setData on the seven curves once, the newest layer handed
    over as arrays; seconds."""
    layers = [[list(e) for e in layer] for layer in saved]
    older = [(np.real(layer[0]), np.abs(layer[1])) for layer in layers]
    curves = [w.plots[i] for i in range(6, -1, -1)]
    newest = layers[0]
    q = w.fifo
    fill(q, msgs)
    t = time.perf_counter()
    while not q.empty():
        arg = q.get().arg
        for entry, value in zip(newest, arg):
            entry.append(value)
    for i, curve in enumerate(curves[:-1]):
        curve.setData(*older[6 - i])
    curves[-1].setData(np.asarray(newest[0]), np.asarray(newest[1]))
    return time.perf_counter() - t


def bench_points_tick(n=1000, older=200, rounds=3):
    """Best seconds of the window's ticks and of the bare loop, and their ratio."""
    w = window_with_history(older)
    saved = [[list(e) for e in layer] for layer in w.P.D]
    msgs = messages(n)
    best_tick = best_bare = float("inf")
    for _ in range(rounds):
        best_tick = min(best_tick, tick(w, saved, msgs))
        best_bare = min(best_bare, bare(w, saved, msgs))
    w.close()
    return best_tick, best_bare, best_tick / best_bare


# ------------------------------------------------------------------ paint

def drained(w, msgs):
    for m in msgs:
        w.fifo.put(m)
    while not w.fifo.empty():
        w.update()
    w.update()


def redraw_and_paint(w):
    """Seconds of one full redraw (as a tick ends) and the paint after it."""
    t = time.perf_counter()
    w.updatePlot(True)
    w.plt.grab()
    return time.perf_counter() - t


def side_by_side(w, step, rounds):
    return buffer_turns.side_by_side(list(w.plots.values()), step, rounds)


def paint_window():
    w = lp.RTP()
    w.initGui()
    w.resize(1200, 800)
    w.show()
    w.fifo = queue.Queue()
    drained(w, [lp.CN("P", NAMES)])
    return w


def sweep_messages(x):
    return [lp.Points([np.float64(a), np.float64(np.sin(3.0 * a)), np.float64(0.5)]) for a in x]


def bench_paint(layer_points=1000, long_points=200_000, rounds=9):
    """(case, short name, kept seconds, own seconds) of each paint case."""
    rows = []
    w = paint_window()
    # a 2-D scan: seven layers of the same length, x not evenly spaced
    x = np.sort(np.random.default_rng(1).uniform(0.0, 1.0, layer_points))
    msgs = []
    for _ in range(7):
        msgs += sweep_messages(x) + [lp.PRoll()]
    drained(w, msgs[:-1])
    rows.append(("2-D scan, 7 layers of %d points" % layer_points, "2-D scan") + side_by_side(w, lambda: redraw_and_paint(w), rounds))
    # the newest layer growing by 25 points a paint (cut back before each turn)
    drained(w, [lp.PRoll()] + sweep_messages(x))
    added = [m.arg for m in sweep_messages(np.linspace(1.0, 1.1, 25))]

    def grown():
        for values in w.P.D[0]:
            del values[layer_points:]
        for values in added:
            w.P.up(values)
        return redraw_and_paint(w)

    rows.append(("newest layer of %d + 25 points a paint" % layer_points, "growing") + side_by_side(w, grown, rounds))
    w.close()
    # a short layer after a long sweep drawn point by point
    w = paint_window()
    x = np.geomspace(1.0, 1e3, long_points)
    for m in sweep_messages(x):
        w.P.up(m.arg)
    drained(w, [lp.CN("P", NAMES)])
    w.plt.grab()
    drained(w, [lp.Clear()] + sweep_messages(np.arange(20.0)))
    rows.append(("20 points after a %d-point sweep" % long_points, "short after long")
                + side_by_side(w, lambda: redraw_and_paint(w), rounds))
    w.close()
    return rows


def print_paint(rows):
    print("{:<44}{:>12}{:>12}{:>8}".format("paint (redraw and paint)", "kept ms", "own ms", "ratio"))
    for case, _, kept, own in rows:
        print("{:<44}{:>12.2f}{:>12.2f}{:>8.2f}".format(case, 1e3 * kept, 1e3 * own, kept / own))
    print("live paint kept/own: " + "; ".join("{} {:.2f}x ({:.2f}/{:.2f} ms)".format(
        short, kept / own, 1e3 * kept, 1e3 * own) for _, short, kept, own in rows))


# ------------------------------------------------------------------ million

def consume_long_sweep(fifo, shared, out, long_points):
    """The window run as a launcher runs it, its data set holding a sweep of
    `long_points` numpy points; a helper thread posts keys while
    `shared['keys']` is raised and a close once `shared['close']` is."""
    from PyQt5 import QtCore, QtGui
    from PyQt5 import QtWidgets as W
    from Vesk.Utils import liveplot

    timing = {"keys": [], "posted": []}

    class Window(liveplot.RTP):
        def initGui(self):
            liveplot.RTP.initGui(self)
            self.resize(1200, 800)

        def keyPressEvent(self, event):
            if timing["posted"]:
                timing["keys"].append(time.monotonic() - timing["posted"].pop(0))
            liveplot.RTP.keyPressEvent(self, event)

    w = Window()
    w.P.setCN(channel_names(3))
    k = np.arange(long_points, dtype=np.float64)
    for a, b, c in zip(k, np.sin(0.001 * k + 1.0), np.cos(0.001 * k)):
        w.P.up([a, b, c])

    def helper():
        while not shared["close"].value:
            if shared["keys"].value and len(timing["posted"]) == 0:
                timing["posted"].append(time.monotonic())
                key = QtGui.QKeyEvent(QtCore.QEvent.KeyPress, QtCore.Qt.Key_P, QtCore.Qt.NoModifier)
                W.QApplication.postEvent(w, key)
            time.sleep(0.2)
        timing["close_at"] = time.monotonic()
        QtCore.QMetaObject.invokeMethod(w, "close", QtCore.Qt.QueuedConnection)

    threading.Thread(target=helper, daemon=True).start()
    shared["ready"].value = 1
    w.run(fifo)
    out.put({"keys": timing["keys"], "close": time.monotonic() - timing["close_at"]})


def bench_million(long_points=1_000_000, rate=1000, seconds=5.0):
    """(longest key wait, close wait, keys) of the launched window on a long sweep."""
    ctx = multiprocessing.get_context("spawn")
    fifo, out = ctx.Queue(), ctx.Queue()
    shared = {k: ctx.RawValue("i", 0) for k in ("ready", "keys", "close")}
    window = ctx.Process(target=consume_long_sweep, args=(fifo, shared, out, long_points))
    window.start()
    try:
        while not shared["ready"].value and window.is_alive():
            time.sleep(0.05)
        fifo.put(lp.CN("P", channel_names(3)))
        start = time.monotonic()
        n = 0
        shared["keys"].value = 1
        while time.monotonic() - start < seconds and window.is_alive():
            due = int((time.monotonic() - start) * rate)
            while n < due:
                a = float(long_points + n)
                fifo.put(lp.Points([np.float64(a), np.float64(np.sin(0.001 * a + 1.0)), np.float64(0.5)]))
                n += 1
            time.sleep(0.005)
        shared["close"].value = 1
        try:
            r = out.get(timeout=120)
        except queue.Empty:
            return None
    finally:
        window.join(30)
        if window.is_alive():
            window.kill()
        fifo.cancel_join_thread()
    return (max(r["keys"]) if r["keys"] else None), r["close"], len(r["keys"])


def print_million(r, long_points):
    if r is None:
        print("live plot on a {}-point sweep: the window gave no report (ended or stuck)".format(long_points))
        return
    key, close, keys = r
    print("live plot on a {}-point sweep: longest key waited {} ({} keys), close waited {:.1f} ms".format(
        long_points, "{:.1f} ms".format(1e3 * key) if key is not None else "—", keys, 1e3 * close))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--older", type=int, default=200, help="points in each older layer")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rate", type=int, default=700, help="Points a second the producer sends")
    parser.add_argument("--seconds", type=float, default=30.0, help="how long the producer sends")
    parser.add_argument("--limit", type=float, default=30.0,
                        help="seconds after the producer stops that the bench waits for the window")
    parser.add_argument("--memory-seconds", type=float, default=180.0,
                        help="how long the memory case feeds the window")
    parser.add_argument("--layer-points", type=int, default=1000, help="points of each layer in the paint case")
    parser.add_argument("--long-points", type=int, default=1_000_000,
                        help="points of the long sweep in the million case (a fifth of it in the paint case)")
    parser.add_argument("--million-seconds", type=float, default=5.0,
                        help="how long the million case feeds the window")
    parser.add_argument("--only", choices=["fed", "memory", "tick", "paint", "million"], help="run one case only")
    args = parser.parse_args()
    if args.only in (None, "fed"):
        print_fed(bench_fed(args.rate, args.seconds, limit=args.limit), args.rate, args.seconds)
    if args.only in (None, "memory"):
        print_memory(bench_memory(seconds=args.memory_seconds), 1000, args.memory_seconds)
    if args.only in (None, "tick"):
        app = QtWidgets.QApplication([])  # noqa: F841  (kept until the end)
        t_tick, t_bare, ratio = bench_points_tick(args.messages, args.older, args.rounds)
        print("{:<34}{:>12}{:>12}{:>8}".format("case", "tick ms", "floor ms", "ratio"))
        print("{:<34}{:>12.1f}{:>12.1f}{:>8.2f}".format(
            "%d Points, one redraw" % args.messages, 1e3 * t_tick, 1e3 * t_bare, ratio))
    if args.only in (None, "paint"):
        app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])  # noqa: F841
        print_paint(bench_paint(args.layer_points, args.long_points // 5, args.rounds * 3))
    if args.only in (None, "million"):
        print_million(bench_million(args.long_points, args.rate, args.million_seconds), args.long_points)


if __name__ == "__main__":
    main()
