"""Helpers of the multi-plot window tests: a plain queue, window and bar
set-ups, and the launcher that a child process runs."""
import collections

from PyQt5 import QtCore, QtWidgets  # PyQt5 before pyqtgraph


class Fifo:
    """The two queue operations the reader uses, over a deque."""

    def __init__(self, items=()):
        self.items = collections.deque(items)

    def empty(self):
        return not self.items

    def get(self):
        return self.items.popleft()

    def put(self, item):
        self.items.append(item)


class Clock:
    """A stub for time.monotonic: it moves only when told."""

    def __init__(self):
        self.now = 1024.0

    def __call__(self):
        return self.now


class Costly(Fifo):
    """A queue whose every get() moves a stub clock on by `cost` seconds."""

    def __init__(self, clock, cost, items=()):
        super().__init__(items)
        self.clock, self.cost = clock, cost

    def get(self):
        self.clock.now += self.cost
        return super().get()


def quiet_window(mv, *args, **kwargs):
    """A MainWindow whose timer is stopped: the tests drive every tick."""
    w = mv.MainWindow(*args, **kwargs)
    w.timer.stop()
    return w


def launch(fifo, stop, report):
    """What a launcher outside the package does: application, window, queue,
    event loop. Reports the window's state every tick and ends on `stop`."""
    app = QtWidgets.QApplication([])
    from Vesk.Utils.multigrapher.multiview import MainWindow
    w = MainWindow(2)
    w.init_boxes(fifo)

    def watch():
        if stop.is_set():
            app.quit()
            return
        report.put({
            "pairs": [(pw.xname, pw.yname) for pw in w.pws],
            "CN": list(w.p.CN),
            "gen0": [list(v) for v in w.p.box[0]],
            "drawn": [list(w.pws[0].plots[0].getData()[1])] if w.pws else [],
        })

    watcher = QtCore.QTimer()
    watcher.timeout.connect(watch)
    watcher.start(300)
    app.exec_()
    w.timer.stop()
