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

// The callable that Qt calls for a signal, shortcut or event handler of
// `owner`: it looks `method` up on `owner` at call time and calls it with the
// first `nargs` arguments Qt passes. An Exception raised there is printed with
// its traceback and goes no further, so the window stays alive; the method
// itself, called from Python, still raises. `owner` is held weakly, so the
// connection keeps no widget alive.
py::object qt_edge(py::handle owner, const char *method, int nargs);

// Prints on standard error that `where` failed, then the caught error with its
// traceback.
void print_traceback(py::error_already_set &err, const std::string &where);

}  // namespace vesk::log_viewer
