import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Vesk.Utils.multigrapher.boxes as bx
import Vesk.Utils.multigrapher.palette as pal

BOXES = [bx.PointDataBox, bx.TraceDataBox]


def test_module_takes_palette_names():
    for name in ["Nroll", "n_card", "once_str_list", "check_same", "forms", "pg"]:
        assert getattr(bx, name) is getattr(pal, name)
    assert bx.PointDataBox.__module__ == "Vesk.Utils.multigrapher.boxes"


@pytest.mark.parametrize("cls", BOXES)
def test_new_box(cls):
    b = cls()
    assert b.CN == [] and b.nc == 0 and b.dirty is True
    assert b.box == [[]] * 6
    assert len({id(g) for g in b.box}) == 6


@pytest.mark.parametrize("cls,generation", [(bx.PointDataBox, [[], []]), (bx.TraceDataBox, [])])
def test_set_cn_takes_text_forms_once(cls, generation):
    b = cls()
    b.dirty = False
    b.set_CN(["a", "b", "a"])
    assert b.CN == ["a", "b"] and b.nc == 2 and b.dirty is False
    assert b.box == [generation] * 6
    b.set_CN([1, "1", 2.5])
    assert b.CN == ["1", "2.5"]


def test_set_cn_keeps_history_only_for_same_names_in_same_order():
    b = bx.PointDataBox()
    b.set_CN(["a", "b"])
    b.ap([1, 2])
    b.set_CN(("a", "b"))
    assert b.box[0] == [[1], [2]]
    b.set_CN(["b", "a"])
    assert b.box == [[[], []]] * 6


def test_ap_appends_to_generation_zero():
    b = bx.PointDataBox()
    b.set_CN(["x", "y"])
    b.dirty = False
    v = object()
    b.ap([v, 2])
    b.ap(np.array([3.0, 4.0]))
    assert b.dirty is True
    assert b.box[0][0][0] is v and b.box[0] == [[v, 3.0], [2, 4.0]]
    assert b.box[1:] == [[[], []]] * 5


@pytest.mark.parametrize("cls,op,head", [
    (bx.PointDataBox, "ap", "-PointDataBox\n-ap\n-Length Must be same\nthe CN : ['x', 'y']\ngiven data : "),
    (bx.TraceDataBox, "at", "-TraceDataBox\n-at\n-Length Must be same\nthe CN : ['x', 'y']\ngiven data : "),
])
@pytest.mark.parametrize("data", [[1, 2, 3], [1], (), "abc"])
def test_wrong_number_of_values_is_refused(cls, op, head, data):
    b = cls()
    b.set_CN(["x", "y"])
    before = [list(map(list, g)) if cls is bx.PointDataBox else g for g in b.box]
    b.dirty = False
    with pytest.raises(AssertionError) as info:
        getattr(b, op)(data)
    assert str(info.value) == head + str(data)
    assert b.dirty is True
    assert b.box == before


@pytest.mark.parametrize("cls,op", [(bx.PointDataBox, "ap"), (bx.TraceDataBox, "at")])
@pytest.mark.parametrize("data,tname", [(5, "int"), (None, "NoneType"), (iter([1, 2]), "list_iterator")])
def test_data_without_length_is_refused(cls, op, data, tname):
    b = cls()
    b.set_CN(["x", "y"])
    with pytest.raises(AssertionError) as info:
        getattr(b, op)(data)
    assert str(info.value).startswith(f"-{cls.__name__}\n-{op}\n")
    assert f"-Data has no length ({tname})\nthe CN : ['x', 'y']" in str(info.value)
    assert all(g in ([[], []], []) for g in b.box)


def test_refusal_holds_without_assertions():
    # the check guards the stored data, so -O does not turn it off
    out = subprocess.run([sys.executable, "-O", "-c", textwrap.dedent("""
        import Vesk.Utils.multigrapher.boxes as bx
        b = bx.PointDataBox()
        b.set_CN(["x"])
        for bad in ([1, 2], 7):
            try:
                b.ap(bad)
            except AssertionError:
                print("refused")
        print(b.box[0])
    """)], capture_output=True, text=True)
    assert out.stdout == "refused\nrefused\n[[]]\n", out.stderr


def test_roll_starts_a_new_generation():
    b = bx.PointDataBox()
    b.set_CN(["x", "y"])
    for i in range(3):
        b.ap([i, 10 * i])
    oldest = b.box[5]
    b.dirty = False
    b.__roll__()
    assert b.dirty is False and len(b.box) == 6
    assert b.box[0] == [[], []] and b.box[1] == [[0, 1, 2], [0, 10, 20]]
    assert all(g is not oldest for g in b.box)


def test_seven_shots_keep_the_newest_six_objects():
    b = bx.TraceDataBox()
    b.set_CN(["f", "s"])
    shots = [(np.arange(3) + i, np.arange(3) * i) for i in range(1, 8)]
    for s in shots:
        b.at(s)
    assert len(b.box) == 6
    assert all(g is s for g, s in zip(b.box, reversed(shots[1:])))


def test_get_data_returns_stored_objects():
    p = bx.PointDataBox()
    p.set_CN(["x", "y"])
    p.ap([1, 2])
    x, y = p.get_data(0, "x", "y")
    p.ap([3, 4])
    assert x == [1, 3] and y == [2, 4]
    a, b = p.get_data(0, "y", "y")
    assert a is b
    assert p.get_data(5, "x", "y") == ([], [])

    t = bx.TraceDataBox()
    t.set_CN(["f", "s"])
    shot = [np.arange(4), np.ones(4)]
    t.at(shot)
    fx, sy = t.get_data(0, "f", "s")
    assert fx is shot[0] and sy is shot[1]
    assert t.get_data(3, "s", "f") == ([], [])


@pytest.mark.parametrize("cls", BOXES)
def test_get_data_with_unknown_name_fails(cls):
    b = cls()
    b.set_CN(["x"])
    with pytest.raises(ValueError):
        b.get_data(0, "x", "nope")


def test_window_may_keep_generation_zero_across_a_clear():
    b = bx.PointDataBox()
    b.set_CN(["x"])
    b.ap([1])
    keep = b.box[0]
    b.__init_box__()
    assert b.box == [[[]]] * 6
    b.box[0] = keep
    b.ap([2])
    assert b.box[0] == [[1, 2]]


@pytest.mark.parametrize("cls,label", [(bx.PointDataBox, "PointDataBox"), (bx.TraceDataBox, "TraceDataBox")])
def test_show_info(cls, label, capsys):
    b = cls()
    b.set_CN(["freq", "S21"])
    b.show_info()
    assert capsys.readouterr().out == f"{label}\n['freq', 'S21']\n"


def test_subclass_hooks_are_used():
    calls = []

    class Box(bx.PointDataBox):
        def __init_box__(self):
            calls.append(self.nc)
            super().__init_box__()

    b = Box()
    b.set_CN(["a"])
    assert calls == [0, 1] and b.box == [[[]]] * 6
