// The pace of a window tick that takes from a queue and then redraws.
//
// A redraw costs the setting of the curves inside the tick plus the painting
// Qt does after the tick returns, and both grow with the points shown. A
// redraw owed is due once the time since the last one ended is at least what
// that one cost, or once the queue stayed empty for a whole tick (the tick
// took nothing: nothing arrived since the last). So while items keep coming,
// redrawing has at most about half of the time, whether or not the ticks
// empty the queue (on a process's pipe the queue is found empty for a moment
// all the time); and once the producer stops, the last items show within one
// redraw. A redraw that costs at most half the timer's period keeps within
// that share at a redraw every tick: it is due whenever the tick emptied the
// queue.
//
// The painting is measured as the time from the end of the drawing tick to
// the start of the next, less what the timer would have waited anyway (the
// part of its interval the drawing tick did not use).
//
// The state lives in the window's instance (one attribute), so user
// subclasses and tests see ordinary Python objects; the clock is the time
// module's `monotonic`, looked up per tick.
//
// Also here: what a curve does to keep a long sweep cheap to draw
// (`ScreenThinning`), since the cost of a redraw is what paces it.
#pragma once

#include "vesk/core.h"

#include <algorithm>
#include <cmath>

namespace vesk {

class DrawPace {
public:
    // Starts a tick of `window`; `interval` is its timer's period in seconds
    // (0 when it has none).
    DrawPace(py::handle window, double interval)
        : window_(window), clock_(loaded_module("time").attr("monotonic")), interval_(interval) {
        py::object kept = py::getattr(window_, kAttr, py::none());
        if (PyTuple_Check(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 4) {
            py::tuple t = kept.cast<py::tuple>();
            cost_ = t[0].cast<double>();
            ended_ = t[1].cast<double>();
            drawn_at_ = t[2].cast<double>();
            idle_ = t[3].cast<double>();
        }
        start_ = now();
        if (drawn_at_ > 0) {  // the painting of the last redraw, done since
            const double paint = std::max(0.0, start_ - drawn_at_ - idle_);
            cost_ += paint;
            ended_ = drawn_at_ + paint;
            drawn_at_ = 0;
            store();
        }
    }

    double now() const { return clock_().cast<double>(); }
    double start() const { return start_; }

    // Whether a redraw owed now is due: `quiet` when the tick took nothing
    // (the queue stayed empty since the last tick), or the time since the
    // last redraw ended has reached what it cost, or the tick `emptied` the
    // queue and a redraw costs at most half a period. The first is due.
    bool due(bool quiet, bool emptied) const {
        return quiet || (emptied && cost_ <= interval_ / 2) || now() - ended_ >= cost_;
    }

    // Around the redraw: its cost so far is the time between the two calls.
    void drawing() { draw_start_ = now(); }
    void drawn() {
        const double end = now();
        cost_ = end - draw_start_;
        drawn_at_ = end;
        ended_ = end;
        idle_ = std::max(0.0, interval_ - (end - start_));
        store();
    }

private:
    static constexpr const char *kAttr = "__draw_pace__";

    void store() { window_.attr(kAttr) = py::make_tuple(cost_, ended_, drawn_at_, idle_); }

    py::handle window_;
    py::object clock_;
    double interval_;
    double cost_ = 0, ended_ = 0, drawn_at_ = 0, idle_ = 0;
    double start_ = 0, draw_start_ = 0;
};

// The period of a window's timer `timer` in seconds, 0 without one.
inline double timer_interval(py::handle window) {
    py::object timer = py::getattr(window, "timer", py::none());
    if (timer.is_none() || !PyObject_HasAttrString(timer.ptr(), "interval")) return 0;
    try {
        return timer.attr("interval")().cast<double>() / 1000;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return 0;
    }
}

// Below this many points a curve is drawn point by point.
constexpr Py_ssize_t kThinFrom = 2000;

// The lowest and highest finite value of `values` (any sequence of reals), or
// of the base-10 logarithm of its positive values when `log` (what pyqtgraph
// draws on a log axis). False when there is none.
bool finite_range(py::handle values, bool log, double &low, double &high);

// A curve is thinned for the range its view shows when the curve gets its
// data, and the view follows the data only afterwards: a view that follows
// the data (x auto-range) is widened to the data's x range first, so that the
// first paint already draws the curve for the range it is fitted to.
inline void widen_following_view(py::handle curve, double low, double high) {
    if (truthy(py::object(curve.attr("opts")["logMode"])[py::int_(0)])) return;  // the view counts decades
    py::object view = curve.attr("getViewBox")();
    if (view.is_none() || !truthy(py::object(view.attr("autoRangeEnabled")())[py::int_(0)])) return;
    py::object shown = py::object(view.attr("viewRange")())[py::int_(0)];
    if (low >= shown[py::int_(0)].cast<double>() && high <= shown[py::int_(1)].cast<double>()) return;
    view.attr("setRange")(py::arg("xRange") = py::make_tuple(low, high), py::arg("padding") = 0,
                          py::arg("disableAutoRange") = false);
}

// A thinned curve tells the view the bounds of every point it holds, not
// those of the points drawn. The points drawn follow the view's range (a
// pixel's width), and so may their bounds: a view fitting its curves would
// fit another range at every redraw, each fit another thinning and another
// repaint, without end. The bounds of all points do not depend on the view.
//
// Installed on the curve once, the first time it is thinned (an attribute of
// the instance, so that pyqtgraph's own `dataBounds` stays in charge of
// curves never thinned, and of every other question: a fraction of the data
// or a range along the other axis). The bounds are worked out when the view
// first asks after new data are set or the log axes changed, and kept.
void report_bounds_of_all_points(py::handle curve);

// Hands the drawing of `curve` (a pyqtgraph PlotDataItem) to the reduction
// to the screen's resolution (`on`), or back to pyqtgraph's drawing of every
// point. The reduction is installed on the curve once, as an attribute of the
// instance, over pyqtgraph's `_getDisplayDataset` (which gives what the curve
// and its symbols draw); it works while the curve's downsampling is automatic
// with the method "pixels", which pyqtgraph's own code does not know and
// leaves to it: pyqtgraph still draws again whenever the view's range changes.
void thin_to_pixels(py::handle curve, bool on);
// Whether the options `opts` of a curve have it drawn thinned.
bool thinned_to_pixels(py::handle opts);

// Around the setting of `curve`'s data (a pyqtgraph PlotDataItem) with the x
// values `x`: a long curve is drawn reduced to what shows at the screen's
// resolution, whatever the order and spacing of its x (a sweep over decades,
// up and down, a constant x, measured values): per device pixel column of
// the view at most four points of the line, and one symbol per device pixel
// (screen_thinning.cpp). A short curve, or one whose x are no reals, is
// drawn point by point. What is held is never thinned: zooming in draws the
// points again in full. (pyqtgraph's clipping to the view is not used: a
// view fitted to its data would be fitted to the clipped part.) Each change
// of the option makes pyqtgraph draw the data the curve holds again, so
// thinning is switched on before the new data are set and off after: the
// long data of a curve are never drawn in full on the way.
class ScreenThinning {
public:
    ScreenThinning(py::handle curve, py::handle x) : curve_(curve) {
        double low = 0, high = 0;
        py::object opts = py::getattr(curve, "opts", py::none());
        if (!PyDict_Check(opts.ptr()) || !opts.contains("autoDownsample")) return;  // no pyqtgraph curve
        const Py_ssize_t n = PyObject_Length(x.ptr());
        if (n < 0) {
            PyErr_Clear();
            return;
        }
        if (n >= kThinFrom) {
            try {
                thin_ = finite_range(x, false, low, high);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;  // values that are no reals: drawn as they are
            }
        }
        thinned_ = thinned_to_pixels(opts);
        if (thin_ && !thinned_) thin_to_pixels(curve, true);
        if (thin_) widen_following_view(curve, low, high);
    }

    // After the data are set.
    void data_set() {
        if (!thin_ && thinned_) thin_to_pixels(curve_, false);
    }

private:
    py::handle curve_;
    bool thin_ = false, thinned_ = false;
};

}  // namespace vesk
