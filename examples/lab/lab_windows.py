"""Launcher of the plot windows, for the example lab or any other lab.

    python lab_windows.py serve PORT [--lab FOLDER] [--plot NAME]
        The lab's instrument server with the two plot windows open: the
        multi-plot window and the live plot window, each in its own process,
        fed by the plot driver (drivers/plotfeed.py) through its own queue.
        When the server stops, the windows are closed.
        --lab FOLDER  the lab: driver descriptions in FOLDER/devices, driver
                      modules in FOLDER/drivers (default: this example lab)
        --plot NAME   installs the plot driver as NAME, in place of any
                      description of that name (a PHONY stand-in, say); the
                      run's GRAPHER names it. Without it the lab's own
                      descriptions hold the plot driver, as this lab's
                      devices/30-plot.json does; when they hold none, serve
                      says so at start (the windows would stay empty).

    python lab_windows.py replot RUN [PICTURE]
        The recorded-run viewer on the folder of the run's save directory
        (RUN: the directory or its run file DATA.hdf5): opens the run, which
        replots it with the code stored in its run file. A path that is no
        run (nothing there, or no DATA.hdf5), or a run file that cannot be
        read, ends with one line naming it and why and exit status 1, and no
        picture is written. A run file that a run holds while it writes a
        chunk is waited for up to 2 s; one that stays busy ends likewise,
        saying that a run is writing it.

From Python: `serve(port, lab, plot)`, `with_windows(server, plot)` for a
server of one's own (it serves until STOP with the windows open), and
`replot(run)`. The windows show signed values (the display form "real" on
both axes), so negative values and bipolar sweeps are drawn as measured.

Without a display (no DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM set to
offscreen) the windows run offscreen, and the viewer ends once it has
replotted the run. Either way the plot windows write their pictures where the driver's "pictures"
key asks, and the viewer writes its picture (PICTURE, default viewer.png
in the run's directory).
"""
import argparse
import collections
import json
import multiprocessing
import os
import queue
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "drivers"))
sys.path.insert(0, HERE)

QUEUE_SIZE = 1000            # batches of the driver (plotfeed.BATCH items at most each, sent at least
                             # every plotfeed.FLUSH_WAIT) a window may lag behind before points are dropped
PICTURE_SIZE = (1200, 800)   # offscreen windows are this large in their pictures
CLOSE_TIMEOUT = 20           # seconds a window gets to close before it is ended
FORM = "real"                # display form of both axes: values with their sign


def headless():
    """True without a display, or when Qt is asked for its offscreen platform."""
    if os.environ.get("QT_QPA_PLATFORM") == "offscreen":
        return True
    return not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


# --------------------------------------------------------------- window side

