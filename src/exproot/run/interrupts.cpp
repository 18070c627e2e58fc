// Ctrl-C held over the steps of a run that must not be cut in two: a chunk
// write, the keeping of a failed call's points, the making of a run group.
//
// A signal that arrives while only C++ runs does not call its handler at
// once: CPython marks it and runs the handler at its next check
// (PyErr_CheckSignals, the evaluation loop, or signal.signal, which runs
// pending handlers before it switches). So every reading of the note first
// runs what is pending, and the handler is put back before the note is taken:
// a signal that comes after the switch reaches the previous handler itself.
#include "run/run.h"

#include <csignal>

namespace vesk::exproot::run_detail {

namespace {

// the signal module's own functions (without the enum conversions of the
// signal wrapper) and the noting handler, found once and kept for good
struct HoldNames {
    py::object getsignal, signal, sigint, note;
};

// What the hold in force has seen: signals noted and not yet delivered, and
// the count at which a signal gets through at once (0: never).
struct HoldState {
    bool active = false;
    int notes = 0;
    int breaks_at = 0;
};

HoldState &hold_state() {
    static HoldState state;
    return state;
}

HoldNames &hold_names() {
    static HoldNames *n = [] {
        py::module_ sig = py::module_::import("_signal");
        auto *made = new HoldNames{sig.attr("getsignal"), sig.attr("signal"), sig.attr("SIGINT"),
                                   py::cpp_function(
                                       [](py::args) {
                                           HoldState &s = hold_state();
                                           ++s.notes;
                                           if (s.breaks_at > 0 && s.notes >= s.breaks_at) {
                                               s.notes = 0;  // delivered by this KeyboardInterrupt
                                               PyErr_SetNone(PyExc_KeyboardInterrupt);
                                               throw py::error_already_set();
                                           }
                                       },
                                       py::name("held_interrupt"))};
        return made;
    }();
    return *n;
}

// Runs the handlers of signals that came while only C++ ran. Under a hold, a
// KeyboardInterrupt they raise (a breaking hold letting a signal through) is
// kept as a note: the caller reads the note next. Any other error passes.
void take_pending() {
    if (PyErr_CheckSignals() == 0) return;
    HoldState &s = hold_state();
    if (!s.active || !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::error_already_set();
    PyErr_Clear();
    if (s.notes == 0) s.notes = 1;
}

}  // namespace

InterruptHold::InterruptHold(Second second) {
    HoldNames &n = hold_names();
    if (!_PyOS_IsMainThread()) return;  // the thread Python's signal handlers run in
    previous_ = n.getsignal(n.sigint);
    if (previous_.is(n.note)) return;  // an outer hold notes it already
    if (!PyCallable_Check(previous_.ptr())) return;  // ignored or default: nothing to hold
    HoldState &s = hold_state();
    s.notes = 0;
    // signal.signal runs the handlers of signals already come before it
    // switches: a Ctrl-C that came just before the hold is held with the step
    for (int tries = 0;; ++tries) {
        PyObject *done = PyObject_CallFunctionObjArgs(n.signal.ptr(), n.sigint.ptr(), n.note.ptr(), nullptr);
        if (done) {
            Py_DECREF(done);
            break;
        }
        if (tries >= 2 || !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::error_already_set();
        PyErr_Clear();
        ++s.notes;
    }
    s.active = true;
    s.breaks_at = second == Second::breaks ? 2 : 0;
    held_ = true;
}

InterruptHold::~InterruptHold() {
    if (!held_) return;
    try {
        // a signal noted and not delivered (the step ended with another
        // error) comes to the interpreter's handler at its next check
        if (restore()) PyErr_SetInterruptEx(SIGINT);
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("restoring the Ctrl-C handler after a held step");
    }
}

void InterruptHold::release() {
    if (!held_) return;
    try {
        take_pending();
    } catch (py::error_already_set &) {
        if (restore()) PyErr_SetInterruptEx(SIGINT);
        throw;
    }
    if (restore()) previous_(hold_names().sigint, py::none());
}

void InterruptHold::dismiss() {
    if (!held_) return;
    restore();
}

void InterruptHold::break_on(bool interrupted_already) {
    if (!held_) return;
    hold_state().breaks_at = interrupted_already ? 1 : 2;
}

bool InterruptHold::interrupted() const {
    if (!held_) return false;
    take_pending();
    return hold_state().notes > 0;
}

bool InterruptHold::signal_came() {
    take_pending();
    return hold_state().active && hold_state().notes > 0;
}

bool InterruptHold::restore() {
    held_ = false;
    HoldState &s = hold_state();
    s.breaks_at = 0;  // nothing gets through while the handler is put back
    HoldNames &n = hold_names();
    // signal.signal runs the pending handlers (the note's) before it
    // switches; another signal's handler that raises is passed on once the
    // switch is made
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    for (int tries = 0; tries < 3; ++tries) {
        PyObject *done = PyObject_CallFunctionObjArgs(n.signal.ptr(), n.sigint.ptr(), previous_.ptr(), nullptr);
        if (done) {
            Py_DECREF(done);
            break;
        }
        if (!type) {
            PyErr_Fetch(&type, &value, &tb);
        } else {
            PyErr_Clear();
        }
    }
    const bool came = s.notes > 0;
    s.notes = 0;
    s.active = false;
    if (type) {
        PyErr_Restore(type, value, tb);
        if (came) PyErr_SetInterruptEx(SIGINT);
        throw py::error_already_set();
    }
    return came;
}

void busy_wait(double seconds) {
    constexpr double kStep = 0.05;
    for (double waited = 0; waited < seconds && !InterruptHold::signal_came(); waited += kStep)
        sleep_for(kStep);
}

}  // namespace vesk::exproot::run_detail
