"""SNAP: channel names, seven history layers newest first, the current pair
and its per-pair settings."""
import numpy as np
import pytest

from Vesk.Utils.liveplot import SNAP


def snap(*names):
    s = SNAP()
    if names:
        s.setCN(list(names))
    return s


def test_new_data_set():
    s = SNAP()
    assert (s.depth, s.CN, s.lCN, s.xyfm, s.curr_xy) == (7, [], 0, {}, (None, None))
    assert s.D == [[]] * 7
    assert all(s.getData(i) == ([], []) for i in range(7))
    assert s.update_curr() == (None, None) and s.curr_xy == (None, None)
    assert s.xyfm == {}


def test_set_names_builds_distinct_empty_layers_and_copies_the_list():
    names = ["a", "b"]
    s = snap()
    s.setCN(names)
    names.append("c")
    assert s.CN == ["a", "b"] and s.lCN == 2
    assert s.D == [[[], []]] * 7
    assert len({id(e) for layer in s.D for e in layer}) == 14


@pytest.mark.parametrize("again, kept", [(["a", "b"], True), (["b", "a"], False), (["a"], False)])
def test_names_again_keep_data_only_when_equal(again, kept):
    s = snap("a", "b")
    s.up([1, 2])
    s.setCN(again)
    assert s.D[0] == ([[1], [2]] if kept else [[]] * len(again))


def test_set_names_needs_a_list():
    s = snap("a")
    s.setCN(["a"])  # equal: the copy is never asked for
    with pytest.raises(AttributeError):
        s.setCN(("b",))
    assert s.CN == ["a"]


def test_points_roll_newest_first():
    s = snap("a", "b")
    for k in range(3):
        s.up([k, 10 * k])
    assert s.D[0] == [[0, 1, 2], [0, 10, 20]]
    s.roll()
    assert s.D[0] == [[], []] and s.D[1] == [[0, 1, 2], [0, 10, 20]] and len(s.D) == 7
    for _ in range(6):
        s.roll()
    assert s.D == [[[], []]] * 7


def test_traces_push_layers_back():
    s = snap("a", "b")
    for k in range(8):
        s.ut([[k, k + 1], np.array([k * 1j])])
    assert len(s.D) == 7
    assert [layer[0].tolist() for layer in s.D] == [[k, k + 1] for k in range(7, 0, -1)]
    assert isinstance(s.D[0][1], np.ndarray) and s.D[0][1].tolist() == [7j]


def test_points_after_a_trace_grow_the_array():
    s = snap("a")
    s.ut([[1.0, 2.0]])
    s.up([3.0])
    assert type(s.D[0][0]) is np.ndarray and s.D[0][0].tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("frame", [[1], [1, 2, 3]])
def test_frames_of_wrong_length_change_nothing(frame):
    s = snap("a", "b")
    s.up([5, 6])
    before = [list(layer) for layer in s.D]
    with pytest.raises(AssertionError):
        s.up(frame)
    with pytest.raises(AssertionError):
        s.ut([[0]] * len(frame))
    assert s.D == before


@pytest.mark.parametrize("names, pair, expected_pair, result", [
    (["a", "b", "c"], (None, None), ("a", "b"), (0, 1)),
    (["a"], (None, None), ("a", "a"), (0, 0)),
    (["a", "c"], ("c", "a"), ("c", "a"), (1, 0)),
    (["b", "c"], ("z", "b"), ("b", "b"), (0, 0)),
    (["a", "b", "c"], ("z", "c"), ("a", "c"), (0, 2)),
    ([], ("a", "b"), (None, None), (None, None)),
])
def test_settling_the_current_pair(names, pair, expected_pair, result):
    s = snap(*names)
    s.curr_xy = pair
    assert s.update_curr() == result
    assert s.curr_xy == expected_pair


def test_given_names_are_taken_untested():
    s = snap("a", "b")
    assert s.update_curr("q") == (None, 1)
    assert s.curr_xy == ("q", "b")
    assert s.update_curr(yn="a") == (0, 0)
    assert s.curr_xy == ("a", "a")


def test_pair_settings_live_per_ordered_pair():
    s = snap("a", "b")
    s.update_curr()
    rec = s.getf()
    assert rec == {"fx": "real", "fy": "mag", "rx": 0, "ry": 0} and s.getf() is rec
    assert s.fidxs() == (2, 0, 0, 0)
    s.setfx("phase")
    s.setry(0.25)
    s.curr_xy = ("b", "a")
    assert s.fidxs() == (2, 0, 0, 0)
    s.clear()
    s.setCN(["c"])
    s.curr_xy = ("a", "b")
    assert s.fidxs() == (1, 0, 0, 0.25)
    assert s.tplt() is not s.tplt()


def test_get_data_through_forms_and_angles():
    s = snap("a", "b", "a")
    s.update_curr()
    for k in range(3):
        s.up([k + 1j, -2.0 * k, 99])
    x, y = s.getData(0)
    np.testing.assert_allclose(x, [0, 1, 2])
    np.testing.assert_allclose(y, [0, 2, 4])
    s.setfx("rot")
    s.setrx(np.pi / 2)
    np.testing.assert_allclose(s.getData(0)[0], [-1, -1, -1], atol=1e-12)
    s.setfx("imag")
    np.testing.assert_allclose(s.getData(0)[0], [1, 1, 1])
    assert s.D[0][0] == [1j, 1 + 1j, 2 + 1j]
    assert [len(v) for v in s.getData(1)] == [0, 0]


@pytest.mark.parametrize("pair, layer, error", [
    (("a", "zz"), 0, ValueError),
    (("a", "b"), 7, IndexError),
    (("a", "b"), -1, IndexError),
])
def test_get_data_errors(pair, layer, error):
    s = snap("a", "b")
    s.curr_xy = pair
    with pytest.raises(error):
        s.getData(layer)


def test_unknown_stored_form():
    s = snap("a")
    s.update_curr()
    s.setfy("log")
    with pytest.raises(ValueError):
        s.fidxs()
    with pytest.raises(KeyError):
        s.getData(0)
