// The edge between Qt and the window's methods: what Qt calls (signals, the
// timer) goes through a callable that prints an Exception instead of letting
// it reach Qt, which would abort the process.
#include "liveplot.h"

namespace vesk::liveplot {

void report_error(const std::string &where, py::error_already_set &err) {
    std::string text = to_str(err.value());
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    std::string kind = py::str(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(err.value().ptr()))).attr("__name__"));
    vprint(py::str(where + ": " + kind + (text.empty() ? "" : ": " + text)));
}

py::object qt_edge(py::handle self, const char *method, int nargs) {
    py::object ref = py::module_::import("weakref").attr("ref")(self);
    std::string name(method);
    return py::cpp_function(
        [ref, name, nargs](py::args args) {
            py::object window = ref();
            if (window.is_none()) return;
            try {
                py::tuple passed(std::min<size_t>(args.size(), static_cast<size_t>(nargs)));
                for (size_t k = 0; k < passed.size(); ++k) passed[k] = args[k];
                window.attr(name.c_str())(*passed);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                report_error("RTP." + name, e);
            }
        },
        py::name(method));
}

}  // namespace vesk::liveplot
