import builtins

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtTest, QtWidgets

import Vesk.Utils.multigrapher.grapher as gr
import Vesk.Utils.multigrapher.palette as pal

from mg_support import run_python
from paint_support import Handed, check_fragments, fill_buffers, segments

Qt = QtCore.Qt
COLORS = [(250, 30, 30), (30, 250, 30), (30, 30, 250), (250, 250, 30), (30, 250, 250), (250, 30, 250)]


class Owner:
    def __init__(self, clr=None):
        self.clr = list(COLORS if clr is None else clr)


class RecordingList(list):
    def __init__(self, items):
        super().__init__(items)
        self.reads = []

    def __getitem__(self, i):
        self.reads.append(i)
        return super().__getitem__(i)


@pytest.fixture
def make_pw(qtbot):
    def make(*args, **kwargs):
        pw = gr.PW(*args, **kwargs) if args or kwargs else gr.PW(Owner())
        qtbot.addWidget(pw)
        return pw
    return make


@pytest.fixture
def shown(make_pw, qtbot):
    pw = make_pw()
    pw.resize(400, 300)
    pw.show()
    qtbot.waitExposed(pw)
    return pw


def test_module_names():
    import pyperclip
    assert gr.hasCliper is True and gr.pc is pyperclip
    for name in ["pg", "QLabel", "COL_UNSEL", "widths", "SymSize", "ridx"]:
        assert getattr(gr, name) is getattr(pal, name)
    assert isinstance(gr.PW, type(pal.pg.PlotWidget)) and issubclass(gr.PW, pal.pg.PlotWidget)


def test_module_without_pyperclip():
    out = run_python("""
        import sys
        sys.modules["pyperclip"] = None
        import Vesk.Utils.multigrapher.grapher as gr
        print(gr.hasCliper, hasattr(gr, "pc"))
    """)
    assert out.stdout == "False False\n", out.stderr


def test_new_widget(make_pw):
    owner = Owner()
    owner.clr = RecordingList(COLORS)
    pw = make_pw(owner)
    assert owner.clr.reads == [5, 4, 3, 2, 1, 0]
    assert pw.rt is owner and pw.xname == "" and pw.yname == ""
    assert pw.XLabel.text() == "X:" and pw.YLabel.text() == "Y:"
    assert (pw.XLabel.pos().x(), pw.XLabel.pos().y(), pw.YLabel.pos().y()) == (0, 5, 35)
    assert pw.XLabel.parent() is pw and pw.YLabel.parent() is pw
    assert sorted(pw.plots) == [0, 1, 2, 3, 4, 5]
    assert pw.clippos1 == 0 and pw.clippos2 == 0 and pw.range_select is False
    assert pw.minimumHeight() == 300
    assert make_pw(Owner(), 120).minimumHeight() == 120
    assert make_pw(rt_=Owner(), _min_h_=77).minimumHeight() == 77


def test_curves_in_drawing_order_with_owner_colours(make_pw):
    pw = make_pw()
    items = pw.plotItem.listDataItems()
    assert items == [pw.plots[g] for g in [5, 4, 3, 2, 1, 0]]
    for g in range(6):
        opts = pw.plots[g].opts
        assert opts["pen"] == {"color": COLORS[g], "width": pal.widths[g]}
        assert opts["symbolBrush"] == COLORS[g]
        assert opts["symbolPen"] == {"width": 0, "color": COLORS[g]}
        assert opts["symbolSize"] == pal.SymSize[g]
        assert len(pw.plots[g].xData if pw.plots[g].xData is not None else []) == 0


def test_only_generations_with_a_symbol_size_lay_out_symbols(make_pw):
    # a symbol of size 0 shows nothing: laying out a spot per point for it
    # was most of the cost of redrawing the older generations
    pw = make_pw()
    for g in range(6):
        pw.plots[g].setData(np.arange(500.0), np.arange(500.0))
    assert [len(pw.plots[g].scatter.data) for g in range(6)] == [500 if s else 0 for s in pal.SymSize]


def test_later_colour_changes_do_not_recolour(make_pw):
    owner = Owner()
    pw = make_pw(owner)
    owner.clr[0] = (1, 2, 3)
    assert pw.plots[0].opts["pen"]["color"] == COLORS[0]


