"""Drivers of the fault-scenario instrument server.

`Dev` is a simulated instrument: writing "x" stores the value and logs it,
reading "v" answers 2 * x + 1 (or the text "SUCCESS" once "reply_text" has
been set true), "trace" a short array that depends on x; reading "die" kills the server
process, "hang" leaves the query unanswered for a minute.
"log" and "count" read back every x written so far, so a test can compare a
run file with what the instrument really saw. An optional per-write delay
("slow", in seconds) and a write count at which the process kills itself
("die_at") are set by the start script; with the environment variable
FAULT_DIE_AT_PLOT_NAMES set, the process kills itself when a run's start
sends the plot's point channel names.
"""
import os
import signal
import time

import numpy as np

from Vesk.Instruments.Instrument import INSTR

STATE = {"x": 0.0, "log": [], "slow": 0.0, "die_at": 0, "gets": 0, "reply_text": False, "plot_names": [],
         "plotted": []}


def write_x(self, value):
    if STATE["die_at"] and len(STATE["log"]) + 1 >= STATE["die_at"]:
        # the instrument server is lost in the middle of a request: no reply
        os.kill(os.getpid(), signal.SIGKILL)
    if STATE["slow"]:
        time.sleep(STATE["slow"])
    STATE["x"] = value
    STATE["log"].append(value)


def read_v(self, key):
    STATE["gets"] += 1
    if STATE["reply_text"]:
        return "SUCCESS"  # a confused instrument: the text of a SET reply
    return 2.0 * STATE["x"] + 1.0


def write_reply_text(self, value):
    STATE["reply_text"] = bool(value)


def read_trace(self, key):
    return np.arange(4, dtype=float) + STATE["x"]


class Dev(INSTR):
    W = {"x": write_x, "reply_text": write_reply_text}
    Q = {
        "v": read_v,
        "trace": read_trace,
        "log": lambda self, key: list(STATE["log"]),
        "count": lambda self, key: len(STATE["log"]),
        "gets": lambda self, key: STATE["gets"],
        # the server lost (killed outright) or silent while a query waits for it
        "die": lambda self, key: os.kill(os.getpid(), signal.SIGKILL),
        "hang": lambda self, key: time.sleep(60),
    }


class Plot(INSTR):
    """Receives the plot keys of a run and keeps only the latest values, and
    the point channel names and the point values of every point ("points":
    one {name: value} per point, as plain numbers)."""

    def keep(self, *values):
        self.last = values

    def keep_names(self, *names):
        if os.environ.get("FAULT_DIE_AT_PLOT_NAMES"):
            # the instrument server is lost while a run's start waits for this reply
            os.kill(os.getpid(), signal.SIGKILL)
        self.last = names
        STATE["plot_names"] = [str(n) for n in names]

    def keep_point(self, *values):
        self.last = values
        STATE["plotted"].append(dict(zip(STATE["plot_names"], (float(v) for v in values))))

    W = {"pcn": keep_names, "tcn": keep, "trs": keep, "pts": keep_point}
    Q = {"points": lambda self, key: list(STATE["plotted"])}
