import math

import numpy as np
import pytest

import Vesk.Utils.multigrapher.palette as pal

from mg_support import run_python


def test_generation_tables():
    assert pal.Nroll == 6
    assert pal.palette_colors == [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110), (25, 40, 70),
                                  (25, 30, 50)]
    assert pal.widths == [3, 2, 2, 2, 1, 1]
    assert pal.SymSize == [5, 0, 0, 0, 0, 0]
    assert pal.COL_UNSEL == (6, 6, 8)
    assert pal.ridx == [5, 4, 3, 2, 1, 0]
    assert list(pal.forms) == ["mag", "phase", "real", "imag", "rot"]


def test_style_sheet_text():
    assert len(pal.style) == 130
    assert pal.style.split("\n") == ["", "QWidget {", "    font: medium Ubuntu;", "    background-color: #011F2F;",
                                     "    font-size: 16px;", "    font-size: 16px;", "    color:#FFFFFF;", "}", ""]


def test_library_handles():
    import re
    from PyQt5 import QtCore, QtWidgets
    import pyqtgraph
    import colorama
    assert pal.re is re and pal.pg is pyqtgraph and pal.np is np
    assert pal.QtCore is QtCore and pal.QtWidgets is QtWidgets and pal.Qt is QtCore.Qt
    assert pal.Fore is colorama.Fore
    for name in ["QWidget", "QLineEdit", "QLabel", "QRadioButton", "QComboBox", "QPushButton", "QScrollArea",
                 "QMainWindow"]:
        assert getattr(pal, name) is getattr(QtWidgets, name)


@pytest.mark.parametrize("given,expected", [
    ([], []),
    (["b", "a", "b"], ["b", "a"]),
    ([1, 1.0, "1"], ["1", "1.0"]),
    ("abca", ["a", "b", "c"]),
    (("b", "a", "b"), ["b", "a"]),
    (iter([None, "None", 2]), ["None", "2"]),
])
def test_once_str_list(given, expected):
    assert pal.once_str_list(given) == expected


class NoCompare:
    def __eq__(self, other):
        raise AssertionError("compared")

    __ne__ = __eq__


@pytest.mark.parametrize("a,b,expected", [
    ([], [], True),
    (["a", "b"], ["a", "b"], True),
    (["a", "b"], ["b", "a"], False),
    ([NoCompare()], [NoCompare(), NoCompare()], False),
    ([1], [1.0], True),
    (["1"], [1], False),
    (("a", "b"), ["a", "b"], True),
])
def test_check_same(a, b, expected):
    assert pal.check_same(a, b) is expected


def test_check_same_passes_comparison_errors():
    with pytest.raises(ValueError):
        pal.check_same([np.array([1, 2])], [np.array([1, 3])])
    with pytest.raises(TypeError):
        pal.check_same(5, [1])


def test_n_card_makes_distinct_lists():
    cards = pal.n_card(3)
    assert cards == [[], [], []]
    cards[0].append(1)
    assert cards == [[1], [], []]
    assert pal.n_card(0) == [] and pal.n_card(-2) == []
    with pytest.raises(TypeError):
        pal.n_card(2.0)


@pytest.mark.parametrize("given,expected", [
    (" ( fr eq , S 21 ) ", "(freq,S21)"),
    ("a\tb\nc\r", "a\tb\nc\r"),
    ("", ""),
    (12, "12"),
    (None, "None"),
])
def test_de_space(given, expected):
    assert pal.de_space(given) == expected


@pytest.mark.parametrize("form,w,ang,expected", [
    ("mag", [3 + 4j, -2], 0, [5, 2]),
    ("phase", [-1, 1j], 0, [math.pi, math.pi / 2]),
    ("real", [1 + 2j], 0, [1]),
    ("imag", [1 + 2j], 0, [2]),
    ("imag", [1.5, -3], 0, [0, 0]),
    ("rot", [1 + 2j, 3], 0, [1, 3]),
    ("rot", [1 + 2j], math.pi / 2, [-2]),
] + [(form, [], 0, []) for form in ["mag", "phase", "real", "imag", "rot"]])
def test_display_forms(form, w, ang, expected):
    out = pal.forms[form](w, ang)
    assert isinstance(out, np.ndarray) and len(out) == len(w)
    np.testing.assert_allclose(out, expected, atol=1e-12)


def test_display_forms_take_arguments_by_name():
    np.testing.assert_allclose(pal.forms["rot"](ang=math.pi, w=np.array([2.0])), [-2.0])


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((1, 2, 3), {}), ((), {}), ((1,), {"w": 2}),
                                         ((1, 2), {"x": 3})])
def test_display_forms_refuse_other_calls(args, kwargs):
    for form in pal.forms.values():
        with pytest.raises(TypeError):
            form(*args, **kwargs)


def test_import_after_start_method_was_chosen():
    out = run_python("""
        import multiprocessing
        multiprocessing.set_start_method("fork")
        import Vesk.Utils.multigrapher.palette
        print(multiprocessing.get_start_method())
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "fork\n"


def test_import_asks_for_spawn_and_reloads_common_twice():
    out = run_python("""
        import multiprocessing
        import Vesk.Utils.common as cm
        calls = []
        cm.rl = lambda mod: calls.append(mod is cm)
        import Vesk.Utils.multigrapher.palette
        print(calls, multiprocessing.get_start_method(allow_none=True))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "[True, True] spawn\n"


def test_failing_reload_ends_the_import():
    out = run_python("""
        import Vesk.Utils.common as cm
        def rl(mod):
            raise OSError("no reload")
        cm.rl = rl
        try:
            import Vesk.Utils.multigrapher.palette
        except OSError as e:
            print("refused:", e)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "refused: no reload\n"
