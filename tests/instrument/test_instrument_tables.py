"""Keys of a driver: write table W, query table Q and handing keys down."""
import pytest

from Vesk.Instruments import Instrument
from Vesk.Instruments.Instrument import INSTR, SOCKINSTR, TCPINSTR, repargs


class ListSub(list):
    pass


def record(self, *args):
    self.calls.append(args)


class Made:
    def __init__(self, driver, a, b):
        driver.made.append((a, b))


class Probe(INSTR):
    W = {"one": "SET {}", "two": "PAIR {} {}", "fn": record, "num": 3, "none": None,
         "cls": Made, "fixed": lambda self, a: self.calls.append((a,))}
    Q = {"raw": "READ? {}", "fn": lambda self, k: ("read", k), "num": 4}

    def __init__(self):
        self.sent = []
        self.calls = []
        self.made = []

    def w(self, s):
        self.sent.append(s)

    def q(self, b):
        self.sent.append(b)
        return "answer:" + b


def test_module_holds_only_its_names():
    names = [n for n in vars(Instrument) if not n.startswith("__")]
    assert names == ["pyvisa", "socket", "repargs", "INSTR", "TCPINSTR", "SOCKINSTR"]
    assert issubclass(TCPINSTR, INSTR) and issubclass(SOCKINSTR, INSTR)
    assert INSTR.W == {} and INSTR.Q == {} and TCPINSTR.Q == {} and SOCKINSTR.Q == {}
    # the W entries are the classes' own functions, called with the driver
    assert set(TCPINSTR.W) == {"set_instrument"} and set(SOCKINSTR.W) == {"connect"}


@pytest.mark.parametrize("template, value, text", [
    ("V {}", 1.5, "V 1.5"),
    ("V {} {}", [1, 2], "V 1 2"),
    ("V {} {}", (1, 2), "V 1 2"),
    ("V {}", ListSub([1, 2]), "V [1, 2]"),
    ("V {}", "x", "V x"),
    ("V", [], "V"),
])
def test_repargs(template, value, text):
    assert repargs(template, value) == text


@pytest.mark.parametrize("key, value, sent", [
    ("one", 1.5, ["SET 1.5"]),
    ("two", [1, 2], ["PAIR 1 2"]),
    ("two", (1, 2), ["PAIR 1 2"]),
    ("one", ListSub([1, 2]), ["SET [1, 2]"]),
    ("num", 1, []),
    ("none", 1, []),
])
def test_template_writes(key, value, sent):
    p = Probe()
    assert p.__setitem__(key, value) is None
    assert p.sent == sent


@pytest.mark.parametrize("value, args", [
    ([], ()),
    ("text", ("text",)),
    ((1, 2), (1, 2)),
    (ListSub([1]), (ListSub([1]),)),
    (None, (None,)),
])
def test_callable_write_spreads_exact_lists_and_tuples(value, args):
    p = Probe()
    p["fn"] = value
    assert p.calls == [args] and p.sent == []


def test_class_entry_is_called_like_a_function():
    p = Probe()
    p["cls"] = (1, 2)
    assert p.made == [(1, 2)] and p.sent == []


def test_reads():
    p = Probe()
    assert p["raw"] == "answer:READ? {}"  # the query text is sent unformatted
    assert p["fn"] == ("read", "fn")       # the key itself is the second argument
    assert p["num"] is None
    assert p.sent == ["READ? {}"]


@pytest.mark.parametrize("op", ["set", "get"])
@pytest.mark.parametrize("key, error", [
    ("missing", KeyError),
    ("nothere-x", AttributeError),
    ("-x", AttributeError),
    ("__dict__-x", AttributeError),
    ("__class__-W", AttributeError),
    ("_private-x", AttributeError),
])
def test_bad_keys_send_nothing(op, key, error):
    p = Probe()
    p._private = {}
    with pytest.raises(error):
        if op == "set":
            p[key] = 1
        else:
            p[key]
    assert p.sent == [] and p.calls == []
    assert "x" not in p.__dict__ and "x" not in p._private


@pytest.mark.parametrize("key, value, error", [
    ("two", 5, IndexError),        # two fields, one value
    ("two", [5], IndexError),
    ("fixed", [], TypeError),      # argument count of the function
    ("fixed", (1, 2), TypeError),
])
def test_wrong_number_of_values(key, value, error):
    p = Probe()
    with pytest.raises(error):
        p[key] = value
    assert p.sent == [] and p.calls == []


def test_keys_are_handed_down_whole():
    outer, inner, deepest = Probe(), Probe(), Probe()
    outer.sub = inner
    inner.sub = deepest
    outer["sub-one"] = 2
    outer["sub-sub-two"] = [3, 4]
    assert inner.sent == ["SET 2"] and deepest.sent == ["PAIR 3 4"] and outer.sent == []
    assert outer["sub-sub-fn"] == ("read", "fn")


def test_attribute_that_is_a_plain_mapping():
    p = Probe()
    p.store = {}
    p["store-a-b"] = 1
    assert p.store == {"a-b": 1}
    assert p["store-a-b"] == 1


class Shared(Probe):
    inner = Probe()  # one object held by the class: every Shared driver reaches it
    W = dict(Probe.W)

    @property
    def own(self):
        return self.held


@pytest.mark.parametrize("key", ["W-one", "Q-raw", "W-new", "inner-one", "inner-W-one", "sub-W-one"])
def test_writes_into_objects_held_by_a_class_are_refused(key):
    a, b = Shared(), Shared()
    a.sub = Probe()
    tables = (dict(Shared.W), dict(Shared.Q), dict(Probe.W))
    with pytest.raises(AttributeError, match="held by the class"):
        a[key] = "HACK {}"
    assert (Shared.W, Shared.Q, Probe.W) == tables
    assert Shared.inner.sent == [] and a.sub.sent == []
    b["one"] = 1  # the other driver of the class is as it was
    assert b.sent == ["SET 1"]


def test_writes_into_what_the_driver_holds_go_on():
    p = Shared()
    p.W = {"one": "ONE {}"}  # the driver's own table
    p["W-mine"] = "MINE {}"
    p["mine"] = 2
    p.held = {}
    p["own-k"] = 1            # a property giving an object the driver holds
    p.inner = Probe()         # the driver's own object hides the class's
    p["inner-one"] = 3
    assert p.sent == ["MINE 2"] and p.held == {"k": 1} and p.inner.sent == ["SET 3"]
    assert "mine" not in Shared.W and Shared.inner.sent == []
    assert p["W-one"] == "ONE {}" and p["inner-W-one"] == "SET {}"  # reads are not refused


def test_base_instr_has_no_link():
    class Bare(INSTR):
        W = {"v": "V {}"}
        Q = {"v": "V?"}

    b = Bare()
    b["v"] = 1
    assert b["v"] is None
    assert INSTR().w("x") is None and INSTR().q("x") is None


def test_instance_tables_take_precedence():
    p = Probe()
    p.W = {"one": "OTHER {}"}
    p.Q = {}
    p["one"] = 1
    assert p.sent == ["OTHER 1"]
    with pytest.raises(KeyError):
        p["raw"]
    assert Probe.W["one"] == "SET {}"


def test_driver_without_init_and_subclassing():
    class Lazy(SOCKINSTR):
        def __init__(self):  # skips the base constructor: no socket
            pass

    lazy = Lazy()
    del lazy  # releasing a driver without `d` raises nothing
    t = TCPINSTR()
    assert not hasattr(t, "d")
    with pytest.raises(AttributeError):
        t.w("x")
    with pytest.raises(AttributeError):
        t.q("x")
