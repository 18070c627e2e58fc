// What the two links share about a link whose state is unknown: after a
// failed exchange the driver carries a mark, and its next exchange first
// renews the link (a new connection, or a cleared device), so that no byte of
// an earlier exchange is ever taken for a later answer.
#include "instrument.h"

namespace vesk::instrument {

namespace {
constexpr const char *kRenewMark = "_renew_link";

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
    PyErr_Clear();
    raise_from(py::handle(PyExc_Exception)(message), err);
}

}  // namespace vesk::instrument