class Inlet:
    """The queue as a window reads it (`empty()` and `get()`).

    The driver sends the window's items in batches: each item of the queue
    is a list of them. The inlet hands the window these items one by one,
    in order, and counts them by kind (the command of a multi-plot item,
    the class of a live-plot message). Two items of the launcher's own are
    not handed on: ("picture", folder) and ("close", None). Each is acted on
    after the window has handled and drawn every item before it; the window
    is closed as well when the launcher's process has gone.
    """

    def __init__(self, fifo, window, name, parent, offscreen):
        self.fifo = fifo
        self.window = window
        self.name = name
        self.parent = parent
        self.offscreen = offscreen
        self.counts = {}
        self.ahead = collections.deque()  # the rest of the batch last taken from the queue
        self.waiting = False   # an action of the launcher's waits for the tick's end
        self.closed = False

    def empty(self):
        """True when nothing is left of the batch taken last and the queue
        is empty, or the window may take nothing more in this tick."""
        if self.waiting or self.closed:
            return True
        while not self.ahead:
            if os.getppid() != self.parent:
                self.later(self.close)
                return True
            try:
                self.ahead.extend(self.fifo.get_nowait())
            except queue.Empty:
                return True
            except (EOFError, OSError, ValueError):  # the queue broke
                self.later(self.close)
                return True
        item = self.ahead[0]
        if type(item) is tuple and len(item) == 2 and item[0] in ("picture", "close"):
            self.ahead.popleft()
            self.later(self.close if item[0] == "close" else lambda: self.picture(item[1]))
            return True
        return False

    def get(self):
        item = self.ahead.popleft()
        kind = item[0] if type(item) is tuple and item else type(item).__name__
        self.counts[kind] = self.counts.get(kind, 0) + 1
        if kind in ("PN", "PXY"):
            # the multi-plot window fits new plots to their first data once;
            # pressing its "AR" after that tick lets them follow the run
            from PyQt5 import QtCore

            QtCore.QTimer.singleShot(0, lambda: self.guarded(self.window.all_enable_auto_range))
        return item

    def later(self, action):
        """Runs `action` once the window's tick (drain and redraw) is over;
        nothing more is taken from the queue until then."""
        from PyQt5 import QtCore

        self.waiting = True

        def run():
            self.guarded(action)
            self.waiting = False

        QtCore.QTimer.singleShot(0, run)

    def guarded(self, action):
        """Qt calls this: an Exception is printed, and the window stays."""
        try:
            action()
        except Exception as err:
            print("%s window: %s: %s" % (self.name, type(err).__name__, err), flush=True)

    def close(self):
        from PyQt5 import QtWidgets

        self.closed = True
        QtWidgets.QApplication.instance().quit()

    def picture(self, folder):
        from PyQt5 import QtWidgets

        if self.offscreen:
            self.window.resize(*PICTURE_SIZE)
        if hasattr(self.window, "all_auto_range"):
            self.window.all_auto_range()  # every plot fitted to all it holds
        QtWidgets.QApplication.instance().processEvents()
        path = os.path.join(folder, self.name + ".png")
        if not self.window.grab().save(path):
            raise OSError("cannot write " + path)
        with open(os.path.join(folder, self.name + ".json"), "w") as f:
            json.dump(self.report(), f, indent=1, default=plain)
        print("%s window: picture %s" % (self.name, path), flush=True)

    def report(self):
        """What the window received and holds, written beside its picture:
        "curves" counts the points of every point curve that holds any,
        newest first (a roll marker starts a new curve)."""
        held = {}
        window = self.window
        if hasattr(window, "p"):  # multi-plot window: point history boxes
            held = {"channels": list(window.p.CN),
                    "newest": dict(zip(window.p.CN, window.p.box[0])),
                    "curves": curve_lengths(window.p.box)}
        elif hasattr(window, "P"):  # live plot window: points data set
            held = {"channels": list(window.P.CN), "pair": list(window.P.curr_xy),
                    "newest": dict(zip(window.P.CN, window.P.D[0])),
                    "curves": curve_lengths(window.P.D)}
        return dict(received=self.counts, **held)


def curve_lengths(generations):
    """The points of each generation of point values (one list per channel)
    that holds any, in order."""
    lengths = [len(generation[0]) if len(generation) else 0 for generation in generations]
    return [n for n in lengths if n]


def plain(value):
    if hasattr(value, "tolist"):
        return value.tolist()
    if isinstance(value, complex):
        return [value.real, value.imag]
    return str(value)


def prepare_window_process(offscreen):
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl+C is for the server; it closes us
    if offscreen:
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
    import PyQt5.QtWidgets  # noqa: F401  (before pyqtgraph)


def multi_plot_window(fifo, offscreen, parent):
    """Process body: the multi-plot window on `fifo`, until closed."""
    prepare_window_process(offscreen)
    from PyQt5 import QtWidgets
    from Vesk.Utils.multigrapher.multiview import MainWindow

    app = QtWidgets.QApplication([])
    window = MainWindow()
    window.init_boxes(Inlet(fifo, window, "multi-plot", parent, offscreen))
    signed_multi_plot(window)
    app.exec_()


def signed_multi_plot(window, form=FORM):
    """Both modes of the multi-plot window's bar (points and traces) show
    `form` on X and Y, as if the user had chosen it."""
    for bundle in (window.ab.ps, window.ab.ts):
        bundle.fx.setCurrentText(form)
        bundle.fy.setCurrentText(form)


def signed_live_plot(window, form=FORM):
    """Every pair that the live plot window shows starts with `form` on X and Y."""
    def template():
        return {"fx": form, "fy": form, "rx": 0, "ry": 0}

    for data_set in (window.P, window.T):
        data_set.tplt = template


def live_plot_window(fifo, offscreen, parent):
    """Process body: the live plot window on `fifo`, until closed."""
    prepare_window_process(offscreen)
    from Vesk.Utils.liveplot import RTP

    window = RTP()
    signed_live_plot(window)
    window.run(Inlet(fifo, window, "live-plot", parent, offscreen))


