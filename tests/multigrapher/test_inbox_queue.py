import decimal
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from multiview_support import Clock, Costly, Fifo

from Vesk.Utils.multigrapher import inbox
from Vesk.Utils.multigrapher.boxes import PointDataBox, TraceDataBox
from Vesk.Utils.multigrapher.tunebar import AdjustmentBar

RED = "\x1b[31m"


class Owner:
    """Stands in for the window: the bar connects its "AR" button to it."""

    def all_enable_auto_range(self):
        pass


@pytest.fixture
def reader(qapp):
    h = inbox.QueueHandler()
    p, t, ab = PointDataBox(), TraceDataBox(), AdjustmentBar()
    ab.set_instruments(Owner(), p, t)
    h.set_instruments(Owner(), ab, Fifo(), p, t)
    return h


def feed(h, *items):
    h.fifo.items.extend(items)
    h.update()
    assert h.fifo.empty()


def test_module_names():
    from colorama import Fore
    import Vesk.Utils.common as common
    assert inbox.Fore is Fore
    assert inbox.cm is common
    assert inbox.QueueHandler.__module__ == "Vesk.Utils.multigrapher.inbox"
    assert inbox.QueueHandler.__bases__ == (object,)


def test_reader_keeps_the_five_objects(qapp):
    h = inbox.QueueHandler()
    assert vars(h) == {}
    h.set_instruments(rt_=1, ab_=2, fifo_=3, p_data_box_=4, t_data_box_=5)
    assert (h.rt, h.ab, h.fifo, h.p, h.t) == (1, 2, 3, 4, 5)


def test_update_before_set_instruments_fails():
    with pytest.raises(AttributeError):
        inbox.QueueHandler().update()


def test_empty_queue_changes_nothing(reader, capsys):
    before = [g[:] for g in reader.p.box]
    assert reader.update() is None
    assert reader.p.box == before and reader.p.CN == []
    assert capsys.readouterr().out == ""


def test_names_then_points(reader, capsys):
    reader.ab.ps.stx.setText("(a,b)")
    feed(reader, ("PN", ["a", "b"]), ("PD", (1, 2)), ("PD", [3, 4]))
    assert reader.p.CN == ["a", "b"]
    assert reader.p.box[0] == [[1, 3], [2, 4]]
    assert reader.ab.xypairs == [("a", "b")]
    assert reader.ab.ytxt_lb.toolTip() == "['a', 'b']"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("item,message", [
    (["PN", ["a"]], "QueueHandler - fifo Content must be tuple"),
    (("PN",), 'QueueHandler -the tuple must be like ("command_type" , "DATA")'),
    (("PN", ["a"], 1), 'QueueHandler -the tuple must be like ("command_type" , "DATA")'),
    ((5, ["a"]), "QueueHandler - the command should be a string"),
])
def test_malformed_items_are_reported_and_dropped(reader, capsys, item, message):
    feed(reader, item, ("PN", ["x"]))
    assert capsys.readouterr().out == RED + " " + message + "\n"
    assert reader.p.CN == ["x"]


def test_wrong_point_length_reports_the_box_message(reader, capsys):
    feed(reader, ("PN", ["a", "b"]), ("PD", (1,)), ("PD", (5, 6)))
    out = capsys.readouterr().out
    assert out == RED + " -PointDataBox\n-ap\n-Length Must be same\nthe CN : ['a', 'b']\ngiven data : (1,)\n"
    assert reader.p.box[0] == [[5], [6]]


def test_wrong_trace_length_reports_the_box_message(reader, capsys):
    feed(reader, ("TN", ["x", "y"]), ("TD", [[1, 2]]))
    assert capsys.readouterr().out.startswith(RED + " -TraceDataBox\n-at\n-Length Must be same")
    assert reader.t.box == [[]] * 6


def test_unknown_command_is_dropped_silently(reader, capsys):
    feed(reader, ("pn", ["a"]), ("NOPE", None))
    assert reader.p.CN == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("data", [None, "anything"])
def test_roll_starts_a_point_generation(reader, data):
    feed(reader, ("PN", ["a"]), ("PD", [1]), ("TN", ["x"]), ("TD", [[7]]), ("ROLL", data))
    assert reader.p.box[0] == [[]] and reader.p.box[1] == [[1]]
    assert reader.t.box[0] == [[7]]


