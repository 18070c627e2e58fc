import pytest
from PyQt5 import QtCore, QtWidgets

import Vesk.Utils.multigrapher.boxes as bx
import Vesk.Utils.multigrapher.palette as pal
import Vesk.Utils.multigrapher.tunebar as tb

CN = ["freq", "S11", "S12", "S21"]
TCN = ["t", "V1", "V2"]


class Window:
    def __init__(self):
        self.auto_ranged = 0

    def all_enable_auto_range(self):
        self.auto_ranged += 1


class CountingBar(tb.AdjustmentBar):
    def __init__(self):
        self.calls = []
        super().__init__()

    def RadioClick(self):
        self.calls.append("RadioClick")
        super().RadioClick()

    def refresh_comb(self):
        self.calls.append("refresh_comb")
        super().refresh_comb()


@pytest.fixture
def new_bar(qtbot):
    bar = CountingBar()
    qtbot.addWidget(bar)
    return bar


@pytest.fixture
def bar(new_bar):
    """A bar as the window leaves it after start-up, with point and trace names."""
    win, pdb, tdb = Window(), bx.PointDataBox(), bx.TraceDataBox()
    new_bar.set_instruments(win, pdb, tdb)
    new_bar.pb.setChecked(True)
    pdb.set_CN(CN)
    tdb.set_CN(TCN)
    return new_bar


def consume(bar):
    """What the window does on its tick: lower every flag."""
    bar.xypairs_dirty = bar.xyfm_dirty = bar.link_dirty = bar.CR_flag = False


def cell_texts(bar):
    out = []
    for c in range(14):
        w = bar.layout.itemAtPosition(0, c).widget()
        out.append(w.currentText() if isinstance(w, QtWidgets.QComboBox) else w.text())
    return out


def in_grid(bar, bundle):
    cols = [3, 5, 7, 10, 11, 12, 13]
    names = ["stx", "fx", "fy", "lx", "ly", "linkx", "linky"]
    return all(bar.layout.itemAtPosition(0, c).widget() is getattr(bundle, n) for c, n in zip(cols, names))


def test_new_bar(new_bar):
    bar = new_bar
    assert isinstance(bar, QtWidgets.QWidget) and bar.styleSheet() == pal.style
    assert bar.mode == "P" and bar.pb.isChecked() and not bar.tb.isChecked()
    assert isinstance(bar.layout, QtWidgets.QGridLayout)
    assert bar.layout.getContentsMargins() == (0, 0, 0, 0)
    bar.ps.stx.setText("(freq,S21)")
    assert cell_texts(bar) == ["Points", "Traces", "(X,Y)", "(freq,S21)", "fx", "mag", "fy", "mag", "AR", "CLR",
                               "logX", "logY", "lnkX", "lnkY"]
    assert in_grid(bar, bar.ps)
    assert all(getattr(bar.ts, n).parent() is None for n in ["stx", "fx", "fy", "lx", "ly", "linkx", "linky"])
    for lb in (bar.ytxt_lb, bar.fx_lb, bar.fy_lb):
        assert lb.alignment() & QtCore.Qt.AlignRight
    assert (bar.AR.maximumWidth(), bar.AR.toolTip()) == (30, "Auto Range")
    assert (bar.CR.maximumWidth(), bar.CR.toolTip()) == (30, "Clearing History Plots")
    assert bar.xypairs == [] and bar.fx is None and bar.fy is None and bar.lx is False and bar.ly is False
    assert bar.xypairs_dirty is True and bar.xyfm_dirty is True and bar.link_dirty is True
    assert bar.CR_flag is False and bar.ytxt_lb.toolTip() == ""
    assert bar.calls == [] and not hasattr(bar, "pdb")


def test_checking_points_again_runs_nothing(new_bar, capsys):
    new_bar.set_instruments(Window(), bx.PointDataBox(), bx.TraceDataBox())
    new_bar.pb.setChecked(True)
    assert new_bar.calls == [] and new_bar.fx is None and new_bar.ytxt_lb.toolTip() == ""
    assert capsys.readouterr().out == ""


def test_mode_switch_swaps_bundles_and_keeps_their_state(bar):
    bar.ps.stx.set_text("(freq,S21)")
    bar.ps.fy.set_idx(1)
    bar.ps.linkx.setChecked(True)
    bar.calls.clear()
    bar.tb.click()
    assert bar.calls == ["RadioClick", "refresh_comb"] and bar.mode == "T"
    assert in_grid(bar, bar.ts) and bar.ps.stx.parent() is None
    assert bar.ytxt_lb.toolTip() == str(TCN) and bar.xypairs == [] and bar.fy == "mag"
    bar.ts.stx.set_text("(t,V.)")
    bar.ts.lx.setChecked(True)
    bar.calls.clear()
    bar.pb.click()
    assert bar.calls == ["RadioClick", "refresh_comb"] and bar.mode == "P" and in_grid(bar, bar.ps)
    assert (bar.ps.stx.text(), bar.ps.fy.currentText(), bar.ps.linkx.isChecked()) == ("(freq,S21)", "phase", True)
    assert (bar.ts.stx.text(), bar.ts.lx.isChecked()) == ("(t,V.)", True)
    assert bar.xypairs == [("freq", "S21")] and bar.fy == "phase" and bar.lx is False
    bar.calls.clear()
    bar.pb.click()  # already checked
    assert bar.calls == []


def test_mode_switch_with_equal_pairs_raises_no_pair_or_link_flag(bar):
    bar.ps.stx.set_text("(freq,S21)")
    bar.ts.stx.set_text("(freq,S21)")
    bar.tdb.set_CN(CN)
    consume(bar)
    bar.tb.click()
    assert bar.xypairs_dirty is False and bar.link_dirty is False and bar.xyfm_dirty is True


