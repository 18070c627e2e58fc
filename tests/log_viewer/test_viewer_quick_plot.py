import os

import numpy as np
import pytest
from PyQt5 import QtWidgets

from Vesk.DataView import log_viewer as lv
from Vesk.Utils import datafile as df

from viewer_support import make_run, texts
from viewer_support import lab, viewer, opened  # noqa: F401  (fixtures)


@pytest.fixture
def tab1(qtbot):
    t = lv.dim1_widget()
    qtbot.addWidget(t)
    return t


@pytest.fixture
def tab2(qtbot):
    t = lv.dim2_widget()
    qtbot.addWidget(t)
    return t


def cell(tab, widget):
    return tab.layout.getItemPosition(tab.layout.indexOf(widget))


def labels(tab):
    return [label.text() for label in tab.label_VOL_LIST_LIST]


def feed(tab, tmp_path, vols, channels=("K",), **kwargs):
    fn = make_run(tmp_path / "run", vols=vols, channels=channels, **kwargs)
    W = df.load(fn)
    tab.set_data(W, fn)
    return W, fn


def test_dim1_layout(tab1):
    t = tab1
    assert t.executer is None and t.vll_idx == 3 and not hasattr(t, "W") and not hasattr(t, "fn")
    assert [t.label_LOG_LIST.text(), t.label_CN_LIST.text(), t.label_VOL_LIST.text()] == ["LOG", "CHANNELS", "VOL"]
    assert labels(t) == [""] * 4
    assert [cell(t, w) for w in (t.label_LOG_LIST, t.label_CN_LIST, t.label_VOL_LIST)] == \
        [(0, 0, 1, 1), (0, 1, 1, 1), (0, 2, 1, 1)]
    assert [cell(t, w) for w in t.label_VOL_LIST_LIST] == [(0, c, 1, 1) for c in range(3, 7)]
    assert [cell(t, w) for w in (t.LOG_LIST, t.CN_LIST, t.VOL_LIST)] == [(1, 0, 1, 1), (1, 1, 1, 1), (1, 2, 1, 1)]
    assert [cell(t, w) for w in t.VOL_LIST_LIST] == [(1, c, 5, 1) for c in range(3, 7)]
    assert cell(t, t.code) == (2, 0, 1, 3) and t.code.lineWrapMode() == QtWidgets.QPlainTextEdit.NoWrap
    assert [(b.text(), cell(t, b)) for b in (t.clear, t.run, t.add)] == \
        [("clear", (5, 0, 1, 1)), ("run", (5, 1, 1, 1)), ("add", (5, 2, 1, 1))]
    keys = {sc.key().toString(): sc for sc in (t.add_short_cut, t.clear_add_short_cut, t.run_add_short_cut,
                                                t.del_add_short_cut)}
    assert list(keys) == ["A", "C", "R", "D"] and all(sc.parent() is t for sc in keys.values())


def test_dim1_feeding(tab1, monkeypatch):
    t = tab1
    seen = []
    monkeypatch.setattr(t, "vol_activated", lambda *a: seen.append(texts(t.VOL_LIST)), raising=False)
    t.set_logs(["LOG_0", "LOG_1"])
    t.set_logs(LOGS=["LOG_1"])
    assert texts(t.LOG_LIST) == ["LOG_1"] and t.LOG_LIST.currentItem().text() == "LOG_1"
    seen.clear()
    t.set_vols(["a", "b", "c"])
    assert texts(t.VOL_LIST) == ["a", "b", "c"] and t.VOL_LIST.currentRow() == 0 and seen == [["a"]]
    t.set_cns(["K"])
    t.set_cns()
    t.set_cns(CHANNELS=[])
    assert texts(t.CN_LIST) == [] and t.CN_LIST.currentItem() is None
    t.set_cns()
    assert texts(t.CN_LIST) == []


