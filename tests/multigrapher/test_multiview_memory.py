"""A multi-plot window that runs for days: once its generations are full,
what it keeps stays the same however long points keep coming and rolling."""
import numpy as np

from multiview_support import Fifo, quiet_window
from paint_support import traced, traced_after  # noqa: F401  (fixture)

from Vesk.Utils.multigrapher import multiview as mv

PER_TICK = 25    # points per tick: 250 points/s at the window's ten ticks a second
SWEEP = 400      # points between two rolls
GENERATIONS = 6


class Feeder:
    """Feeds a shown window tick by tick, at a steady rate, rolling after
    every sweep, and paints it after each tick as the event loop would."""

    def __init__(self, w):
        self.w, self.k = w, 0
        w.resize(900, 600)
        w.show()
        w.q.fifo.items.extend([("PN", ["x", "v", "c"]), ("PXY", "(x,v);(x,c)")])

    def ticks(self, n):
        items = self.w.q.fifo.items
        for _ in range(n):
            for _ in range(PER_TICK):
                x = self.k % SWEEP
                # as the server's decoder hands them: numpy floats
                items.append(("PD", (np.float64(x), np.float64(np.sin(x / 20.0)), np.float64(-1.5))))
                self.k += 1
                if self.k % SWEEP == 0:
                    items.append(("ROLL", None))
            self.w.update()
            self.w.grab()  # the paint that follows the tick


def test_memory_stays_flat_once_the_generations_are_full(qapp, traced):
    w = quiet_window(mv, 2)
    w.init_boxes(Fifo())
    feeder = Feeder(w)
    warm = 2 * GENERATIONS * SWEEP // PER_TICK  # every generation full, twice over
    start = traced_after(feeder, warm)
    assert len(w.pws) == 2 and all(len(gen[0]) for gen in w.p.box[1:])
    end = traced_after(feeder, 16 * SWEEP // PER_TICK)
    # two paint arrays a curve at every paint, and a symbol picture at every
    # redraw, before
    assert end - start < 32 * 1024, (start, end)
    assert [len(pw.plots[0].scatter.fragmentAtlas) for pw in w.pws] == [1, 1]
    w.close()
