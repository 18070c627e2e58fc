# With the interpreter's own excepthook, PyQt5 aborts the process on an
# exception escaping a slot or an overridden handler. These runs restore that
# hook and drive every path that used to raise there.

from mg_support import run_python


def test_window_parts_survive_errors_under_the_default_excepthook():
    out = run_python("""
        import sys
        from PyQt5 import QtCore, QtGui, QtTest, QtWidgets
        app = QtWidgets.QApplication([])
        import Vesk.Utils.multigrapher.boxes as bx
        import Vesk.Utils.multigrapher.grapher as gr
        import Vesk.Utils.multigrapher.tunebar as tb
        sys.excepthook = sys.__excepthook__

        bar = tb.AdjustmentBar()
        bar.tb.click()                      # a mode switch before the boxes exist
        bar.pb.click()

        class Window:
            clr = [(200, 0, 0)] * 6
            def all_enable_auto_range(self):
                raise RuntimeError("auto range broke")

        bar.set_instruments(Window(), bx.PointDataBox(), bx.TraceDataBox())
        bar.pdb.set_CN(["freq", "S21"])
        bar.ps.stx.setText("(freq,S[12;*;S21)")
        bar.ps.stx.editingFinished.emit()   # patterns that do not compile
        bar.AR.click()                      # a failing window slot

        pw = gr.PW(Window())
        pw.resize(300, 300)
        pw.show()

        class NoClipboard:
            def copy(self, value):
                raise RuntimeError("no clipboard")

        gr.pc, gr.hasCliper = NoClipboard(), True
        QtTest.QTest.mouseClick(pw.viewport(), QtCore.Qt.MiddleButton, pos=QtCore.QPoint(50, 50))

        def broken(*args):
            raise RuntimeError("view box broke")

        pw.plotItem.vb.autoRange = broken
        QtTest.QTest.keyClick(pw, "f")
        print("alive", bar.xypairs)
    """)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[-1] == "alive [('freq', 'S21')]"
    text = out.stdout
    assert "AttributeError" in text and "auto range broke" in text and "view box broke" in text
    assert "Copy to the clipboard failed: no clipboard" in text
