// Shared declarations of the log_viewer module's files.
#pragma once

#include "vesk/core.h"

namespace vesk::log_viewer {
namespace py = pybind11;

inline constexpr const char *kModuleName = "Vesk.DataView.log_viewer";

// The module as sys.modules holds it now; names a script rebinds on it are
// the ones used.
py::module_ viewer();
// A name of the module's namespace, looked up when it is used.
py::object vattr(const char *name);

// Prints on standard error that `where` failed, then the caught error with its
// traceback: how the viewer's slots (core qt_slot) report what they stop. An
// error the window has already told (see tell_failure) is not printed again.
void print_traceback(py::error_already_set &err, const std::string &where);

// Tells in one line on standard output, "-log_viewer- <what>: <error>", that
// the caught error stopped `what`, and marks the error as told, so that the
// slot that stops it adds no traceback. Returns the line.
py::object tell_failure(py::error_already_set &err, py::handle what);
// True when the error has been told by tell_failure.
bool was_told(py::error_already_set &err);

}  // namespace vesk::log_viewer
