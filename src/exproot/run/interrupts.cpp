// Ctrl-C held over the steps of a run that must not be cut in two: a chunk
// write, the keeping of a failed call's points, the making of a run group.
#include "run/run.h"

namespace vesk::exproot::run_detail {

namespace {

// the signal module's own functions (without the enum conversions of the
// signal wrapper) and the noting handler, found once and kept for good
struct HoldNames {
    py::object getsignal, signal, sigint, note;
};

bool &hold_noted() {
    static bool flag = false;
    return flag;
}

// Whether the hold in force lets a second signal through.
bool &hold_breaks() {
    static bool flag = false;
    return flag;
}

HoldNames &hold_names() {
    static HoldNames *n = [] {
        py::module_ sig = py::module_::import("_signal");
        auto *made = new HoldNames{sig.attr("getsignal"), sig.attr("signal"), sig.attr("SIGINT"),
                                   py::cpp_function(
                                       [](py::args) {
                                           if (hold_noted() && hold_breaks()) {
                                               PyErr_SetNone(PyExc_KeyboardInterrupt);
                                               throw py::error_already_set();
                                           }
                                           hold_noted() = true;
                                       },
                                       py::name("held_interrupt"))};
        return made;
    }();
    return *n;
}

}  // namespace

InterruptHold::InterruptHold(Second second) {
    HoldNames &n = hold_names();
    if (!_PyOS_IsMainThread()) return;  // the thread Python's signal handlers run in
    previous_ = n.getsignal(n.sigint);
    if (previous_.is(n.note)) return;  // an outer hold notes it already
    if (!PyCallable_Check(previous_.ptr())) return;  // ignored or default: nothing to hold
    hold_noted() = false;
    hold_breaks() = second == Second::breaks;
    n.signal(n.sigint, n.note);
    held_ = true;
}

InterruptHold::~InterruptHold() {
    if (!held_) return;
    try {
        restore();
    } catch (...) {
        PyErr_Clear();
    }
}

void InterruptHold::release() {
    if (!held_) return;
    const bool came = hold_noted();
    restore();
    if (came) previous_(hold_names().sigint, py::none());
}

bool InterruptHold::interrupted() const { return held_ && hold_noted(); }

bool InterruptHold::signal_came() { return hold_noted(); }

void InterruptHold::restore() {
    held_ = false;
    hold_noted() = false;
    hold_breaks() = false;
    hold_names().signal(hold_names().sigint, previous_);
}

void busy_wait(double seconds) {
    constexpr double kStep = 0.05;
    for (double waited = 0; waited < seconds && !InterruptHold::signal_came(); waited += kStep)
        sleep_for(kStep);
}

}  // namespace vesk::exproot::run_detail
