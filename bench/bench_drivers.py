"""Simple drivers for the run benchmark's instrument server."""
from Vesk.Instruments.Instrument import INSTR

STATE = {"x": 0.0, "y": 0.0}


def store(name):
    def write(self, value):
        STATE[name] = value
    return write


class Dev(INSTR):
    W = {"x": store("x"), "y": store("y")}
    Q = {"v": lambda self, key: STATE["x"] * 0.5 + 1.0}


class Plot(INSTR):
    def keep(self, *values):
        self.last = values

    W = {"pcn": keep, "tcn": keep, "trs": keep, "pts": keep}
    Q = {}