# --------------------------------------------------------------- server side

def open_windows(offscreen=None):
    """Starts both plot windows, each in its own process reading its own
    queue, and attaches the queues to the plot driver. Returns the outlets."""
    import plotfeed

    if offscreen is None:
        offscreen = headless()
    spawn = multiprocessing.get_context("spawn")
    outlets = []
    for name, body in (("multi", multi_plot_window), ("live", live_plot_window)):
        fifo = spawn.Queue(QUEUE_SIZE)
        fifo.cancel_join_thread()  # a window that has died must not hold this process at exit
        title = name + "-plot window"
        process = spawn.Process(target=body, args=(fifo, offscreen, os.getpid()), name=title)
        process.start()
        outlets.append(plotfeed.Outlet(name, fifo, process, title))
    plotfeed.attach(*outlets)
    return outlets


def close_windows(outlets, timeout=CLOSE_TIMEOUT):
    """Detaches the windows from the driver, lets each handle what it was sent
    and close, and ends any that does not close in time."""
    import plotfeed

    plotfeed.detach()
    for outlet in outlets:
        outlet.send(("close", None))
    for outlet in outlets:
        outlet.process.join(timeout)
        if outlet.process.is_alive():
            print("%s did not close; ending it" % outlet.title, flush=True)
            outlet.process.terminate()
            outlet.process.join(5)


def plot_description(name):
    """The driver description that installs the plot driver as `name`."""
    return {"NAME": name, "MODULE": "plotfeed", "CLASS": "PlotFeed", "CREATE_INIT": [], "ACTUAL_INIT": {}}


def plot_drivers(node):
    """The keys of the plot drivers in the driver tree under `node` (a
    server node), as a run's GRAPHER names them."""
    import plotfeed
    from Vesk.Base.servers import Server

    found = []
    for name, value in vars(node).items():
        if isinstance(value, plotfeed.PlotFeed):
            found.append(name)
        elif isinstance(value, Server):
            found += [name + "-" + key for key in plot_drivers(value)]
    return found


def with_windows(server, plot=None, offscreen=None):
    """Serves with `server` (a ServerRoot, its drivers loaded) until it is
    stopped, with the plot windows open; installs the plot driver as `plot`
    first when a name is given. The windows are closed when it returns.
    A tree without a plot driver is said at the start: nothing would reach
    the windows."""
    if plot:
        server.load(plot_description(plot), "")
    elif not plot_drivers(server):
        print("no plot driver: the lab's descriptions load none (plotfeed.PlotFeed) and no --plot NAME "
              "installs one, so the plot windows stay empty; give --plot with the name the runs' GRAPHER uses",
              flush=True)
    outlets = open_windows(offscreen)
    try:
        print("serving on port", server.port, flush=True)
        server.main()
        print("server stopped", flush=True)
    finally:
        close_windows(outlets)


def serve(port, lab=HERE, plot=None, offscreen=None):
    """The instrument server of the lab in folder `lab` with the plot
    windows, until it stops."""
    import start_server

    with_windows(start_server.build_server(port, lab), plot, offscreen)


RUN_FILE = "DATA.hdf5"  # the run file of a save directory
BUSY_WAIT = 2.0  # seconds replot waits for a run file that a run's chunk write holds


class NoRun(Exception):
    """The path given to `replot` is no run, or its run file cannot be read."""


def why(err):
    """What went wrong, in one line: the error's class and its text."""
    text = err.args[0] if isinstance(err, KeyError) and len(err.args) == 1 else err
    return "%s: %s" % (type(err).__name__, " ".join(str(text).split()))


def run_file_named(path):
    """The run file of the run given as `path` (its directory or the file), as the user named it."""
    return path if os.path.basename(os.path.abspath(path)) == RUN_FILE else os.path.join(path, RUN_FILE)


def busy_run(path, err):
    """NoRun, naming the run file, for a run file that a run writes."""
    return NoRun("the run file %s cannot be read: a run is writing it (it stayed busy for %g s: %s); "
                 "replot it again" % (run_file_named(path), BUSY_WAIT, why(err)))