def test_each_curve_makes_one_picture_of_its_symbol(make_pw):
    # the curve's options stay as given, and every redraw's setData hands
    # its scatter the same pen and brush, so one symbol picture serves them all
    pw = make_pw()
    pw.resize(600, 400)
    pw.show()
    curve = pw.plots[0]
    for n in range(2, 40):
        curve.setData(np.arange(float(n)), np.sin(np.arange(float(n))))
        pw.grab()
    assert len(curve.scatter.fragmentAtlas) == 1
    assert curve.opts["symbolBrush"] == COLORS[0] and curve.opts["symbolPen"] == {"width": 0, "color": COLORS[0]}
    assert curve.scatter.opts["brush"].color().getRgb()[:3] == COLORS[0]
    # another option still takes effect
    curve.setSymbolBrush((1, 2, 3))
    assert curve.scatter.opts["brush"].color().getRgb()[:3] == (1, 2, 3)


def test_a_curve_paints_from_kept_arrays_and_hands_qt_the_rows_it_filled(make_pw, monkeypatch):
    pw = make_pw()
    pw.resize(800, 500)
    pw.show()
    pw.ear()  # the view follows the data
    curve = pw.plots[0]
    k = np.arange(3000.0)
    y = np.sin(k / 40.0)
    y[::250] = np.nan  # gaps: left out of the line
    curve.setData(k, y)
    pw.grab()
    fill_buffers(pw.plots.values())
    kept = curve.curve._lineSegments.objs, curve.scatter._pixmapFragments.objs
    handed = Handed(monkeypatch)
    for n in (1000, 1001, 1500, 2000):  # a growing curve
        handed.clear()
        curve.setData(k[:n], y[:n])
        pw.grab()
        assert curve.curve._lineSegments.objs is kept[0] and curve.scatter._pixmapFragments.objs is kept[1]
        x, v = curve.curve.getData()
        drawn = segments(x, v)
        assert len(handed.lines) == 1 and np.array_equal(handed.lines[0], drawn[np.isfinite(drawn).all(axis=1)])
        assert len(handed.fragments) == 1
        check_fragments(handed.fragments[0], np.count_nonzero(np.isfinite(v)), pw.viewport())


@pytest.mark.parametrize("owner,error", [(None, AttributeError), (object(), AttributeError),
                                         (Owner(COLORS[:5]), IndexError)])
def test_construction_needs_an_owner_with_six_colours(owner, error, capsys):
    with pytest.raises(error):
        gr.PW(owner)


@pytest.mark.parametrize("value,text", [("S21", "S21"), (12, "12"), (None, "None")])
def test_labels(make_pw, value, text):
    pw = make_pw()
    pw.set_X_label(value)
    pw.set_Y_label(value)
    assert pw.xname is value and pw.yname is value
    assert pw.XLabel.text() == "X:" + text and pw.YLabel.text() == "Y:" + text


def test_fit_and_auto_range(make_pw):
    pw = make_pw()
    vb = pw.plotItem.vb
    pw.plots[0].setData([0, 1], [100, 200])
    vb.setRange(xRange=(50, 60), yRange=(-5, -4), padding=0)
    assert vb.state["autoRange"] == [False, False]
    pw.ar()
    (x0, x1), (y0, y1) = vb.viewRange()
    assert x0 <= 0 and x1 >= 1 and y0 <= 100 and y1 >= 200
    assert vb.state["autoRange"] == [False, False]
    pw.ear()
    assert [bool(a) for a in vb.state["autoRange"]] == [True, True]


def colours_in_column(pw, x):
    """The generation colours found in the pixel column of data coordinate x."""
    image = pw.grab().toImage()
    column = int(round(pw.plotItem.vb.mapViewToScene(QtCore.QPointF(x, 0)).x()))
    found = {image.pixelColor(column, row).getRgb()[:3] for row in range(image.height())}
    return found & set(COLORS)


def test_newest_generation_is_drawn_on_top(shown):
    for g in range(6):
        shown.plots[g].setData([0, 1, 2, 3], [0, 0.37, 0.37, 1])
    shown.ar()
    assert colours_in_column(shown, 1.3) == {COLORS[0]}
    # without the newest curve the next generation shows there
    shown.plots[0].setData([], [])
    assert colours_in_column(shown, 1.3) == {COLORS[1]}


def test_destructor_prints(capsys):
    pw = gr.PW(Owner())
    pw.__del__()
    assert capsys.readouterr().out == "Deletated\n"


def test_destructor_never_raises(monkeypatch):
    pw = gr.PW(Owner())

    def broken(*args, **kwargs):
        raise OSError("stdout is gone")

    monkeypatch.setattr(builtins, "print", broken)
    assert pw.__del__() is None
    monkeypatch.undo()


# ---------------------------------------------------------------- keys