def test_refresh_layout_ignores_other_modes(new_bar):
    before = [new_bar.layout.itemAtPosition(0, c).widget() for c in range(14)]
    new_bar.mode = "X"
    new_bar.refresh_layout()
    assert [new_bar.layout.itemAtPosition(0, c).widget() for c in range(14)] == before


@pytest.mark.parametrize("old,text,raised", [
    ("(freq,S21)", "(freq,S2.)", False),
    ("(freq,S21)", "(freq,S21)", False),
    ("(freq,S11;S21)", "(freq,S21;S11)", True),
    ("(freq,S21)", "(freq,S21;S11)", True),
    ("(freq,S21;S11)", "(freq,S21)", True),
    ("", "(x,y)", False),
    ("(freq,S21)", "(freq,S1)", True),
    ("(freq,S21)", "(S21,freq)", True),
])
def test_text_edits_raise_the_pair_flag_only_on_change(bar, old, text, raised):
    bar.ps.stx.set_text(old)
    consume(bar)
    bar.ps.stx.set_text(text)
    assert bar.xypairs == tb.xy_pair_from_match(text, CN)
    assert bar.xypairs_dirty is raised


def test_a_raised_pair_flag_survives_until_the_window_lowers_it(bar):
    bar.ps.stx.set_text("(freq,S21)")
    consume(bar)
    bar.ps.stx.set_text("(freq,S11)")
    bar.ps.stx.set_text("(freq,S21)")
    assert bar.xypairs_dirty is True and bar.xypairs == [("freq", "S21")]


def test_names_for_the_other_mode(bar):
    bar.ts.stx.set_text("(t,V1)")
    bar.tb.click()
    assert bar.xypairs == [("t", "V1")]
    consume(bar)
    # "PN" while in traces mode: the traces bundle is read against the trace box
    bar.pdb.set_CN(["a", "b"])
    bar.refresh_comb()
    assert bar.ytxt_lb.toolTip() == str(TCN) and bar.xypairs_dirty is False and bar.xyfm_dirty is True
    # "PXY" while in traces mode changes the points text only
    bar.ps.stx.set_text("(a,b)")
    assert bar.ps.stx.text() == "(a,b)" and bar.xypairs == [("t", "V1")]
    bar.pb.click()
    assert bar.xypairs == [("a", "b")] and bar.xypairs_dirty is True


def test_repeated_names_redraw_without_rebuild(bar):
    bar.ps.stx.set_text("(freq,S21)")
    consume(bar)
    bar.pdb.set_CN(CN)
    bar.refresh_comb()
    assert bar.xypairs_dirty is False and bar.xyfm_dirty is True


def test_forms_and_log_boxes(bar):
    bar.ps.fx.set_idx(3)
    assert (bar.fx, bar.fy, bar.lx, bar.ly) == ("imag", "mag", False, False)
    consume(bar)
    bar.ps.ly.setChecked(True)
    assert bar.ly is True and bar.xyfm_dirty is True
    consume(bar)
    bar.ps.fx.activated[str].emit("imag")  # the form already shown
    assert bar.xyfm_dirty is True
    consume(bar)
    bar.generateXYFM()
    assert bar.xyfm_dirty is True and (bar.fx, bar.ly) == ("imag", True)


def test_links(bar, capsys):
    consume(bar)
    assert bar.lnk() == (False, False)
    bar.ps.linkx.setChecked(True)
    bar.ps.linkx.setChecked(False)
    bar.ps.linky.setChecked(True)
    assert capsys.readouterr().out == "LinkEdited\n" * 3
    assert bar.link_dirty is True and bar.lnk() == (False, True)
    bar.tb.click()
    assert bar.lnk() == (False, False)
    bar.ts.linkx.setChecked(True)
    assert bar.lnk() == (True, False)


def test_buttons_after_set_instruments(new_bar):
    new_bar.AR.click()
    new_bar.CR.click()
    assert new_bar.CR_flag is False
    win = Window()
    new_bar.set_instruments(win, bx.PointDataBox(), bx.TraceDataBox())
    assert (new_bar.rt, type(new_bar.pdb), type(new_bar.tdb)) == (win, bx.PointDataBox, bx.TraceDataBox)
    new_bar.CR.click()
    new_bar.CR.click()
    new_bar.AR.click()
    assert new_bar.CR_flag is True and win.auto_ranged == 1


def test_tooltip_changes_only_through_refresh_comb(bar):
    bar.refresh_comb()
    assert bar.ytxt_lb.toolTip() == "['freq', 'S11', 'S12', 'S21']"
    bar.pdb.set_CN(["x"])
    bar.ps.stx.set_text("(x,x)")
    bar.ps.stx.editingFinished.emit()
    assert bar.ytxt_lb.toolTip() == "['freq', 'S11', 'S12', 'S21']"
    bar.pdb.set_CN([])
    bar.refresh_comb()
    assert bar.ytxt_lb.toolTip() == "[]"


def test_invalid_pattern_typed_by_the_user(bar):
    bar.ps.stx.setText("(freq,S[12;S21)(freq,*)")
    bar.ps.stx.editingFinished.emit()
    assert bar.xypairs == [("freq", "S21")]


def test_slot_errors_are_printed_and_direct_calls_raise(new_bar, capsys):
    # no data boxes yet: the switch happens, refresh_comb fails and is reported
    new_bar.tb.click()
    assert new_bar.mode == "T" and in_grid(new_bar, new_bar.ts)
    assert "AttributeError" in capsys.readouterr().out
    with pytest.raises(AttributeError):
        new_bar.RadioClick()
