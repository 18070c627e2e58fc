// Vesk.Utils.liveplot: binds, in this order, cm, mp, QtCore, QtWidgets, Qt,
// pg, np, style, the six message classes, SNAP and RTP.
#include "liveplot.h"

namespace {
// The window's style sheet: dark background, white 16 px text.
const char *kStyle =
    "\n"
    "QWidget {\n"
    "    font: medium Ubuntu;\n"
    "    background-color: #011F2F;\n"
    "    font-size: 16px;\n"
    "    font-size: 16px;\n"
    "    color:#FFFFFF; \n"
    "} \n";
}  // namespace

VESK_MODULE(liveplot, m) {
    using namespace vesk::liveplot;
    vesk::import_common(m);

    m.attr("mp") = py::module_::import("multiprocessing");
    vesk::request_spawn_start_method();

    // PyQt5 first: pyqtgraph binds whichever Qt is loaded already
    m.attr("QtCore") = py::module_::import("PyQt5.QtCore");
    m.attr("QtWidgets") = py::module_::import("PyQt5.QtWidgets");
    m.attr("Qt") = py::module_::import("PyQt5.Qt").attr("Qt");
    m.attr("pg") = py::module_::import("pyqtgraph");
    m.attr("np") = py::module_::import("numpy");
    m.attr("style") = py::str(kStyle);

    register_messages(m);
    register_snap(m);
    register_window(m);
    register_docs(m);
}
