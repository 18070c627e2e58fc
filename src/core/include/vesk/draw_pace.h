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

// Whether the x values of a curve let pyqtgraph thin it without changing the
// picture at screen resolution: finite, monotonic, and spaced evenly enough
// that the points pyqtgraph folds into one (its peak method keeps each
// block's highest and lowest value) lie within one pixel: no step is more
// than four times the mean step. Gives their lowest and highest value.
inline bool evenly_spaced(py::handle x, double &low, double &high) {
    Py_buffer view;
    if (PyObject_GetBuffer(x.ptr(), &view, PyBUF_ND | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    bool even = false;
    if (view.ndim == 1 && view.format && std::string(view.format) == "d" && view.shape[0] >= 2) {
        const double *d = static_cast<const double *>(view.buf);
        const Py_ssize_t n = view.shape[0];
        const double first = d[0], last = d[n - 1];
        const bool up = last > first;
        double widest = 0;
        bool ok = std::isfinite(first) && std::isfinite(last) && last != first;
        for (Py_ssize_t i = 1; ok && i < n; ++i) {
            const double step = d[i] - d[i - 1];
            if (!std::isfinite(step) || (up ? step < 0 : step > 0)) ok = false;
            widest = std::max(widest, std::fabs(step));
        }
        if (ok) {
            const double mean = std::fabs(last - first) / static_cast<double>(n - 1);
            even = widest <= 4 * mean;
            low = std::min(first, last);
            high = std::max(first, last);
        }
    }
    PyBuffer_Release(&view);
    return even;
}

// pyqtgraph thins a curve by the range its view shows when the curve gets
// its data, and the view follows the data only afterwards: a view that
// follows the data (x auto-range) is widened to the data's x range first, so
// that a curve far longer than the view showed is not drawn in full once.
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
// those of the points drawn. pyqtgraph's peak thinning starts each block's
// point half a block in and leaves out the last, partial block, so the
// bounds of the drawn points move with the thinning factor, and that factor
// follows the view's range: a view fitting its curves would fit another
// range at every redraw, each fit a new factor and another repaint, without
// end. The bounds of all points do not depend on the factor.
//
// Installed on the curve once, the first time it is thinned (an attribute of
// the instance, so that pyqtgraph's own `dataBounds` stays in charge of
// curves never thinned, and of every other question: a fraction of the data
// or a range along the other axis). The bounds are worked out when the view
// first asks after new data are set or the log axes changed, and kept.
void report_bounds_of_all_points(py::handle curve);

// Around the setting of `curve`'s data (a pyqtgraph PlotDataItem) with the x
// values `x`: a long curve whose points lie evenly along x is drawn through
// pyqtgraph's own downsampling (the peak of each block of points narrower
// than a pixel); any other curve is drawn point by point. What is held is
// never thinned: zooming in draws the points again in full. (pyqtgraph's
// clipping to the view is not used: a view fitted to its data would be
// fitted to the clipped part.) Each change of the option makes pyqtgraph
// draw the data the curve holds again, so thinning is switched on before the
// new data are set and off after: the long data of a curve are never drawn
// in full on the way.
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
                py::object np = loaded_module("numpy");
                thin_ = evenly_spaced(np.attr("ascontiguousarray")(x, np.attr("float64")), low, high);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;  // values that are no reals: drawn as they are
            }
        }
        thinned_ = truthy(opts["autoDownsample"]);
        if (thin_ && !thinned_) {
            report_bounds_of_all_points(curve);
            curve.attr("setDownsampling")(py::arg("auto") = true, py::arg("method") = "peak");
        }
        if (thin_) widen_following_view(curve, low, high);
    }

    // After the data are set.
    void data_set() {
        if (!thin_ && thinned_) curve_.attr("setDownsampling")(py::arg("ds") = 1, py::arg("auto") = false);
    }

private:
    py::handle curve_;
    bool thin_ = false, thinned_ = false;
};

}  // namespace vesk