def test_dim1_set_data(tab1, tmp_path):
    t = tab1
    W, fn = feed(t, tmp_path, {"A": [1, 2], "B": [3, 4], "Z": [5]}, attrs={"DIM1_CODE": "one\ntwo\n"})
    assert t.W is W and t.fn == fn
    assert texts(t.LOG_LIST) == ["LOG_0"] and texts(t.VOL_LIST) == ["A", "B", "Z"] and texts(t.CN_LIST) == ["K"]
    assert labels(t) == [""] * 4 and t.code.toPlainText() == "one\ntwo\n"
    t.VOL_LIST.setCurrentRow(1)
    assert labels(t) == ["A", "Z", "", ""]
    other = tmp_path / "other"
    fn2 = make_run(other, vols={"p": [1.0]})
    t.code.setPlainText("typed")
    t.set_data(df.load(fn2), fn2)          # a run whose sweep names differ from the listed ones
    assert t.code.toPlainText() == "" and labels(t) == [""] * 4 and texts(t.VOL_LIST) == ["p"]


@pytest.mark.parametrize("fn", [None, b"x", __import__("pathlib").Path("x")])
def test_set_data_refuses_other_paths(tab1, tab2, fn):
    for t in (tab1, tab2):
        with pytest.raises(TypeError, match="Argument 'fn' has incorrect type"):
            t.set_data({}, fn)
        assert not hasattr(t, "W") and not hasattr(t, "fn")


def test_index_lists_follow_the_x_variable(tab1, tmp_path):
    t = tab1
    feed(t, tmp_path, {"A": [0.25, 3], "B": [1, 2, 3], "Z": [1j, 2]})
    t.VOL_LIST.setCurrentRow(1)
    assert labels(t) == ["A", "Z", "", ""]
    assert texts(t.VOL_LIST_LIST[0]) == ["2.50000e-01", "3.00000e+00"]
    assert texts(t.VOL_LIST_LIST[1]) == ["0.00000e+00+1.00000e+00j", "2.00000e+00+0.00000e+00j"]
    t.VOL_LIST_LIST[0].setCurrentRow(1)
    t.VOL_LIST.setCurrentRow(2)
    assert labels(t) == ["A", "B", "", ""] and t.VOL_LIST_LIST[0].currentItem() is None
    assert [t.VOL_LIST_LIST[i].count() for i in range(4)] == [2, 3, 0, 0]


def test_index_lists_show_sweep_texts_as_texts(tab1, tmp_path):
    t = tab1
    feed(t, tmp_path, {"T": ["25 \u00b0C", "4 K"], "B": [1, 2]})
    t.VOL_LIST.setCurrentRow(1)
    assert labels(t) == ["T", "", "", ""]
    assert texts(t.VOL_LIST_LIST[0]) == ["25 \u00b0C", "4 K"]


def test_more_than_five_sweep_variables(tab1, capsys):
    t = tab1
    t.set_logs(["LOG_0"])
    t.set_vols(list("abcdef"))
    t.VOL_LIST.setCurrentRow(2)
    assert "cant display more than 5 dimention" in capsys.readouterr().err   # printed by the signal's edge
    with pytest.raises(AssertionError, match="^cant display more than 5 dimention$"):
        t.vol_activated()


def test_worked_example_line(tab1, tmp_path):
    t = tab1
    feed(t, tmp_path, {"A": [0, 1, 2, 3], "B": [5, 6], "Z": list(range(8))})
    t.VOL_LIST.setCurrentRow(1)
    t.add_func()
    assert t.code.toPlainText() == ""        # index lists not chosen yet
    t.VOL_LIST_LIST[0].setCurrentRow(3)
    t.VOL_LIST_LIST[1].setCurrentRow(7)
    t.add_func()
    t.add_func()
    line = 'plt.plot(np.real(W["LOG_0"]["VOLS"]["B"]) , np.abs(W["LOG_0"]["DATA_dim"]["K"][3,:,7]));\n'
    assert t.code.toPlainText() == line * 2


