"""The plot windows' kept paint buffers against pyqtgraph's own, taking
turns on the same curves (used by bench_liveplot.py and bench_plots.py)."""
import statistics


def kept_and_own(curves):
    """The curves' paint buffers, and as many of pyqtgraph's own (a new
    array whenever a curve's length changes)."""
    from pyqtgraph.graphicsItems.PlotCurveItem import LineSegments
    from pyqtgraph.graphicsItems.ScatterPlotItem import PixmapFragments

    kept = [(c.curve.__dict__.get("_lineSegments"), c.scatter._pixmapFragments) for c in curves]
    return kept, [(LineSegments(), PixmapFragments()) for _ in curves]


def put_buffers(curves, held):
    for c, (line, symbols) in zip(curves, held):
        if line is None:
            c.curve.__dict__.pop("_lineSegments", None)
        else:
            c.curve._lineSegments = line
        c.scatter._pixmapFragments = symbols
        c.curve._renderSegmentList = None


def side_by_side(curves, step, rounds):
    """Median seconds of `step` with the curves' kept buffers and with
    pyqtgraph's own, taking turns round by round (each side first in every
    other round)."""
    kept, own = kept_and_own(curves)
    times = {"kept": [], "own": []}
    for r in range(rounds):
        for side, held in (("kept", kept), ("own", own))[:: 1 if r % 2 else -1]:
            put_buffers(curves, held)
            times[side].append(step())
    put_buffers(curves, kept)
    return statistics.median(times["kept"]), statistics.median(times["own"])