def key(pw, kind, text, keycode=0, modifiers=Qt.NoModifier):
    ev = QtGui.QKeyEvent(kind, keycode, modifiers, text)
    QtWidgets.QApplication.sendEvent(pw, ev)


@pytest.fixture
def recorded(shown, monkeypatch):
    calls = []
    vb = shown.plotItem.vb
    monkeypatch.setattr(vb, "autoRange", lambda *a: calls.append("autoRange"))
    monkeypatch.setattr(vb, "setAutoPan", lambda *a: calls.append(("setAutoPan",) + a))
    for handler in ["keyPressEvent", "keyReleaseEvent", "mousePressEvent", "mouseReleaseEvent",
                    "mouseDoubleClickEvent"]:
        monkeypatch.setattr(pal.pg.PlotWidget, handler,
                            lambda self, ev, h=handler: calls.append((h, type(ev).__name__)), raising=False)
    return shown, calls


@pytest.mark.parametrize("text,keycode,mods,actions,range_on", [
    ("f", Qt.Key_F, Qt.NoModifier, ["autoRange"], False),
    ("F", Qt.Key_F, Qt.ShiftModifier, ["autoRange"], False),
    ("a", Qt.Key_A, Qt.NoModifier, [("setAutoPan",)], False),
    ("A", Qt.Key_A, Qt.ShiftModifier, [("setAutoPan",)], False),
    ("r", Qt.Key_R, Qt.NoModifier, [], True),
    ("R", Qt.Key_R, Qt.ShiftModifier, [], True),
    ("\x06", Qt.Key_F, Qt.ControlModifier, [], False),
    ("", Qt.Key_Shift, Qt.ShiftModifier, [], False),
    ("fa", 0, Qt.NoModifier, [], False),
    ("x", Qt.Key_X, Qt.NoModifier, [], False),
])
def test_keys(recorded, text, keycode, mods, actions, range_on):
    pw, calls = recorded
    key(pw, QtCore.QEvent.KeyPress, text, keycode, mods)
    assert calls == actions + [("keyPressEvent", "QKeyEvent")]
    assert pw.range_select is range_on
    del calls[:]
    key(pw, QtCore.QEvent.KeyRelease, text, keycode, mods)
    assert calls == actions + [("keyReleaseEvent", "QKeyEvent")]
    assert pw.range_select is False


def test_range_selection_is_per_plot(recorded, make_pw):
    pw, calls = recorded
    other = make_pw()
    key(pw, QtCore.QEvent.KeyPress, "r", Qt.Key_R)
    key(pw, QtCore.QEvent.KeyPress, "r", Qt.Key_R)  # auto-repeat
    assert pw.range_select is True and other.range_select is False
    key(other, QtCore.QEvent.KeyRelease, "r", Qt.Key_R)
    assert pw.range_select is True
    key(pw, QtCore.QEvent.KeyRelease, "R", Qt.Key_R)
    assert pw.range_select is False


def test_error_in_a_key_handler_is_printed_and_the_base_still_runs(recorded, monkeypatch, capsys):
    pw, calls = recorded

    def broken():
        raise RuntimeError("view box broke")

    monkeypatch.setattr(pw.plotItem.vb, "autoRange", broken)
    key(pw, QtCore.QEvent.KeyPress, "f", Qt.Key_F)
    assert calls == [("keyPressEvent", "QKeyEvent")]
    assert "RuntimeError: view box broke" in capsys.readouterr().out


# ---------------------------------------------------------------- mouse

class Clipboard:
    def __init__(self, fail=False):
        self.copied = []
        self.fail = fail

    def copy(self, value):
        if self.fail:
            raise RuntimeError("no clipboard available")
        self.copied.append(value)


@pytest.fixture
def clip(monkeypatch):
    board = Clipboard()
    monkeypatch.setattr(gr, "pc", board)
    monkeypatch.setattr(gr, "hasCliper", True)
    return board


def press(pw, x, button=Qt.MiddleButton):
    QtTest.QTest.mousePress(pw.viewport(), button, Qt.NoModifier, QtCore.QPoint(x, 100))


def release(pw, x, button=Qt.MiddleButton):
    QtTest.QTest.mouseRelease(pw.viewport(), button, Qt.NoModifier, QtCore.QPoint(x, 100))


def view_x(pw, x):
    return pw.plotItem.vb.mapSceneToView(QtCore.QPointF(x, 100)).x()


