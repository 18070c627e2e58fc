import pytest
from PyQt5 import QtCore, QtTest, QtWidgets

import Vesk.Utils.multigrapher.tunebar as tb

CONTROLS = ["stx", "fx", "fy", "lx", "ly", "linkx", "linky"]
COLUMNS = [3, 5, 7, 10, 11, 12, 13]


class Calls:
    def __init__(self):
        self.log = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda: self.log.append(name)


@pytest.fixture
def bundle(qapp):
    b = tb.SelectionBundle()
    calls = Calls()
    b.connect(calls.w, calls.u, calls.z)
    return b, calls.log


def test_classes_derive_from_qt():
    assert issubclass(tb.Combo, QtWidgets.QComboBox) and issubclass(tb.FMTCombo, tb.Combo)
    assert issubclass(tb.LineEdit, QtWidgets.QLineEdit)
    assert tb.SelectionBundle.__bases__ == (object,)


def test_new_bundle(qapp):
    b = tb.SelectionBundle()
    assert type(b.stx) is tb.LineEdit and b.stx.text() == ""
    for combo in (b.fx, b.fy):
        assert type(combo) is tb.FMTCombo
        assert [combo.itemText(i) for i in range(combo.count())] == ["mag", "phase", "real", "imag"]
        assert combo.currentText() == "mag" and combo.on_change_callable is None
    assert [getattr(b, n).text() for n in ["lx", "ly", "linkx", "linky"]] == ["logX", "logY", "lnkX", "lnkY"]
    assert not any(getattr(b, n).isChecked() for n in ["lx", "ly", "linkx", "linky"])
    assert all(getattr(b, n).parent() is None for n in CONTROLS)


def test_grid_in_and_out_keeps_state(qapp):
    host = QtWidgets.QWidget()
    grid = QtWidgets.QGridLayout(host)
    b = tb.SelectionBundle()
    b.rm4l()  # never placed: nothing to do
    assert all(getattr(b, n).parent() is None for n in CONTROLS)
    b.a2l(grid)
    for name, col in zip(CONTROLS, COLUMNS):
        assert grid.itemAtPosition(0, col).widget() is getattr(b, name)
        assert getattr(b, name).parent() is host
    assert all(grid.itemAtPosition(0, c) is None for c in [0, 1, 2, 4, 6, 8, 9])
    b.stx.setText("(freq,S21)")
    b.fy.setCurrentIndex(3)
    b.linky.setChecked(True)
    b.rm4l()
    assert all(getattr(b, n).parent() is None for n in CONTROLS)
    assert grid.count() == 0
    b.a2l(grid)
    assert [grid.itemAtPosition(0, c).widget() for c in COLUMNS] == [getattr(b, n) for n in CONTROLS]
    assert (b.stx.text(), b.fy.currentText(), b.linky.isChecked()) == ("(freq,S21)", "imag", True)


def test_set_text_runs_its_callback_every_time(bundle):
    b, log = bundle
    b.stx.set_text("(freq,S21)")
    assert b.stx.text() == "(freq,S21)" and log == ["w"]
    b.stx.set_text("(freq,S21)")
    assert log == ["w", "w"]


def test_unconnected_controls_call_nothing(qapp):
    c = tb.Combo()
    c.addItem("a")
    c.addItem("b")
    c.set_idx(1)
    assert c.currentIndex() == 1 and c.on_change_callable is None
    e = tb.LineEdit()
    e.set_text("x")
    assert e.text() == "x"


def test_set_idx(bundle):
    b, log = bundle
    b.fx.set_idx(2)
    assert b.fx.currentText() == "real" and log == ["u"]


@pytest.mark.parametrize("act,expected", [
    (lambda b: b.stx.editingFinished.emit(), ["w"]),
    (lambda b: QtTest.QTest.keyClick(b.stx, QtCore.Qt.Key_Return), ["w"]),
    (lambda b: b.fx.activated[str].emit("mag"), ["u"]),
    (lambda b: b.fy.activated[str].emit("phase"), ["u"]),
    (lambda b: b.lx.setChecked(True), ["u"]),
    (lambda b: b.ly.toggle(), ["u"]),
    (lambda b: b.linkx.setChecked(True), ["z"]),
    (lambda b: b.linky.click(), ["z"]),
])
def test_signals_reach_their_callback_only(bundle, act, expected):
    b, log = bundle
    act(b)
    assert log == expected


def test_user_picks_the_current_form(bundle, qtbot):
    b, log = bundle
    qtbot.addWidget(b.fx)
    b.fx.show()
    QtTest.QTest.keyClick(b.fx, QtCore.Qt.Key_Down)
    assert b.fx.currentText() == "phase" and log == ["u"]
    b.fx.activated[str].emit("phase")  # picking the item already shown
    assert log == ["u", "u"]


def test_callback_errors_pass_through_program_changes(qapp):
    e = tb.LineEdit()

    def boom():
        raise KeyError("x")

    e.connect(boom)
    with pytest.raises(KeyError):
        e.set_text("(a,b)")
    assert e.text() == "(a,b)"


def test_slot_errors_are_printed_once_not_retried(qapp, capsys):
    b = tb.SelectionBundle()
    runs = []

    def failing():
        runs.append(1)
        raise TypeError("inside the handler")

    b.connect(failing, failing, failing)
    b.lx.setChecked(True)
    b.stx.editingFinished.emit()
    assert runs == [1, 1]
    assert capsys.readouterr().out.count("TypeError: inside the handler") == 2


def test_bundle_out_of_the_grid_still_runs_its_callback(qapp):
    host = QtWidgets.QWidget()
    grid = QtWidgets.QGridLayout(host)
    b = tb.SelectionBundle()
    calls = Calls()
    b.connect(calls.w, calls.u, calls.z)
    b.a2l(grid)
    b.rm4l()
    b.stx.set_text("(freq,S11)")
    assert calls.log == ["w"] and b.stx.text() == "(freq,S11)"
