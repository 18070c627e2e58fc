"""Simple drivers for the run benchmark's instrument server."""
from Vesk.Instruments.Instrument import INSTR

STATE = {"a": 0.0, "b": 0.0, "x": 0.0}


def store(name):
    def write(self, value):
        STATE[name] = value
    return write


class Dev(INSTR):
    W = {"a": store("a"), "b": store("b"), "x": store("x")}
    Q = {"meter": lambda self, key: STATE["a"] * 0.5 + STATE["b"] + 1.0}


class Plot(INSTR):
    def keep(self, *values):
        self.last = values

    W = {"pcn": keep, "tcn": keep, "trs": keep, "pts": keep}
    Q = {}
