// The module's imports, in the order the viewer binds them, and the helpers
// every file of the module uses to reach the module's names at call time.
#include "viewer.h"

namespace vesk::log_viewer {

py::module_ viewer() { return py::reinterpret_borrow<py::module_>(loaded_module(kModuleName)); }

py::object vattr(const char *name) { return viewer().attr(name); }

void register_imports(py::module_ &m) {
    py::object cm = import_common(m);
    py::object datafile = py::module_::import("Vesk.Utils.datafile");
    m.attr("datafile") = datafile;
    cm.attr("rl")(datafile);
    // PyQt5 first: pyqtgraph and matplotlib bind whichever Qt is loaded
    m.attr("QtWidgets") = py::module_::import("PyQt5.QtWidgets");
    m.attr("QtGui") = py::module_::import("PyQt5.QtGui");
    m.attr("QtCore") = py::module_::import("PyQt5.QtCore");
    m.attr("os") = py::module_::import("os");
    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("np") = py::module_::import("numpy");
    py::module_::import("pyqtgraph.console");
    m.attr("pyqtgraph") = py::module_::import("pyqtgraph");
}

void register_backend(py::module_ &m) {
    m.attr("Path") = m.attr("pathlib").attr("Path");
    py::object version = m.attr("QtCore").attr("qVersion")();
    const char *backend = py::str(version) >= py::str("5.") ? "matplotlib.backends.backend_qt5agg"
                                                            : "matplotlib.backends.backend_qt4agg";
    py::module_ qt = py::module_::import(backend);
    m.attr("FigureCanvas") = qt.attr("FigureCanvas");
    m.attr("NavigationToolbar") = qt.attr("NavigationToolbar2QT");
    m.attr("Figure") = py::module_::import("matplotlib.figure").attr("Figure");
}

}  // namespace vesk::log_viewer