def test_middle_click_copies_the_release_position(recorded, clip, capsys):
    pw, calls = recorded
    press(pw, 120)
    release(pw, 250)
    assert pw.clippos1 == view_x(pw, 120) and pw.clippos2 == view_x(pw, 250)
    assert clip.copied == [view_x(pw, 250)]
    lines = capsys.readouterr().out.splitlines()
    assert lines[1:] == ["Mouse is pressed", "Mouse is released"]
    assert "MouseEventFlags" in lines[0]
    assert calls == []


@pytest.mark.parametrize("start,end", [(100, 300), (300, 100), (200, 200)])
def test_range_copy_in_press_release_order(recorded, clip, start, end):
    pw, calls = recorded
    key(pw, QtCore.QEvent.KeyPress, "r", Qt.Key_R)
    press(pw, start)
    release(pw, end)
    assert clip.copied == [f"{view_x(pw, start)!r},{view_x(pw, end)!r}"]


def test_range_copy_without_a_press_starts_at_zero(recorded, clip):
    pw, calls = recorded
    key(pw, QtCore.QEvent.KeyPress, "r", Qt.Key_R)
    release(pw, 150)
    assert clip.copied == [f"0,{view_x(pw, 150)!r}"]


def test_range_selection_of_another_plot_does_not_count(recorded, clip, make_pw, qtbot):
    pw, calls = recorded
    other = make_pw()
    key(other, QtCore.QEvent.KeyPress, "r", Qt.Key_R)
    press(pw, 100)
    release(pw, 200)
    assert clip.copied == [view_x(pw, 200)]


@pytest.mark.parametrize("button", [Qt.LeftButton, Qt.RightButton])
def test_other_buttons_only_reach_the_base(recorded, clip, capsys, button):
    pw, calls = recorded
    press(pw, 100, button)
    release(pw, 200, button)
    assert calls == [("mousePressEvent", "QMouseEvent"), ("mouseReleaseEvent", "QMouseEvent")]
    assert pw.clippos1 == 0 and pw.clippos2 == 0 and clip.copied == []
    assert capsys.readouterr().out == ""


def test_double_click_goes_to_the_base(recorded, clip):
    pw, calls = recorded
    QtTest.QTest.mouseDClick(pw.viewport(), Qt.MiddleButton, Qt.NoModifier, QtCore.QPoint(100, 100))
    assert ("mouseDoubleClickEvent", "QMouseEvent") in calls
    assert all(c[0] == "mouseDoubleClickEvent" for c in calls)


def test_without_pyperclip_only_the_flags_line(recorded, clip, monkeypatch, capsys):
    pw, calls = recorded
    monkeypatch.setattr(gr, "hasCliper", False)
    press(pw, 100)
    release(pw, 200)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and "MouseEventFlags" in out[0]
    assert pw.clippos1 == 0 and pw.clippos2 == 0 and clip.copied == [] and calls == []


def test_failing_clipboard_keeps_the_window(recorded, clip, capsys):
    pw, calls = recorded
    clip.fail = True
    press(pw, 100)
    release(pw, 200)
    out = capsys.readouterr().out.splitlines()
    assert out[1:] == ["Mouse is pressed", "Mouse is released",
                       "Copy to the clipboard failed: no clipboard available"]
    assert pw.clippos2 == view_x(pw, 200)
    clip.fail = False
    press(pw, 100)
    release(pw, 300)
    assert clip.copied == [view_x(pw, 300)]


def test_handlers_called_directly_raise(recorded, monkeypatch):
    pw, calls = recorded

    def broken():
        raise RuntimeError("view box broke")

    monkeypatch.setattr(pw.plotItem.vb, "autoRange", broken)
    ev = QtGui.QKeyEvent(QtCore.QEvent.KeyPress, Qt.Key_F, Qt.NoModifier, "f")
    with pytest.raises(RuntimeError):
        pw.keyPressEvent(ev)
    assert calls == []
    with pytest.raises(AttributeError):
        pw.mousePressEvent(object())


def test_handlers_called_directly_do_their_work(recorded, clip, capsys):
    pw, calls = recorded
    pw.keyPressEvent(QtGui.QKeyEvent(QtCore.QEvent.KeyPress, Qt.Key_R, Qt.NoModifier, "r"))
    ev = QtGui.QMouseEvent(QtCore.QEvent.MouseButtonRelease, QtCore.QPointF(150, 100), Qt.MiddleButton,
                           Qt.NoButton, Qt.NoModifier)
    pw.mouseReleaseEvent(ev)
    assert pw.range_select is True and clip.copied == [f"0,{view_x(pw, 150)!r}"]
    assert calls == [("keyPressEvent", "QKeyEvent")]
    assert capsys.readouterr().out == "Mouse is released\n"
