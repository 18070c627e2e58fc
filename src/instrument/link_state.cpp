// What the two links share about a link whose state is unknown: after a
// failed exchange the driver carries a mark, and its next exchange first
// renews the link (a new connection, or a cleared device), so that no byte of
// an earlier exchange is ever taken for a later answer. On a new connection
// what the instrument sends on connecting is taken before the first question;
// bytes found waiting before any question are dropped (both said once per
// driver), and an answer's size is bounded by the driver's MAX_ANSWER.
#include "instrument.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace vesk::instrument {

namespace {
constexpr const char *kRenewMark = "_renew_link";
// set once a driver has said that it dropped bytes nobody asked for
constexpr const char *kDroppedSaid = "_said_dropped_bytes";
// whether the driver's instrument sent anything on its first connection
// (absent until then): one that did not is not waited for again
constexpr const char *kGreets = "_instrument_greets";

// The driver's own __dict__ (a new reference), or null when it has none.
py::object instance_dict(py::handle self) {
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(dict);
}
}  // namespace

py::object renew_mark(py::handle self) {
    py::object dict = instance_dict(self);
    if (!dict) return py::object();
    PyObject *mark = PyDict_GetItemWithError(dict.ptr(), interned(kRenewMark).ptr());
    if (!mark && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(mark);
}

void set_renew_mark(py::handle self, py::handle how) { py::setattr(self, kRenewMark, how); }

void clear_renew_mark(py::handle self) {
    py::object dict = instance_dict(self);
    if (dict && PyDict_DelItem(dict.ptr(), interned(kRenewMark).ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void set_opened_mark(py::handle self) {
    py::object dict = instance_dict(self);
    if (dict) {
        PyObject *greets = PyDict_GetItemWithError(dict.ptr(), interned(kGreets).ptr());
        if (!greets && PyErr_Occurred()) throw py::error_already_set();
        if (greets == Py_False) {  // an instrument that says nothing on connecting: no wait
            clear_renew_mark(self);
            return;
        }
    }
    set_renew_mark(self, py::float_(steady_seconds()));
}

void note_greeting(py::handle self, bool greeted) {
    py::object dict = instance_dict(self);
    if (!dict) return;
    py::object key = interned(kGreets);
    int known = PyDict_Contains(dict.ptr(), key.ptr());
    if (known < 0) throw py::error_already_set();
    if (greeted || !known) check(PyDict_SetItem(dict.ptr(), key.ptr(), greeted ? Py_True : Py_False));
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
// One receive that never waits into `sink`: the bytes, 0 at the stream's
// end, -1 when nothing waits (or the socket cannot be read: the exchange
// meets that error itself).
ssize_t receive_now(int fd, char *sink, size_t size) {
    for (;;) {
        ssize_t got = ::recv(fd, sink, size, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}
}  // namespace

Drained drop_waiting_bytes(int fd) {
    Drained found;
    if (fd < 0) return found;
    char sink[16384];
    ssize_t got = receive_now(fd, sink, sizeof sink);  // where nothing waits, the only call
    if (got <= 0) {
        found.closed = got == 0;
        return found;
    }
    found.dropped = static_cast<size_t>(got);
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return found;
    size_t left = static_cast<size_t>(waiting);
    while (left > 0) {
        got = receive_now(fd, sink, std::min(left, sizeof sink));
        if (got <= 0) {
            found.closed = got == 0;
            break;
        }
        found.dropped += static_cast<size_t>(got);
        left -= std::min(left, static_cast<size_t>(got));
    }
    return found;
}

bool wait_readable(int fd, double deadline) {
    // in slices, so that a Ctrl-C of the main thread is seen between them
    // even where the wait's signal does not interrupt it
    constexpr double kSlice = 0.2;
    for (;;) {
        double left = deadline - steady_seconds();
        if (left <= 0.0) return false;
        int ms = static_cast<int>(std::ceil(std::min(left, kSlice) * 1000.0));
        struct pollfd p = {fd, POLLIN, 0};
        int ready, error;
        {
            py::gil_scoped_release unlocked;
            ready = ::poll(&p, 1, ms);
            error = errno;
        }
        if (ready > 0) return true;
        if (ready < 0 && error != EINTR) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

Drained take_greeting(int fd, double since) {
    Drained took;
    if (fd < 0) return took;
    double quiet = kGreetingQuietMs / 1000.0;
    double end = steady_seconds() + kGreetingBoundMs / 1000.0;
    for (;;) {
        Drained now = drop_waiting_bytes(fd);
        took.dropped += now.dropped;
        if (now.closed) {
            took.closed = true;
            return took;
        }
        if (now.dropped) since = steady_seconds();
        double until = std::min(since + quiet, end);
        if (!wait_readable(fd, until)) return took;  // quiet for the moment, or the bound met
    }
}

void say_dropped(py::handle self, const std::string &name, size_t count) {
    py::object dict = instance_dict(self);
    if (dict) {
        py::object said = interned(kDroppedSaid);
        int known = PyDict_Contains(dict.ptr(), said.ptr());
        if (known < 0) throw py::error_already_set();
        if (known) return;
        check(PyDict_SetItem(dict.ptr(), said.ptr(), Py_True));
    }
    runtime_warning(py::str(name + ": dropped " + std::to_string(count) +
                            " bytes that no question asked for (sent after an answer was complete, or "
                            "unasked); said once per driver"));
}

Py_ssize_t max_answer_value(py::handle self) {
    py::object value = self.attr("MAX_ANSWER");
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || !PyIndex_Check(v)) return -1;  // whole numbers only, numpy's too
    Py_ssize_t limit = PyNumber_AsSsize_t(v, nullptr);  // a huge one is clamped
    if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
    return limit < 1 ? -1 : limit;
}

std::string too_long_text(Py_ssize_t limit) {
    return "the answer is longer than its MAX_ANSWER of " + std::to_string(limit) + " bytes";
}

void raise_link_error(py::error_already_set &err, const std::string &text) {
    py::object value = err.value();
    py::object message = py::str(text);
    // an error whose text is its one argument keeps its kind and its fields
    // (a VisaIOError's error_code): only its text grows
    py::tuple args = py::reinterpret_borrow<py::tuple>(value.attr("args"));
    bool plain_text = args.size() == 1 && PyUnicode_Check(args[0].ptr()) && to_str(value) == to_str(args[0]);
    if (plain_text) {
        value.attr("args") = py::make_tuple(message);
        if (to_str(value) == text) throw err;
        value.attr("args") = args;
    }
    // else the same kind made from the text, when it can be
    PyObject *made = PyObject_CallOneArg(err.type().ptr(), message.ptr());
    if (made && PyExceptionInstance_Check(made) && to_str(py::handle(made)) == text)
        raise_from(py::reinterpret_steal<py::object>(made), err);
    Py_XDECREF(made);
    if (!made) clear_exception();
    raise_from(py::handle(PyExc_Exception)(message), err);
}

}  // namespace vesk::instrument