def test_trace_shots_become_generations(reader):
    s1, s2 = [[1, 2], [3, 4]], [[5], [6]]
    feed(reader, ("TN", ["x", "y"]), ("TD", s1), ("TD", s2))
    assert reader.t.CN == ["x", "y"]
    assert reader.t.box[0] is s2 and reader.t.box[1] is s1


@pytest.mark.parametrize("names,cn", [(["a", "b", "a"], ["a", "b"]), ([1, 2], ["1", "2"])])
def test_channel_names_are_texts_without_repeats(reader, names, cn):
    feed(reader, ("PN", names))
    assert reader.p.CN == cn


@pytest.mark.parametrize("names,kept", [(["a", "b"], True), (["b", "a"], False)])
def test_same_names_keep_the_history(reader, names, kept):
    feed(reader, ("PN", ["a", "b"]), ("PD", (1, 2)), ("PN", names))
    assert reader.p.box[0] == ([[1], [2]] if kept else [[], []])


def test_pair_text_for_the_other_mode(reader):
    feed(reader, ("PN", ["f", "s"]), ("TN", ["x", "y"]), ("TXY", "(x,y)"))
    assert reader.ab.ts.stx.text() == "(x,y)"
    assert reader.ab.xypairs == []
    reader.ab.tb.setChecked(True)
    assert reader.ab.mode == "T"
    feed(reader, ("PXY", "(f,s)"))
    assert reader.ab.ps.stx.text() == "(f,s)"
    assert reader.ab.xypairs == [("x", "y")]
    reader.ab.pb.setChecked(True)
    assert reader.ab.xypairs == [("f", "s")]


def test_subclassed_tuple_and_text_are_accepted(reader):
    class Cmd(str):
        pass

    class Item(tuple):
        pass

    feed(reader, Item((Cmd("PN"), ["a"])), (Cmd("PD"), [1]))
    assert reader.p.box[0] == [[1]]


@pytest.mark.parametrize("item,text", [
    (("PN", 5), "TypeError: 'int' object is not iterable"),
    (("PD", 7), ""),
    (("TXY", 5), "TypeError"),
])
def test_items_the_boxes_cannot_take_are_reported_and_dropped(reader, capsys, item, text):
    feed(reader, ("PN", ["a"]), item, ("PD", [1]))
    out = capsys.readouterr().out
    assert out.startswith(RED + " " + text) and out.count(RED) == 1
    assert reader.p.box[0] == [[1]]


def test_assertion_error_without_text(reader, capsys):
    class Picky(PointDataBox):
        def ap(self, ps):
            raise AssertionError

    reader.p = Picky()
    feed(reader, ("PD", [1]), ("ROLL", None))
    assert capsys.readouterr().out == RED + " AssertionError\n"


def test_items_arriving_during_the_drain_are_taken(reader):
    class Growing(Fifo):
        def get(self):
            item = super().get()
            if item[0] == "PN":
                self.put(("PD", [9]))
            return item

    reader.fifo = Growing([("PN", ["a"])])
    reader.update()
    assert reader.p.box[0] == [[9]]


def test_a_failing_queue_leaves_update(reader):
    class Broken(Fifo):
        def get(self):
            item = super().get()
            if item is None:
                raise OSError("pipe closed")
            return item

    reader.fifo = Broken([("PN", ["a"]), None, ("PD", [1])])
    with pytest.raises(OSError):
        reader.update()
    assert reader.p.CN == ["a"] and list(reader.fifo.items) == [("PD", [1])]


def test_show_info(reader, capsys):
    feed(reader, ("PN", ["a"]), ("TN", ["x", "y"]))
    reader.show_info()
    assert capsys.readouterr().out == "PointDataBox\n['a']\nTraceDataBox\n['x', 'y']\n"


def test_form_checks_are_skipped_under_O():
    code = textwrap.dedent("""
        from Vesk.Utils.multigrapher import inbox
        class Box:
            def set_CN(self, cn): print("set_CN", cn)
        class Bar:
            def refresh_comb(self): print("refresh_comb")
        class Q:
            items = [["PN", ["a"]]]
            def empty(self): return not self.items
            def get(self): return self.items.pop()
        h = inbox.QueueHandler()
        h.set_instruments(None, Bar(), Q(), Box(), None)
        h.update()
    """)
    r = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=dict(os.environ),
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "set_CN ['a']\nrefresh_comb\n"


class Opaque:
    """An object no display form can turn into a number."""


