"""The example's window launcher for a lab of one's own: its windows show
signed values, and `serve --lab --plot` / `replot DIR` work for any lab
folder and port."""
import contextlib
import json
import multiprocessing
import os
import queue
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest
from PyQt5 import QtWidgets  # noqa: F401  (PyQt5 before pyqtgraph)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAB = os.path.join(REPO, "examples", "lab")
sys.path.insert(0, LAB)
sys.path.insert(0, os.path.join(REPO, "tests", "multigrapher"))

import lab_windows  # noqa: E402
from lab_support import free_port, headless_env  # noqa: E402
from multiview_support import Fifo, quiet_window  # noqa: E402
from file_holder import held  # noqa: E402
from Vesk.Utils import liveplot  # noqa: E402
from Vesk.Utils.multigrapher import multiview  # noqa: E402

# a bipolar sweep x and a value v in decibels, below 0
POINTS = [[-20.0, -0.5], [-3.0, 0.0], [-0.2, 0.5]]


@pytest.mark.parametrize("signed, drawn", [(True, POINTS), (False, np.abs(POINTS).tolist())])
def test_the_multi_plot_window_draws_signed_values(qapp, signed, drawn):
    window = quiet_window(multiview)
    window.init_boxes(Fifo([("PN", ["v", "x"]), ("PXY", "(x,v)")] + [("PD", p) for p in POINTS]))
    if signed:
        lab_windows.signed_multi_plot(window)
    window.update()
    x, y = window.pws[0].plots[0].getData()
    assert np.column_stack([y, x]).tolist() == drawn
    assert (window.ab.fx, window.ab.fy) == (("real", "real") if signed else ("mag", "mag"))
    window.ab.tb.setChecked(True)  # the traces mode shows signed values too
    assert (window.ab.ts.fx.currentText(), window.ab.ts.fy.currentText()) == \
        (("real", "real") if signed else ("mag", "mag"))
    window.close()


def test_the_live_plot_window_draws_signed_values(qapp):
    window = liveplot.RTP()
    lab_windows.signed_live_plot(window)
    window.initGui()
    window.fifo = Fifo([liveplot.CN("P", ["x", "v"])] + [liveplot.Points(p[::-1]) for p in POINTS])
    window.update()
    x, y = window.plots[0].getData()
    assert np.column_stack([y, x]).tolist() == POINTS
    assert window.fx.currentText() == "real" and window.fy.currentText() == "real"
    window.fifo.put(liveplot.Clear())  # a cleared window keeps them
    window.fifo.put(liveplot.CN("P", ["v", "x"]))
    window.update()
    assert window.P.getf()["fy"] == "real"
    window.close()


def test_the_inlet_hands_the_window_the_items_of_each_batch_in_order(qapp, qtbot):
    # the plot driver puts batches (lists of items) on a window's queue
    fifo = queue.Queue()
    window = types.SimpleNamespace(all_enable_auto_range=lambda: None)
    inlet = lab_windows.Inlet(fifo, window, "multi-plot", os.getppid(), True)
    pictures = []
    inlet.picture = pictures.append
    fifo.put([("PN", ["x"]), ("PD", [1])])
    fifo.put([("PD", [2]), ("picture", "pics"), ("PD", [3])])

    def tick():
        taken = []
        while not inlet.empty():
            taken.append(inlet.get())
        return taken

    assert tick() == [("PN", ["x"]), ("PD", [1]), ("PD", [2])]
    assert tick() == [] and pictures == []  # the picture waits for the end of the tick that drew PD 2
    qtbot.waitUntil(lambda: pictures == ["pics"], timeout=30000)
    assert fifo.empty() and not inlet.empty()  # PD 3 is still to come
    assert tick() == [("PD", [3])]
    fifo.put([("PD", [4]), ("PD", [5])])
    assert tick() == [("PD", [4]), ("PD", [5])] and inlet.empty()
    assert inlet.counts == {"PN": 1, "PD": 5}


# ------------------------------------------------------------------ a lab of one's own

DRIVER = '''
from Vesk.Instruments.Instrument import INSTR


class Gate(INSTR):
    def __init__(self):
        self.volt = 0.0

    def set_volt(self, v):
        self.volt = float(v)

    W = {"volt": set_volt}
    Q = {"volt": lambda self, key: self.volt, "dbm": lambda self, key: -10.0 - abs(self.volt)}
'''


