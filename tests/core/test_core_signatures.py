"""help() and inspect show Python-like signatures and a one-line description
for the package's public functions, classes and methods; texts a method is
given where it is defined are kept exactly."""
import importlib
import inspect
import pydoc

import pytest

import PyQt5.QtWidgets  # noqa: F401  (before pyqtgraph, which the plot modules import)

import Vesk.Base.exproot as ex
import Vesk.Base.servers as servers
import Vesk.DataView.log_viewer as log_viewer
import Vesk.Instruments.Instrument as instrument
import Vesk.Utils.common as cm
import Vesk.Utils.csvtable as csvtable
import Vesk.Utils.datafile as datafile
import Vesk.Utils.jsonfile as jsonfile
import Vesk.Utils.liveplot as liveplot
from Vesk.Utils.multigrapher import boxes, grapher, inbox, multiview, palette, tunebar

MODULES = ["Vesk.Base.exproot", "Vesk.Utils.datafile", "Vesk.Utils.jsonfile", "Vesk.Base.servers",
           "Vesk.Instruments.Instrument", "Vesk.Utils.common",
           "Vesk.Utils.multigrapher.palette", "Vesk.Utils.multigrapher.boxes", "Vesk.Utils.multigrapher.grapher",
           "Vesk.Utils.multigrapher.tunebar", "Vesk.Utils.multigrapher.inbox", "Vesk.Utils.multigrapher.multiview",
           "Vesk.Utils.liveplot", "Vesk.DataView.log_viewer", "Vesk.Utils.csvtable"]

# functions whose documentation is a fixed text of their own, kept word for word
LOAD_MTX_CSV_DOC = ("  \n    This will regard the file as a depth = 1 dictionary\n"
                    "    and value of each key is a scalar ,1d or 2d thing \n    depend on their size\n  ")
DIGEST_DOC = ("\n    the lines are given list of line,\n    where a line is again a list that\n"
              "    has string as element,\n\n    now these element must be all double\n\n"
              "    depending on the size \n    it migt return a scalar double, 1d or 2d np.array\n  ")


def public_callables():
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, obj in vars(module).items():
            if attr.startswith("_") or getattr(obj, "__module__", None) != name:
                continue
            yield "%s.%s" % (name, attr), obj
            if isinstance(obj, type):
                for member, fn in vars(obj).items():
                    if not member.startswith("_") and callable(fn):
                        yield "%s.%s.%s" % (name, attr, member), fn


@pytest.mark.parametrize("fn,signature", [
    (ex.Root.load, "(self, d, prx='')"),
    (ex.Root.run, "(self, Choose='A', block=True, mode='N', run_whole=True, action=None)"),
    (ex.Root.decide_run_keys, "(self, L, sidx=0, rec_extra={})"),
    (ex.Root.order, "(self, *orders)"),
    (ex.Root.am, "(self, **kwds)"),
    (ex.Root, "(addr, TIMEOUT=6666)"),
    (ex.get_key_str, "(r, s, m=Ellipsis)"),  # a function default has no literal form
    (datafile.load, "(fn)"),
    (datafile.print_tree_rec, "(w, idt=0)"),
    (jsonfile.mux_dict, "(D, M={})"),
    (servers.Server.load, "(self, d, path)"),
    (instrument.repargs, "(trgt_, args)"),
    (cm.os_slash, "(path)"),
    (palette.once_str_list, "(A)"),
    (boxes.PointDataBox.get_data, "(self, n, xnm, ynm)"),
    (grapher.PW.mousePressEvent, "(self, ev)"),
    (tunebar.AdjustmentBar.set_instruments, "(self, rt_, pdb_, tdb_)"),
    (inbox.QueueHandler.set_instruments, "(self, rt_, ab_, fifo_, p_data_box_, t_data_box_)"),
    (multiview.MainWindow.del_pw, "(self, i_=-1)"),
    (liveplot.SNAP.update_curr, "(self, xn=None, yn=None)"),
    (log_viewer.weight_item, "(a, w=2)"),
    (log_viewer.dim1_widget.set_logs, "(self, LOGS=[])"),
    (log_viewer.LogViewer.log_list_left_double_click, "(self, qmodelindex=0)"),
    (csvtable.load_mtx_csv, "(fn)"),
    (csvtable.digest, "(_lines_)"),
])
def test_python_like_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature


def test_bound_methods_and_exact_defaults():
    root = ex.Root("127.0.0.1:1", 100)
    assert str(inspect.signature(root.load)) == "(d, prx='')"
    default = inspect.signature(ex.Root.run_action).parameters["progress"].default
    assert default is ex.tqdm  # the object itself, where the text form cannot carry it


def test_help_text_reads_like_python():
    text = pydoc.render_doc(ex.Root.load, renderer=pydoc.plaintext)
    assert "load(self, d, prx='')" in text and "object" not in text
    assert "Apply one settings document" in text
    text = pydoc.render_doc(datafile, renderer=pydoc.plaintext)
    assert "load(fn)" in text and ": object" not in text
    text = pydoc.render_doc(tunebar.AdjustmentBar, renderer=pydoc.plaintext)
    assert "set_instruments(self, rt_, pdb_, tdb_)" in text and ": object" not in text
    assert "Handler of the \"CLR\" button" in text


@pytest.mark.parametrize("fn,doc", [
    (ex.Root.initiate_run, "[A]append [N]new  [C]cover [X]abort"),
    (ex.Root.ap, "add to self.POINT by keywords"),
    (ex.Root.at, "add to self.TRACE by keywords"),
    (csvtable.load_mtx_csv, LOAD_MTX_CSV_DOC),
    (csvtable.digest, DIGEST_DOC),
])
def test_fixed_texts_are_kept_exactly(fn, doc):
    assert fn.__doc__ == doc


def test_every_public_callable_has_a_signature_and_a_description():
    missing = []
    for name, obj in public_callables():
        if not (obj.__doc__ or "").strip():
            missing.append(name)
        if not isinstance(obj, type):
            inspect.signature(obj)  # raises when help() could not show one
    assert missing == []