def test_one_sweep_variable_and_text_continuation(tab1, tmp_path):
    t = tab1
    feed(t, tmp_path, {"f": [1, 2]})
    t.code.setPlainText("# mine")
    t.add_func()
    assert t.code.toPlainText() == '# mineplt.plot(np.real(W["LOG_0"]["VOLS"]["f"]) , ' \
                                   'np.abs(W["LOG_0"]["DATA_dim"]["K"][:]));\n'


def test_add_without_choices_does_nothing(tab1):
    t = tab1
    t.add_func()
    t.set_logs(["LOG_0"])
    t.add_func()
    assert t.code.toPlainText() == ""


def test_unset_volatile_name(tab1, tmp_path):
    t = tab1
    feed(t, tmp_path, {"A": [1, 2], "B": [3, 4]})
    t.VOL_LIST.setCurrentRow(1)
    t.label_VOL_LIST_LIST[0].setText("other")
    t.VOL_LIST_LIST[0].setCurrentRow(0)
    with pytest.raises(Exception, match='^the volatile name "A" is not set$'):
        t.add_func()
    assert t.code.toPlainText() == ""


@pytest.mark.parametrize("text,left", [
    ("a\nb\n", "a\n"), ("a\nb", "a\n"), ("a\n", ""), ("a", ""), ("", ""), ("a\n\n", "a\n"),
])
def test_del_func(tab1, text, left):
    tab1.code.setPlainText(text)
    tab1.del_func()
    assert tab1.code.toPlainText() == left


def test_clear_func(tab1):
    tab1.code.setPlainText("x\ny")
    tab1.clear_func()
    assert tab1.code.toPlainText() == ""


def test_run_stores_and_executes(tab1, tmp_path):
    t = tab1
    _, fn = feed(t, tmp_path, {"f": [1, 2]})
    ran = []
    t.connect_executer(executer_=ran.append)
    t.code.setPlainText("")
    t.run_func()
    t.code.setPlainText("x = 1\n")
    t.run_func()
    assert ran == ["", "x = 1\n"] and df.get_attr(fn, "DIM1_CODE", None) == "x = 1\n"


def test_run_refusals(tab1, tmp_path):
    t = tab1
    ran = []
    t.connect_executer(ran.append)
    with pytest.raises(AssertionError):
        t.run_func()
    _, fn = feed(t, tmp_path, {"f": [1, 2]})
    os.remove(fn)
    with pytest.raises(FileNotFoundError):
        t.run_func()
    assert ran == [] and not os.path.exists(fn)


def test_generated_line_plots_the_right_arrays(opened):
    w, fn = opened
    t = w.dim1plot
    t.VOL_LIST.setCurrentRow(1)                      # y on the x axis, x held at its second value
    t.CN_LIST.setCurrentRow(1)
    t.VOL_LIST_LIST[0].setCurrentRow(1)
    t.add_func()
    t.run_func()
    (line,) = w.plt.lines
    assert line.get_xdata().tolist() == [1.0, 2.0, 3.0] and line.get_ydata().tolist() == [103.0, 104.0, 105.0]
    assert df.get_attr(fn, "DIM1_CODE", None) == t.code.toPlainText()


def test_quoted_names_plot_the_right_arrays(viewer, lab):
    chan, sweep = 'a"b\\c', "it's"
    make_run(lab / "runQ", vols={sweep: [1.0, 2.0], "y": [5.0]}, channels=("plain", chan))
    w = viewer()
    w.log_list.setCurrentRow([w.log_list.item(i).text() for i in range(w.log_list.count())].index("runQ"))
    w.hit_action(w.log_list.currentItem())
    t = w.dim1plot
    t.CN_LIST.setCurrentRow(1)
    t.VOL_LIST.setCurrentRow(1)
    t.VOL_LIST.setCurrentRow(0)
    t.VOL_LIST_LIST[0].setCurrentRow(0)
    t.add_func()
    w.exec_console_plain(t.code.toPlainText())
    (line,) = w.plt.lines
    assert line.get_xdata().tolist() == [1.0, 2.0] and line.get_ydata().tolist() == [100.0, 101.0]
    assert '["it\'s"]' in t.code.toPlainText() and '["a\\"b\\\\c"]' in t.code.toPlainText()