@pytest.fixture
def own_lab(tmp_path):
    lab = tmp_path / "mylab"
    (lab / "devices").mkdir(parents=True)
    (lab / "drivers").mkdir()
    (lab / "drivers" / "mydrivers.py").write_text(DRIVER)
    (lab / "devices" / "gate.json").write_text(json.dumps(
        {"NAME": "gate", "MODULE": "mydrivers", "CLASS": "Gate", "CREATE_INIT": [], "ACTUAL_INIT": {}}))
    (lab / "devices" / "plot.json").write_text(json.dumps({"NAME": "screen", "PHONY": True}))
    return lab


@contextlib.contextmanager
def serving(port, lab, cwd, *options):
    """The launcher's `serve PORT --lab LAB` with `options`, in its own
    process started in `cwd`; killed at the end when it still runs."""
    server = subprocess.Popen([sys.executable, os.path.join(LAB, "lab_windows.py"), "serve", str(port),
                               "--lab", str(lab), *options], env=headless_env(), cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        yield server
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def test_serve_and_replot_for_any_lab_folder_and_port(own_lab, tmp_path):
    from Vesk.Base.exproot import Root, vlin

    port = free_port()
    launcher = os.path.join(LAB, "lab_windows.py")
    with serving(port, own_lab, tmp_path, "--plot", "screen") as server:
        root = Root("tcp://127.0.0.1:%d" % port, TIMEOUT=60000)
        assert sorted(root.qmethod("screen-windows")) == ["live", "multi"]  # the plot driver, as "screen"
        root["!gate-volt"] = vlin(-1, 1, 5)
        root.load({"RUN": {"SAVE_PATH_MAJ": str(tmp_path / "data"), "SAVE_PATH_MNR": "gate",
                           "GRAPHER": "screen", "POINT": {"level": "&gate-dbm"}}})
        root.run("N")
        assert root.qmethod("screen-count") == 5
        root.wmethod("screen-pictures", root.SAVE_PATH)
        root.wmethod("STOP", True)
        out, _ = server.communicate(timeout=60)
    assert server.returncode == 0, out
    assert "serving on port %d" % port in out and "server stopped" in out
    assert "no plot driver" not in out
    save = tmp_path / "data" / "gate"
    multi = json.loads((save / "multi-plot.json").read_text())
    assert multi["received"]["PD"] == 5
    assert multi["newest"]["level"] == pytest.approx([-11.0, -10.5, -10.0, -10.5, -11.0])
    assert (save / "live-plot.png").is_file()

    # the viewer on the run's save directory
    viewer = subprocess.run([sys.executable, launcher, "replot", str(save)], env=headless_env(),
                            capture_output=True, text=True, timeout=120)
    assert viewer.returncode == 0, viewer.stdout + viewer.stderr
    assert "viewer: picture %s" % (save / "viewer.png") in viewer.stdout
    assert (save / "viewer.png").is_file()


def test_serve_says_at_start_that_a_lab_without_a_plot_driver_leaves_the_windows_empty(own_lab, tmp_path):
    """The lab's descriptions hold only a PHONY stand-in "screen", and no
    --plot is given: serve says so before it serves."""
    from Vesk.Base.exproot import Root

    port = free_port()
    with serving(port, own_lab, tmp_path) as server:
        Root("tcp://127.0.0.1:%d" % port, TIMEOUT=60000).wmethod("STOP", True)
        out, _ = server.communicate(timeout=60)
    assert server.returncode == 0, out
    lines = out.splitlines()
    said = [n for n, line in enumerate(lines) if line.startswith("no plot driver: ")]
    assert len(said) == 1 and said[0] < lines.index("serving on port %d" % port), out
    assert "the plot windows stay empty; give --plot" in lines[said[0]]


def test_a_window_that_does_not_close_is_ended_and_named_once(capsys):
    import plotfeed

    process = multiprocessing.get_context("spawn").Process(target=time.sleep, args=(60,),
                                                           name="multi-plot window")
    process.start()
    outlet = plotfeed.Outlet("multi", queue.Queue(), process, "multi-plot window")
    plotfeed.attach(outlet)
    lab_windows.close_windows([outlet], timeout=0.5)
    assert not process.is_alive()
    assert capsys.readouterr().out.splitlines() == ["multi-plot window did not close; ending it"]


@pytest.mark.parametrize("argv", [[], ["serve"], ["serve", "port"], ["replot"], ["other", "x"]])
def test_the_command_line_says_what_it_takes(argv):
    out = subprocess.run([sys.executable, os.path.join(LAB, "lab_windows.py")] + argv,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 2 and "usage: lab_windows.py" in out.stderr


# ------------------------------------------------------------------ replot of a path that is no run

def lab_with_data(tmp_path):
    """data/ with a folder that is no run (a stray file in it), a run folder
    whose DATA.hdf5 is a folder, and a stray file."""
    data = tmp_path / "data"
    (data / "notes").mkdir(parents=True)
    (data / "notes" / "todo.txt").write_text("x")
    (data / "odd" / "DATA.hdf5").mkdir(parents=True)
    (data / "stray.txt").write_text("x")
    return data


@pytest.mark.parametrize("path, why", [
    ("data/nosuch", "no such file or directory"),
    ("/no/such/path", "no such file or directory"),
    ("data/nosuch/DATA.hdf5", "no such file or directory"),
    ("data", "the folder holds no DATA.hdf5"),
    ("data/notes", "the folder holds no DATA.hdf5"),
    ("data/odd", "the folder holds no DATA.hdf5"),
    ("data/odd/DATA.hdf5", "the folder holds no DATA.hdf5"),
    ("data/stray.txt", "neither a save directory nor its DATA.hdf5"),
])
def test_replot_of_a_path_that_is_no_run_says_so_in_one_line(tmp_path, path, why):
    lab_with_data(tmp_path)
    before = sorted(p for p in tmp_path.rglob("*"))
    out = subprocess.run([sys.executable, os.path.join(LAB, "lab_windows.py"), "replot", path],
                         env=headless_env(), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == "lab_windows.py replot: no run at %s: %s\n" % (path, why)
    assert sorted(p for p in tmp_path.rglob("*")) == before  # no picture, nothing else


def test_replot_takes_a_save_directory_or_its_run_file(tmp_path):
    run = tmp_path / "data" / "scan"
    run.mkdir(parents=True)
    (run / "DATA.hdf5").write_bytes(b"")
    for given in (run, run / "DATA.hdf5", str(run) + "/"):
        assert lab_windows.run_directory(str(given)) == str(run)
    # another file of the save directory is no run file
    (run / "notes.txt").write_text("x")
    with pytest.raises(lab_windows.NoRun, match="^no run at .*notes.txt: neither a save directory"):
        lab_windows.replot(str(run / "notes.txt"), offscreen=True)
    assert sorted(os.listdir(run)) == ["DATA.hdf5", "notes.txt"]


# ------------------------------------------------------------------ replot of a run file that cannot be read

def run_file_bytes(tmp_path):
    """The bytes of a small run file as the run engine writes it, with plot code."""
    from Vesk.Utils import datafile

    fn = str(tmp_path / "whole.hdf5")
    datafile.create_basic(fn, {"x": None}, ["v"])
    datafile.vol_write(fn, {"x": [float(i) for i in range(2000)]}, "LOG_0")
    datafile.data_write(fn, [[float(i) for i in range(2000)]], ["v"], "LOG_0")
    datafile.set_attr(fn, datafile.FREE_CODE, "plt.plot(W[LG[-1]]['DATA']['v'])")
    data = open(fn, "rb").read()
    os.remove(fn)
    return data


def other_programs_hdf5(path):
    import h5py

    with h5py.File(path, "w") as f:
        f["trace"] = np.arange(10.0)
        f.attrs["instrument"] = "scope"


UNREADABLE = {
    "random bytes": lambda path, run: path.write_bytes(np.random.default_rng(42).bytes(4096)),
    "empty": lambda path, run: path.write_bytes(b""),
    "truncated": lambda path, run: path.write_bytes(run[:len(run) // 2]),
    "text": lambda path, run: path.write_text("freq,amp\n1,2\n"),
    "another program's HDF5": lambda path, run: other_programs_hdf5(str(path)),
}


@pytest.mark.parametrize("given", ["data/scan", "data/scan/DATA.hdf5"])
@pytest.mark.parametrize("kind, why", [
    ("random bytes", "OSError: Unable to open file (file signature not found)"),
    ("empty", "OSError: Unable to open file (file signature not found)"),
    ("truncated", "OSError: Unable to open file (truncated file: eof = "),
    ("text", "OSError: Unable to open file (file signature not found)"),
    ("another program's HDF5", "KeyError: Unable to open object (object 'CHANNEL_NAMES' doesn't exist)"),
])
def test_replot_of_a_run_file_that_cannot_be_read_says_why_in_one_line(tmp_path, kind, why, given):
    run = tmp_path / "data" / "scan"
    run.mkdir(parents=True)
    UNREADABLE[kind](run / "DATA.hdf5", run_file_bytes(tmp_path))
    before = sorted(tmp_path.rglob("*"))
    out = subprocess.run([sys.executable, os.path.join(LAB, "lab_windows.py"), "replot", given],
                         env=headless_env(), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 1
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert len(lines) == 1 and out.stderr.endswith("\n"), out.stderr
    assert lines[0].startswith("lab_windows.py replot: the run file data/scan/DATA.hdf5 cannot be read: " + why)
    assert sorted(tmp_path.rglob("*")) == before  # no picture, nothing else


def test_replot_of_a_run_file_that_becomes_unreadable_while_the_viewer_opens_it(tmp_path, monkeypatch, qapp):
    """The run file is read before the viewer opens; when it is damaged in
    between, the viewer's failure ends replot with the same NoRun, and no
    picture is written."""
    from Vesk.DataView.log_viewer import LogViewer

    run = tmp_path / "data" / "scan"
    run.mkdir(parents=True)
    whole = run_file_bytes(tmp_path)
    (run / "DATA.hdf5").write_bytes(whole)
    opened = LogViewer.hit_action

    def damaged_first(viewer, item):
        (run / "DATA.hdf5").write_bytes(whole[:len(whole) // 2])
        return opened(viewer, item)

    monkeypatch.setattr(LogViewer, "hit_action", damaged_first)
    with pytest.raises(lab_windows.NoRun, match=r"^the run file .*/data/scan/DATA.hdf5 cannot be read: "
                       r"OSError: Unable to open file \(truncated file"):
        lab_windows.replot(str(run), offscreen=True)
    assert os.listdir(run) == ["DATA.hdf5"]


def test_replot_of_a_readable_run_file_writes_the_picture_it_names(tmp_path):
    run = tmp_path / "data" / "scan"
    run.mkdir(parents=True)
    (run / "DATA.hdf5").write_bytes(run_file_bytes(tmp_path))
    out = subprocess.run([sys.executable, os.path.join(LAB, "lab_windows.py"), "replot", "data/scan"],
                         env=headless_env(), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "viewer: picture %s" % (run / "viewer.png") in out.stdout
    assert (run / "viewer.png").is_file()


# ------------------------------------------------------------------ replot of a run file a run is writing

def scan_run(tmp_path):
    """data/scan, a run's save directory with its run file."""
    run = tmp_path / "data" / "scan"
    run.mkdir(parents=True)
    (run / "DATA.hdf5").write_bytes(run_file_bytes(tmp_path))
    return run


def test_replot_waits_briefly_for_a_run_file_that_a_run_writes(tmp_path, qapp):
    run = scan_run(tmp_path)
    with held(str(run / "DATA.hdf5"), "a") as holder:  # as a run's chunk write holds it
        threading.Timer(0.5, holder.stdin.close).start()
        lab_windows.replot(str(run), offscreen=True).close()
    assert (run / "viewer.png").is_file()


def test_replot_of_a_run_file_that_stays_busy_says_a_run_is_writing_it(tmp_path):
    run = scan_run(tmp_path)
    with held(str(run / "DATA.hdf5"), "a"):
        out = subprocess.run([sys.executable, os.path.join(LAB, "lab_windows.py"), "replot", "data/scan"],
                             env=headless_env(), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 1
    lines = out.stderr.splitlines()
    assert len(lines) == 1, out.stderr
    assert lines[0].startswith("lab_windows.py replot: the run file data/scan/DATA.hdf5 cannot be read: "
                               "a run is writing it (it stayed busy for 2 s: BlockingIOError: ")
    assert lines[0].endswith("); replot it again")
    assert not (run / "viewer.png").exists()
