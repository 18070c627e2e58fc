"""Sweep-point generator: points, roll markers, the point store, rebuilt
containers, error context lines, and the value-stack pop."""
import pytest

from Vesk.Base import exproot as ex


def test_two_sweeps_points_markers_and_leftover(root_of):
    r = root_of(sweeps={"!a": [1, 2], "b": [10, 20, 30]},
                staging={"!c": "$b + 1", "d": {"x": "$!a", "y": [1, "$b"]}})
    points = list(r.gen([], 0))
    assert points == [
        {"!ROLL": True, "!a": 1, "b": 10, "!c": 11, "d": {"x": 1, "y": [1, 10]}},
        {"b": 20, "!c": 21, "d": {"x": 1, "y": [1, 20]}},
        {"b": 30, "!c": 31, "d": {"x": 1, "y": [1, 30]}},
        {"!ROLL": True, "!a": 2, "b": 10, "!c": 11, "d": {"x": 2, "y": [1, 10]}},
        {"b": 20, "!c": 21, "d": {"x": 2, "y": [1, 20]}},
        {"b": 30, "!c": 31, "d": {"x": 2, "y": [1, 30]}},
    ]
    # the marker roll put after the outermost sweep stays in the store ...
    assert r.cabage == {"!ROLL": True}
    # ... and leads the first point of the next walk
    first = next(iter(r.gen([], 0)))
    assert list(first)[0] == "!ROLL" and first["b"] == 10
    # referenced values are on the value board
    assert r.vb["b"] == 10


def test_walk_without_sweeps_and_bounds(root_of):
    r = root_of(staging={"x": "1 + 1", "y": "$x * 3", "z": [1, 2]})
    assert list(r.gen([], 0)) == [{"!ROLL": True, "x": 2, "y": 6, "z": [1, 2]}]
    assert r.cabage == {}
    # start at or past the end: only what the store holds, nothing evaluated
    r.cabage["kept"] = 1
    r.disable_roll()
    assert list(r.gen([], len(r.seq))) == [{"kept": 1}]
    r.cabage["kept"] = 2
    # positions from tp on are not walked
    assert list(r.gen([], 0, 1)) == [{"kept": 2, "x": 2}]


def test_empty_sweep_and_roll_switch(root_of):
    r = root_of(sweeps={"a": [1, 2], "b": []})
    # a sweep without values ends its branch without a point; the store keeps
    # what was put (no point was handed out to empty it)
    assert list(r.gen([], 0)) == []
    assert r.cabage == {"!ROLL": True, "a": 2}
    r2 = root_of(sweeps={"a": [1, 2]})
    r2.disable_roll()
    r2.cabage["!ROLL"] = True  # left over by an earlier walk
    assert list(r2.gen([], 0)) == [{"!ROLL": True, "a": 1}, {"a": 2}]
    assert r2.cabage == {}


def test_abandoned_walk_hands_its_last_point_on(root_of):
    r = root_of(sweeps={"a": [1, 2, 3]}, staging={"b": "$a * 2", "c": 7})
    r.disable_roll()
    g = r.gen([], 0)
    next(g), next(g)
    del g
    first = next(iter(r.gen([], 0)))
    assert first == {"a": 1, "b": 2, "c": 7}
    # keys evaluated again take their new values but keep their places
    r.cabage.clear()
    r.cabage["zz"] = 0
    assert list(next(iter(r.gen([], 0)))) == ["zz"] + r.keys()


def test_leaf_values_opt_and_text_sweep_values(root_of):
    r = root_of(sweeps={"s": ["1+1", "x"]})
    r["o"] = ex.opt(0)
    r.sort()
    r.disable_roll()
    assert list(r.gen([], 0)) == [{"s": "1+1", "o": None}, {"s": "x", "o": None}]
    r.get_opts()["o"].optv = 4.5
    assert next(iter(r.gen([], 0)))["o"] == 4.5


def test_error_lines_of_nested_sweeps(root_of):
    r = root_of(sweeps={"!a": [1], "b": [0]}, staging={"!c": "1 / $b"})
    with pytest.raises(Exception) as info:
        list(r.gen([], 0))
    text = str(info.value)
    assert text.startswith('gen : during sweeping at "!a" \ngen : during sweeping at "b" \n'
                           'gen : during evaluating key "!c" when evaluating : \n"')
    assert "eval_str - " in text and text.endswith("division by zero")
    # one line per level, each chained to the one below
    assert str(info.value.__cause__).startswith('gen : during sweeping at "b" \n')


def test_error_outside_sweeps_and_marker_without_token(root_of):
    r = root_of(staging={"x": "undefined_name"})
    r.disable_roll()
    with pytest.raises(Exception) as info:
        list(r.gen([], 0))
    assert str(info.value).startswith('gen : during evaluating key "x" when evaluating : \n"undefined_name"\n')
    r.disable_grapher()
    r.enable_roll()
    g = r.gen([], 0)  # arguments are checked now, the marker when iteration starts
    with pytest.raises(TypeError):
        next(g)


@pytest.mark.parametrize("args, name, got", [
    (((), 0, -1), "stack", "tuple"),
    (([], True, -1), "idx", "bool"),
    (([], 0, None), "tp", "NoneType"),
    (([], 1.0, -1), "idx", "float"),
])
def test_argument_types(root_of, args, name, got):
    r = root_of()
    for method in (r.gen, r.gen_rec):
        with pytest.raises(TypeError) as info:
            method(*args)
        expected = "list" if name == "stack" else "int"
        assert str(info.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


def test_popn():
    stack = [1, 2, 3, 4]
    assert ex.popn(stack, 2) == [3, 4] and stack == [1, 2]
    assert ex.popn(stack, 0) == [] and stack == [1, 2]
    with pytest.raises(Exception, match="^pop - Stack empty$"):
        ex.popn(stack, 3)
    assert stack == [1, 2]


def test_replaced_evaluator_is_used(root_of):
    r = root_of(staging={"x": "1 + 1"})
    r.disable_roll()
    r.eval_str = lambda s: "E:" + s
    assert list(r.gen([], 0)) == [{"x": "E:1 + 1"}]
    del r.eval_str
    assert list(r.gen([], 0)) == [{"x": 2}]


def test_walk_is_lazy(root_of):
    r = root_of(sweeps={"a": [1, 2, 3]}, staging={"b": "log.append($a) or $a"})
    log = []
    r.globals["log"] = log
    g = r.gen([], 0)
    assert log == []
    next(g)
    assert log == [1]
    next(g)
    assert log == [1, 2]
