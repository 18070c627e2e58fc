import pytest

from multiview_support import Fifo, quiet_window

from PyQt5 import QtCore, QtGui

from Vesk.Utils.multigrapher import multiview as mv


@pytest.fixture
def win(qapp):
    w = quiet_window(mv)
    w.init_boxes(Fifo())
    return w


def cells(w):
    return [w.layout.getItemPosition(w.layout.indexOf(pw))[:2] for pw in w.pws]


def key(w, text):
    ev = QtGui.QKeyEvent(QtCore.QEvent.KeyPress, 0, QtCore.Qt.NoModifier, text)
    w.keyPressEvent(ev)


def test_add_pw_places_plots_row_by_row(win):
    made = [win.add_pw() for _ in range(7)]
    assert win.pws == made
    assert cells(win) == [(1, 0), (1, 1), (1, 2), (2, 0), (2, 1), (2, 2), (3, 0)]
    assert all(pw.rt is win and pw.minimumHeight() == 350 for pw in made)


def test_one_column(qapp):
    w = quiet_window(mv, 1, 120)
    for _ in range(3):
        w.add_pw()
    assert cells(w) == [(1, 0), (2, 0), (3, 0)]
    assert w.pws[0].minimumHeight() == 120


def test_gen_pws_labels_and_links(win):
    linked = []
    win.do_link = lambda: linked.append(len(win.pws))
    win.gen_pws([("f", "a"), ("t", "b")])
    assert [(pw.xname, pw.yname) for pw in win.pws] == [("f", "a"), ("t", "b")]
    assert linked == [2]
    win.gen_pws([])
    assert linked == [2, 2]


@pytest.mark.parametrize("pairs,error", [([("f", "a", "b")], ValueError), ([("f",)], ValueError), ([5], TypeError)])
def test_gen_pws_needs_pairs(win, pairs, error):
    with pytest.raises(error):
        win.gen_pws(pairs)


def test_clear_pw(win):
    win.gen_pws([("f", "a"), ("f", "b")])
    pws = win.pws
    old = list(pws)
    win.clear_pw()
    assert win.pws is pws and pws == []
    assert win.layout.count() == 0 and all(pw.parent() is None for pw in old)
    win.clear_pw()
    assert win.pws == []


@pytest.mark.parametrize("asked,got", [(2.9, 2), (25, 10), (-4, 1), ("7", 7), (10, 10), (1, 1)])
def test_set_ncol(win, asked, got):
    win.set_ncol(asked)
    assert win.ncol == got
    assert win.ncol_flag is (got != 3)


def test_set_ncol_same_value_leaves_the_flag(win):
    win.ncol_flag = "untouched"
    win.set_ncol(3)
    assert win.ncol_flag == "untouched"


def test_set_ncol_refuses_what_int_refuses(win):
    with pytest.raises(ValueError):
        win.set_ncol("many")
    assert (win.ncol, win.ncol_flag) == (3, False)


@pytest.mark.parametrize("start,text,ncol,flag", [
    (3, "-", 2, True), (3, "_", 2, True), (3, "+", 4, True), (3, "=", 4, True),
    (1, "-", 1, False), (10, "+", 10, False), (3, "a", 3, False), (3, "", 3, False),
])
def test_column_keys(qapp, start, text, ncol, flag):
    w = quiet_window(mv, start)
    key(w, text)
    assert (w.ncol, w.ncol_flag) == (ncol, flag)


def test_keys_move_plots_only_on_the_next_tick(win):
    win.ab.ps.linkx.setChecked(True)
    win.update()
    win.q.fifo.put(("PN", ["f", "a", "b", "c"]))
    win.q.fifo.put(("PXY", "(f,a;b;c)"))
    win.update()
    vb = [pw.plotItem.vb for pw in win.pws]
    before = list(win.pws)
    key(win, "-")
    assert cells(win) == [(1, 0), (1, 1), (1, 2)]
    win.update()
    assert win.ncol_flag is False
    assert win.pws == before and cells(win) == [(1, 0), (1, 1), (2, 0)]
    assert vb[0].linkedView(0) is vb[1] and vb[1].linkedView(0) is vb[2]


def test_reshufle_keeps_plots_and_labels(win):
    win.gen_pws([("f", "a"), ("f", "b"), ("f", "c"), ("f", "d")])
    win.ncol = 2
    win.reshufle()
    assert cells(win) == [(1, 0), (1, 1), (2, 0), (2, 1)]
    assert [pw.yname for pw in win.pws] == ["a", "b", "c", "d"]
    assert all(pw.parent() is win.widget for pw in win.pws)


