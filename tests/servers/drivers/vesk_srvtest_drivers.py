"""Driver classes that the server tests load by module and class name."""
from Vesk.Instruments.Instrument import INSTR, SOCKINSTR, TCPINSTR

# construction and release of Meter drivers, in order, for the tests that
# watch replacement and reload inside one process
EVENTS = []


def _store(self, v):
    self.state["volt"] = v


def _store_pair(self, a, b):
    self.state["pair"] = (a, b)


class Meter(INSTR):
    """A driver whose instrument is its own dictionary `state`."""

    W = {"volt": _store, "pair": _store_pair, "cmd": "SET {}", "ignored": 7}
    Q = {
        "volt": lambda self, k: self.state.get(k),
        "pair": lambda self, k: self.state.get(k),
        "label": lambda self, k: self.label,
        "sent": lambda self, k: list(self.sent),
        "idn": "*IDN?",
        "boom": lambda self, k: 1 / 0,
    }

    def __init__(self, label="meter", *extra):
        self.label = label
        self.extra = list(extra)
        self.state = {}
        self.sent = []
        EVENTS.append(("new", label))

    def w(self, s):
        self.sent.append(s)

    def q(self, b):
        return "answer to " + b

    def __del__(self):
        EVENTS.append(("del", self.label))


class Holder(Meter):
    """A driver holding another driver in its attribute `inner`."""

    def __init__(self, label="holder"):
        super().__init__(label)
        self.inner = Meter(label + ".inner")


class Broken(INSTR):
    def __init__(self, *args):
        raise RuntimeError("instrument not found")


class SockMeter(SOCKINSTR):
    W = {"connect": SOCKINSTR.W["connect"], "volt": "VOLT {}\n"}
    Q = {"volt": "VOLT?\n", "idn": "*IDN?\n"}


def _termination(self, term):
    self.d.read_termination = term


class VisaMeter(TCPINSTR):
    W = {"set_instrument": TCPINSTR.W["set_instrument"], "termination": _termination,
         "volt": "VOLT {}"}
    Q = {"volt": "VOLT?", "idn": "*IDN?"}


class QuickSockMeter(SockMeter):
    """A raw socket driver that waits at most 300 ms for its instrument."""

    TIMEOUT = 300


class Halt(BaseException):
    """An error outside the Exception family that is neither an interrupt
    nor an exit request."""


# errors a Raiser driver raises: its key, written or read, names one
RAISED = {"GeneratorExit": GeneratorExit, "CancelledError": __import__("asyncio").CancelledError,
          "Halt": Halt, "StopIteration": StopIteration}


def _raise_named(self, name):
    raise RAISED[name]()


class Raiser(INSTR):
    """A driver whose writes of "raise" and reads of the names in RAISED
    raise that error."""

    W = {"raise": _raise_named}
    Q = {name: _raise_named for name in RAISED}
