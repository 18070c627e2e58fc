"""The display forms of the data sets: magnitude, phase, real and imaginary
parts, and the real part after a rotation."""
import numpy as np
import pytest

from Vesk.Utils.liveplot import SNAP

W = np.array([3 + 4j, -2 + 0j, 1j, 0.5 - 0.5j])


def test_table_order_and_keys():
    assert list(SNAP.forms) == ["mag", "phase", "real", "imag", "rot"]
    assert SNAP.forms_keys == ["mag", "phase", "real", "imag", "rot"]


@pytest.mark.parametrize("name, expected", [
    ("mag", [5, 2, 1, np.sqrt(0.5)]),
    ("phase", [np.arctan2(4, 3), np.pi, np.pi / 2, -np.pi / 4]),
    ("real", [3, -2, 0, 0.5]),
    ("imag", [4, 0, 1, -0.5]),
])
def test_forms_on_complex_values_ignore_the_angle(name, expected):
    for ang in (0, 1.3, "not a number"):
        out = SNAP.forms[name](W, ang)
        assert isinstance(out, np.ndarray) and out.dtype.kind == "f"
        np.testing.assert_allclose(out, expected, atol=1e-12)


@pytest.mark.parametrize("ang, expected", [
    (0, W.real),
    (np.pi / 2, -W.imag),
    (np.pi, -W.real),
    (0.3, W.real * np.cos(0.3) - W.imag * np.sin(0.3)),
])
def test_rot_turns_the_values(ang, expected):
    np.testing.assert_allclose(SNAP.forms["rot"](w=list(W), ang=ang), expected, atol=1e-12)


def test_forms_on_real_lists_and_empty_data():
    w = [2.0, -3.0]
    f = SNAP.forms
    np.testing.assert_allclose(f["mag"](w, 0), [2, 3])
    np.testing.assert_allclose(f["phase"](w, 0), [0, np.pi])
    np.testing.assert_allclose(f["imag"](w, 0), [0, 0])
    np.testing.assert_allclose(f["rot"](w, 1.0), np.array(w) * np.cos(1.0))
    for name in SNAP.forms_keys:
        out = f[name]([], 0.7)
        assert isinstance(out, np.ndarray) and out.shape == (0,)
    assert w == [2.0, -3.0]
