"""Simulated instruments of the example lab.

A microwave source drives a resonator whose frequency is tuned by a gate
voltage; a network analyser reads the transmission |S21| and a short time
trace. All drivers of one server share the bench state below, so what the
source and the gate are set to changes what the analyser reads.
"""
import math

from Vesk.Instruments.Instrument import INSTR

BENCH = {"freq": 5.0e9, "power": -20.0, "gate": 0.0, "armed": 0}

F0 = 5.0e9        # bare resonance (Hz)
TUNING = 40.0e6   # shift per volt squared (Hz / V^2)
KAPPA = 3.0e6     # half width (Hz)
DEPTH = 0.9


def resonance():
    return F0 + TUNING * BENCH["gate"] ** 2


def s21():
    detuning = (BENCH["freq"] - resonance()) / KAPPA
    return 1.0 - DEPTH / (1.0 + detuning * detuning)


def setter(name):
    def write(self, value):
        BENCH[name] = float(value)
    return write


def getter(name):
    def read(self, key):
        return BENCH[name]
    return read


class Source(INSTR):
    """Microwave source: frequency (Hz) and power (dBm)."""
    W = {"freq": setter("freq"), "power": setter("power")}
    Q = {"freq": getter("freq"), "power": getter("power")}


class Gate(INSTR):
    """DC voltage source on the resonator's gate."""
    W = {"volt": setter("gate")}
    Q = {"volt": getter("gate")}


def arm(self, key):
    BENCH["armed"] += 1
    return BENCH["armed"]


def trace(self, key):
    amp = s21()
    return [amp * math.cos(2 * math.pi * i / 16) for i in range(32)]


class Analyser(INSTR):
    """Network analyser: |S21| at the source frequency, and a time trace."""
    W = {}
    Q = {"amp": lambda self, key: s21(), "trace": trace, "arm": arm}

