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


# ------------------------------------------------ line-based instruments
# (late_instrument.LateInstrument): quantities answered "NAME:<n>", or
# without end ("wave", when the instrument streams it)

LINE_QUANTITIES = ("fast", "other", "slow6", "slow10", "slow18", "wave")


class LineSockMeter(SOCKINSTR):
    """A raw socket driver that names the terminator of its answers."""

    TIMEOUT = 500
    TERMINATOR = "\n"
    W = {"connect": SOCKINSTR.W["connect"], "mode": "MODE {}\n"}
    Q = {name: name + "?\n" for name in LINE_QUANTITIES}


class OneReceiveSockMeter(LineSockMeter):
    """The same driver with one receive per answer."""

    TERMINATOR = None


def _open_line_resource(self, addr_):
    TCPINSTR.setd(self, addr_)
    self.d.read_termination = "\n"
    self.d.timeout = 500


class LineVisaMeter(TCPINSTR):
    W = {"set_instrument": _open_line_resource, "mode": "MODE {}"}
    Q = {name: name + "?" for name in LINE_QUANTITIES}


class FileSupply(INSTR):
    """A supply whose output is a file: its state stands outside the server's
    process. Every driver built adds a line to the file's ".log"."""

    def __init__(self, path):
        self.path = path
        with open(path + ".log", "a") as log:
            log.write("built\n")

    def _set_volt(self, v):
        with open(self.path, "w") as out:
            out.write(repr(float(v)))

    def _volt(self, key):
        with open(self.path) as source:
            return float(source.read())

    W = {"volt": _set_volt}
    Q = {"volt": _volt}