@pytest.mark.parametrize("arg,left", [((), "abc"[:2]), ((1,), "ac"), ((-1,), "ab"), ((5,), "abc"), ((-5,), "abc"),
                                      (("0",), "bc")])
def test_del_pw(win, arg, left):
    win.gen_pws([("f", "a"), ("f", "b"), ("f", "c")])
    old = list(win.pws)
    win.del_pw(*arg)
    assert "".join(pw.yname for pw in win.pws) == left
    assert cells(win) == [(1, k) for k in range(len(left))]
    assert [pw.parent() is None for pw in old] == [pw.yname not in left for pw in old]


def test_del_pw_without_plots(win):
    win.del_pw()
    assert win.pws == []


def test_rem_pw(win):
    win.gen_pws([("f", "a"), ("f", "b"), ("f", "c")])
    second = win.pws[1]
    win.rem_pw(second)
    assert [pw.yname for pw in win.pws] == ["a", "c"] and second.parent() is None
    assert cells(win) == [(1, 0), (1, 1)]


def test_rem_pw_refuses_a_stranger(win):
    win.gen_pws([("f", "a"), ("f", "b")])
    stranger = mv.PW(win, 100)
    win.layout.addWidget(stranger, 5, 0)
    with pytest.raises(ValueError):
        win.rem_pw(stranger)
    assert stranger.parent() is win.widget and len(win.pws) == 2


class Recorder:
    """Records the link calls made on one plot's view box."""

    def __init__(self, calls, k, views):
        self.calls, self.k, self.views = calls, k, views

    def setXLink(self, view):
        self.calls.append((self.k, "X", self.views.get(id(view))))

    def setYLink(self, view):
        self.calls.append((self.k, "Y", self.views.get(id(view))))


def record_links(win, pairs, lnkx, lnky):
    win.gen_pws(pairs)
    win.ab.ps.linkx.setChecked(lnkx)
    win.ab.ps.linky.setChecked(lnky)
    win.ab.xypairs = list(pairs)
    calls = []
    views = {id(pw.plotItem.vb): k for k, pw in enumerate(win.pws)}
    for k, pw in enumerate(win.pws):
        pw.plotItem.vb.setXLink = Recorder(calls, k, views).setXLink
        pw.plotItem.vb.setYLink = Recorder(calls, k, views).setYLink
    win.do_link()
    return calls


FOUR = [("f", "y1"), ("t", "y2"), ("f", "y3"), ("v", "y4")]


@pytest.mark.parametrize("lnkx,lnky,expected", [
    (True, False, [(0, "X", None), (0, "Y", None), (0, "X", 2)]),
    (True, True, [(0, "X", 2), (0, "Y", 2)]),
    (False, False, [(0, "X", None), (0, "Y", None)]),
    (False, True, [(0, "X", None), (0, "Y", None), (0, "Y", 2)]),
])
def test_links_by_shared_x(win, lnkx, lnky, expected):
    assert record_links(win, FOUR, lnkx, lnky) == expected


def test_link_chain_through_a_group(win):
    calls = record_links(win, FOUR + [("f", "y5")], True, True)
    assert calls == [(0, "X", 2), (0, "Y", 2), (2, "X", 4), (2, "Y", 4)]
    calls = record_links(win, [("f", "a"), ("f", "b"), ("f", "c")], False, True)
    assert [c for c in calls if c[2] is not None] == [(0, "Y", 1), (1, "Y", 2)]
    assert all(c[0] != 2 for c in calls)


def test_real_links(win):
    win.ab.ps.linkx.setChecked(True)
    win.ab.xypairs = [("f", "a"), ("g", "b"), ("f", "c")]
    win.gen_pws(win.ab.xypairs)
    vb = [pw.plotItem.vb for pw in win.pws]
    assert vb[0].linkedView(0) is vb[2] and vb[0].linkedView(1) is None
    assert vb[1].linkedView(0) is None


def test_relink_after_removal_links_only_existing_plots(win):
    win.ab.xypairs = [("f", "a"), ("f", "b"), ("f", "c")]
    win.gen_pws(win.ab.xypairs)
    win.del_pw(0)
    win.ab.ps.linkx.setChecked(True)
    win.do_link()
    vb = [pw.plotItem.vb for pw in win.pws]
    assert vb[0].linkedView(0) is vb[1]
    win.clear_pw()
    win.do_link()