@pytest.mark.parametrize("bad", [
    "1.5", None, Opaque(), [1.0], (1.0,), 10 ** 400, -(10 ** 309), float("inf"), float("-inf"),
    complex(1.0, float("inf")), np.float32("inf"), np.array([1.0]), np.array("1"), b"1",
    decimal.Decimal("1"), np.datetime64("2020-01-01"),
], ids=repr)
def test_a_point_value_that_cannot_be_drawn_is_refused(reader, capsys, bad):
    feed(reader, ("PN", ["a", "b"]), ("PD", (1, 2)), ("PD", (3, bad)), ("PD", (4, 5)))
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith(RED + " QueueHandler - \"PD\" value of channel 'b'")
    assert reader.p.box[0] == [[1, 4], [2, 5]]


@pytest.mark.parametrize("good", [
    0, True, 2 ** 70, -(2 ** 1000), 1.5, float("nan"), complex(float("nan"), 1), 3 - 4j,
    np.float32(2.5), np.int64(-3), np.uint64(2 ** 64 - 1), np.complex64(1j), np.bool_(False),
    np.array(7.0), np.float64("nan"),
], ids=repr)
def test_every_finite_or_nan_number_is_stored(reader, capsys, good):
    feed(reader, ("PN", ["a", "b"]), ("PD", (good, 1)))
    assert capsys.readouterr().out == ""
    assert reader.p.box[0][0][0] is good


@pytest.mark.parametrize("bad", [
    [1, "x"], [1, None], np.array([1.0, np.inf]), np.array([1, np.nan * 1j, complex(0, np.inf)]),
    np.array(["a"]), np.array([1, Opaque()], dtype=object), np.zeros((2, 2)), 5, "ab", None, {1, 2},
], ids=repr)
def test_a_trace_that_cannot_be_drawn_is_refused(reader, capsys, bad):
    shot = [np.arange(2.0), np.arange(2.0)]
    feed(reader, ("TN", ["x", "y"]), ("TD", shot), ("TD", [np.arange(2.0), bad]))
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith(RED + " QueueHandler - \"TD\" trace of channel 'y'")
    assert reader.t.box[0] is shot and reader.t.box[1] == []


@pytest.mark.parametrize("trace", [
    [1, 2.5, 3j], (), np.arange(3), np.array([np.nan, 1.0]), np.array([1 + 1j, np.nan]),
    np.array([2 ** 70, 1], dtype=object), np.array([True, False]), range(3),
], ids=repr)
def test_every_numeric_trace_is_stored(reader, capsys, trace):
    shot = [trace, trace]
    feed(reader, ("TN", ["x", "y"]), ("TD", shot))
    assert capsys.readouterr().out == ""
    assert reader.t.box[0] is shot


def test_a_wrong_length_is_refused_by_the_box_before_its_values_are_looked_at(reader, capsys):
    feed(reader, ("PN", ["a", "b"]), ("PD", (None, "x", 3)))
    out = capsys.readouterr().out
    assert out.startswith(RED + " -PointDataBox\n-ap\n-Length Must be same")
    assert reader.p.box[0] == [[], []]



@pytest.mark.parametrize("budget, cost, taken", [
    (0.25, 1 / 64, 16),     # items while the budget lasts, the one that crosses it included
    (0.25, 1.0, 1),         # an item slower than the budget: one per call
    (0.0, 1 / 64, 1),       # no budget at all: still one item per call
    (1.0, 1 / 64, 64),
])
def test_update_takes_items_for_at_most_its_budget(reader, monkeypatch, budget, cost, taken):
    import time

    clock = Clock()
    monkeypatch.setattr(time, "monotonic", clock)
    reader.budget = budget
    reader.fifo = Costly(clock, cost, [("PN", ["a"])] + [("PD", [k]) for k in range(200)])
    reader.update()
    assert reader.waiting is True
    assert reader.p.box[0] == [list(range(taken - 1))]
    assert len(reader.fifo.items) == 201 - taken
    while reader.waiting:  # the next calls go on where it stopped
        reader.update()
    assert reader.p.box[0] == [list(range(200))] and reader.fifo.empty()


def test_update_that_empties_the_queue_leaves_nothing_waiting(reader):
    assert inbox.QueueHandler.budget == 0.25  # the period of the window's tick
    feed(reader, ("PN", ["a"]), ("PD", [1]))
    assert reader.waiting is False
