// How the viewer tells what failed: one line for a failure the window shows
// (a run file that cannot be read, code that cannot be stored), a traceback
// for anything else that stops a slot.
#include "viewer.h"

namespace vesk::log_viewer {

namespace {

// The attribute that marks an error as already told.
constexpr const char *kTold = "_log_viewer_told";

}  // namespace

bool was_told(py::error_already_set &err) {
    py::object value = err.value();
    return value && has_attr(value, kTold);
}

void print_traceback(py::error_already_set &err, const std::string &where) {
    if (was_told(err)) return;
    vprint("-log_viewer- " + where + " failed:", py::arg("file") = py::module_::import("sys").attr("stderr"));
    py::object value = err.value();
    if (err.trace()) PyException_SetTraceback(value.ptr(), err.trace().ptr());
    py::module_::import("traceback").attr("print_exception")(value);
}

py::object tell_failure(py::error_already_set &err, py::handle what) {
    py::object why = error_summary(err).attr("replace")("\n", " ");
    py::object line = py::str("-log_viewer- {}: {}").format(what, why);
    vprint(line);
    if (PyObject_SetAttrString(err.value().ptr(), kTold, Py_True) < 0) PyErr_Clear();
    return line;
}

}  // namespace vesk::log_viewer
