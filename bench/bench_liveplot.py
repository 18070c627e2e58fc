"""Cost of the live-plot window's 50 ms tick.

One tick of `RTP.update` taking 1,000 queued `Points` messages, each followed
by the redraw of all seven layers, against the floor: a bare loop that takes
the same messages from the same queue, appends the values and calls
`setData` on the same seven curves after every message. The two take turns
round by round, from the same history, in one run; the table reports their
best times and the ratio.

    PYTHONPATH=build/<dir>/pkg QT_QPA_PLATFORM=offscreen /usr/bin/python3 bench/bench_liveplot.py
"""
import argparse
import os
import queue
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PyQt5 import QtWidgets  # noqa: E402  (PyQt5 before pyqtgraph)
import numpy as np  # noqa: E402

from Vesk.Utils import liveplot as lp  # noqa: E402

NAMES = ["a", "b", "c"]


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
    w.update()
    return w


def messages(n):
    return [lp.Points([float(k), 1.5 + np.cos(0.05 * k), 1j * k]) for k in range(n)]


def fill(q, msgs):
    for m in msgs:
        q.put(m)


def tick(w, saved, msgs):
    """The window's tick over the queued messages; seconds."""
    w.P.D = [[list(e) for e in layer] for layer in saved]
    fill(w.fifo, msgs)
    t = time.perf_counter()
    w.update()
    return time.perf_counter() - t


def bare(w, saved, msgs):
    """The floor: the same messages from the same queue, one append per
    value and setData on the seven curves after every message, the newest
    layer handed over as arrays; seconds."""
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
    """Best seconds of the window's tick and of the bare loop, and their ratio."""
    w = window_with_history(older)
    saved = [[list(e) for e in layer] for layer in w.P.D]
    msgs = messages(n)
    best_tick = best_bare = float("inf")
    for _ in range(rounds):
        best_tick = min(best_tick, tick(w, saved, msgs))
        best_bare = min(best_bare, bare(w, saved, msgs))
    w.close()
    return best_tick, best_bare, best_tick / best_bare


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--older", type=int, default=200, help="points in each older layer")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    app = QtWidgets.QApplication([])  # noqa: F841  (kept until the end)
    t_tick, t_bare, ratio = bench_points_tick(args.messages, args.older, args.rounds)
    print("{:<34}{:>12}{:>12}{:>8}".format("case", "tick ms", "floor ms", "ratio"))
    print("{:<34}{:>12.1f}{:>12.1f}{:>8.2f}".format(
        "%d Points, 7 layers redrawn" % args.messages, 1e3 * t_tick, 1e3 * t_bare, ratio))


if __name__ == "__main__":
    main()
