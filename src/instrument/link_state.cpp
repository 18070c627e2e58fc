// What the two links share about a link whose state is unknown: after a
// failed exchange the driver carries a mark, and its next exchange first
// renews the link (a new connection, or a cleared device), so that no byte of
// an earlier exchange is ever taken for a later answer. Bytes found waiting
// before a question are dropped (said once per driver), and an answer's size
// is bounded by the driver's MAX_ANSWER.
#include "instrument.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vesk::instrument {

namespace {
constexpr const char *kRenewMark = "_renew_link";
// set once a driver has said that it dropped bytes nobody asked for
constexpr const char *kDroppedSaid = "_said_dropped_bytes";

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

size_t drop_waiting_bytes(int fd) {
    int waiting = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
    char sink[16384];
    size_t left = static_cast<size_t>(waiting), dropped = 0;
    while (left > 0) {
        ssize_t got = ::recv(fd, sink, std::min(left, sizeof sink), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // nothing more, or a closed link: the exchange meets it
        dropped += static_cast<size_t>(got);
        left -= std::min(left, static_cast<size_t>(got));
    }
    return dropped;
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