def readable_run(path, run_dir):
    """NoRun, naming the run file and why, when the run file of `run_dir`
    (the save directory of the run given as `path`) cannot be read as a run.
    A run file that a run holds while it writes a chunk refuses readers: it
    is read again for up to BUSY_WAIT seconds."""
    from Vesk.Utils import datafile

    deadline = time.monotonic() + BUSY_WAIT
    while True:
        try:
            datafile.load(os.path.join(run_dir, RUN_FILE))
            return
        except BlockingIOError as err:
            if time.monotonic() >= deadline:
                raise busy_run(path, err) from err
        except Exception as err:
            raise NoRun("the run file %s cannot be read: %s" % (run_file_named(path), why(err))) from err
        time.sleep(0.05)


def run_directory(path):
    """The save directory of the run at `path` (the directory or its run
    file); NoRun, naming the path, when there is no run."""
    full = os.path.abspath(path)
    if os.path.isdir(full):
        if os.path.isfile(os.path.join(full, RUN_FILE)):
            return full
        raise NoRun("no run at %s: the folder holds no %s" % (path, RUN_FILE))
    if os.path.basename(full) == RUN_FILE and os.path.isfile(full):
        return os.path.dirname(full)
    if os.path.exists(full):
        raise NoRun("no run at %s: neither a save directory nor its %s" % (path, RUN_FILE))
    raise NoRun("no run at %s: no such file or directory" % path)


def replot(run_file, picture=None, offscreen=None):
    """Opens the viewer on the folder of a run's save directory (`run_file`:
    the directory or its run file) and opens the run, which replots it from
    its stored code; writes the viewer's picture. Offscreen it returns then,
    on a display when the viewer is closed. Raises NoRun, before anything
    is opened or written, when `run_file` is no run or a run file that
    cannot be read."""
    run_dir = run_directory(run_file)
    readable_run(run_file, run_dir)
    if offscreen is None:
        offscreen = headless()
    if offscreen:
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
    from PyQt5 import QtWidgets
    from Vesk.DataView.log_viewer import LogViewer

    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    cwd = os.getcwd()
    os.chdir(os.path.dirname(run_dir))  # the viewer lists the folder it starts in
    try:
        viewer = LogViewer()
    finally:
        os.chdir(cwd)
    viewer.setWindowTitle("Log Viewer")
    viewer.resize(*PICTURE_SIZE)
    viewer.show()
    entries = [viewer.log_list.item(i) for i in range(viewer.log_list.count())]
    item = next((e for e in entries if e.text() == os.path.basename(run_dir)), None)
    if item is None:  # a save directory the viewer does not list, such as "/"
        raise NoRun("no run at %s: the viewer does not list it in %s" % (run_file, os.path.dirname(run_dir)))
    viewer.log_list.setCurrentItem(item)
    try:
        viewer.hit_action(item)
    except BlockingIOError as err:  # a run's chunk write took the file meanwhile
        viewer.close()
        raise busy_run(run_file, err) from err
    except Exception as err:  # the run file changed since it was read, or the viewer refuses its content
        viewer.close()
        raise NoRun("the run file %s cannot be read: %s" % (run_file_named(run_file), why(err))) from err
    picture = picture or os.path.join(run_dir, "viewer.png")
    app.processEvents()
    if not viewer.grab().save(picture):
        raise OSError("cannot write " + picture)
    print("viewer: picture", picture, flush=True)
    if not offscreen:
        app.exec_()
    return viewer


def main(argv):
    parser = argparse.ArgumentParser(prog="lab_windows.py", description="Plot windows of a lab.")
    commands = parser.add_subparsers(dest="command", required=True)
    serving = commands.add_parser("serve", help="the lab's instrument server with the plot windows")
    serving.add_argument("port", type=int)
    serving.add_argument("--lab", default=HERE, help="folder with devices/ and drivers/ (default: this lab)")
    serving.add_argument("--plot", help="install the plot driver under this name")
    replotting = commands.add_parser("replot", help="the recorded-run viewer on a run")
    replotting.add_argument("run", help="a save directory or its run file")
    replotting.add_argument("picture", nargs="?")
    args = parser.parse_args(argv)
    if args.command == "serve":
        serve(args.port, os.path.abspath(args.lab), args.plot)
        return 0
    try:
        replot(args.run, args.picture)
    except NoRun as err:
        print("lab_windows.py replot: %s" % err, file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
