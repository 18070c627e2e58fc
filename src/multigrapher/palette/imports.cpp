// The libraries the multi-plot modules share, bound as names of this module.
#include "palette.h"

namespace vesk::palette {

void register_imports(py::module_ &m) {
    import_common(m);
    m.add_object("multiprocessing", py::module_::import("multiprocessing"));
    m.add_object("Fore", py::module_::import("colorama").attr("Fore"));
    m.add_object("re", py::module_::import("re"));
    import_common(m);
    request_spawn_start_method();

    // PyQt5 first: pyqtgraph binds whichever Qt is already loaded
    py::module_ QtCore = py::module_::import("PyQt5.QtCore");
    py::module_ QtWidgets = py::module_::import("PyQt5.QtWidgets");
    m.add_object("QtCore", QtCore);
    m.add_object("QtWidgets", QtWidgets);
    for (const char *name : {"QWidget", "QLineEdit", "QLabel", "QRadioButton", "QComboBox", "QPushButton",
                             "QScrollArea", "QMainWindow"})
        m.add_object(name, QtWidgets.attr(name));
    m.add_object("Qt", QtCore.attr("Qt"));

    m.add_object("pg", py::module_::import("pyqtgraph"));
    m.add_object("np", py::module_::import("numpy"));
}

}  // namespace vesk::palette
