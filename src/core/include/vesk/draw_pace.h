// The pace of a window tick that takes from a queue and then redraws.
//
// A redraw costs the setting of the curves inside the tick plus the painting
// Qt does after the tick returns, and both grow with the points shown. While
// items are left waiting in the queue, a tick redraws only once the ticks
// since the last redraw have drained for at least as long as that redraw
// cost, so draining keeps at least half of the time at any redraw cost and
// the window never falls behind for good at a rate it can take. A tick that
// empties the queue redraws at once: nothing waits.
//
// The painting is measured as the time from the end of the drawing tick to
// the start of the next, less what the timer would have waited anyway (the
// part of its interval the drawing tick did not use).
//
// The state lives in the window's instance (one attribute), so user
// subclasses and tests see ordinary Python objects; the clock is the time
// module's `monotonic`, looked up per tick.
#pragma once

#include "vesk/core.h"

#include <algorithm>

namespace vesk {

class DrawPace {
public:
    // Starts a tick of `window`; `interval` is its timer's period in seconds
    // (0 when it has none).
    DrawPace(py::handle window, double interval)
        : window_(window), clock_(loaded_module("time").attr("monotonic")), interval_(interval) {
        py::object kept = py::getattr(window_, kAttr, py::none());
        if (!kept.is_none()) {
            py::tuple t = kept.cast<py::tuple>();
            cost_ = t[0].cast<double>();
            drained_ = t[1].cast<double>();
            drawn_at_ = t[2].cast<double>();
            idle_ = t[3].cast<double>();
        }
        start_ = now();
        if (drawn_at_ > 0) {  // the painting of the last redraw, done since
            cost_ += std::max(0.0, start_ - drawn_at_ - idle_);
            drawn_at_ = 0;
            store();
        }
    }

    double now() const { return clock_().cast<double>(); }
    double start() const { return start_; }

    // Whether a redraw owed now is due: the queue was emptied, or the drain
    // since the last redraw has had the time that redraw cost. Counts the
    // tick's drain (from its start until now) either way.
    bool due(bool emptied) {
        drained_ += now() - start_;
        store();
        return emptied || drained_ >= cost_;
    }

    // Around the redraw: its cost so far is the time between the two calls.
    void drawing() { draw_start_ = now(); }
    void drawn() {
        const double end = now();
        cost_ = end - draw_start_;
        drained_ = 0;
        drawn_at_ = end;
        idle_ = std::max(0.0, interval_ - (end - start_));
        store();
    }

private:
    static constexpr const char *kAttr = "__draw_pace__";

    void store() { window_.attr(kAttr) = py::make_tuple(cost_, drained_, drawn_at_, idle_); }

    py::handle window_;
    py::object clock_;
    double interval_;
    double cost_ = 0, drained_ = 0, drawn_at_ = 0, idle_ = 0;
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

}  // namespace vesk