def test_dim2_layout_and_feeding(tab2):
    t = tab2
    assert t.executer is None and t.vll_idx == 4 and not hasattr(t, "W")
    assert [(w.text(), cell(t, w)) for w in (t.label_LOG_LIST, t.label_CN_LIST, t.label_VOL1_LIST,
                                             t.label_VOL2_LIST)] == \
        [("LOG", (0, 0, 1, 1)), ("CHANNELS", (0, 1, 1, 1)), ("VOL-X", (0, 2, 1, 1)), ("VOL-Y", (0, 3, 1, 1))]
    assert [(w.text(), cell(t, w)) for w in t.label_VOL_LIST_LIST] == [("", (0, c, 1, 1)) for c in (4, 5, 6)]
    assert [cell(t, w) for w in (t.LOG_LIST, t.CN_LIST, t.VOL1_LIST, t.VOL2_LIST)] == \
        [(1, c, 1, 1) for c in range(4)]
    assert [cell(t, w) for w in t.VOL_LIST_LIST] == [(1, c, 5, 1) for c in (4, 5, 6)]
    assert cell(t, t.code) == (2, 0, 1, 4) and t.code.lineWrapMode() == QtWidgets.QPlainTextEdit.NoWrap
    assert [(b.text(), cell(t, b)) for b in (t.clear, t.run, t.add)] == \
        [("clear", (5, 0, 1, 1)), ("run", (5, 1, 1, 1)), ("add", (5, 2, 1, 1))]
    t.set_logs(["L0", "L1"])
    t.set_vols(VOLS=["x", "y"])
    t.set_cns(["K"])
    assert texts(t.LOG_LIST) == ["L0", "L1"] and t.LOG_LIST.currentRow() == 0
    assert texts(t.VOL1_LIST) == ["x", "y"] and texts(t.VOL2_LIST) == [] and texts(t.CN_LIST) == ["K"]
    t.set_logs()
    assert texts(t.LOG_LIST) == [] and t.LOG_LIST.currentItem() is None
    t.code.setPlainText("kept")
    W = {"anything": 1}
    t.set_data(W, "no/such/file")
    assert t.W is W and t.fn == "no/such/file" and t.code.toPlainText() == "kept"
    assert texts(t.VOL1_LIST) == ["x", "y"]
    for handler in (t.vol_activated, t.add_func, t.del_func, t.clear_func, t.run_func):
        handler()
    assert t.code.toPlainText() == "kept"
    t.connect_executer(print)
    assert t.executer is print


def test_five_sweep_variables_fill_all_index_lists(tab1, tmp_path):
    t = tab1
    feed(t, tmp_path, {name: [1.0, 2.0] for name in "abcde"})
    t.VOL_LIST.setCurrentRow(2)
    assert labels(t) == ["a", "b", "d", "e"] and all(lst.count() == 2 for lst in t.VOL_LIST_LIST)


@pytest.mark.parametrize("trigger", [
    lambda t: t.clear.click(), lambda t: t.clear_add_short_cut.activated.emit(),
])
def test_buttons_and_keys_reach_the_handlers(tab1, trigger):
    tab1.code.setPlainText("x\ny\n")
    trigger(tab1)
    assert tab1.code.toPlainText() == ""


@pytest.mark.parametrize("trigger,left,printed", [
    (lambda t: t.del_add_short_cut.activated.emit(), "x\n", False),
    (lambda t: t.run.click(), "x\ny\n", True),              # no run file: printed, nothing changes
    (lambda t: t.run_add_short_cut.activated.emit(), "x\ny\n", True),
    (lambda t: t.add_short_cut.activated.emit(), "x\ny\n", False),
])
def test_letter_keys(tab1, capsys, trigger, left, printed):
    tab1.code.setPlainText("x\ny\n")
    trigger(tab1)
    assert tab1.code.toPlainText() == left
    assert ("-log_viewer- run_func failed:" in capsys.readouterr().err) == printed
