// The edge between Qt and the window's methods: what Qt calls (signals, the
// timer, the key handler) prints an Exception instead of letting it reach Qt,
// which would abort the process; the tick reports a dropped message in one line.
#include "liveplot.h"

namespace vesk::liveplot {

void report_error(const std::string &where, py::error_already_set &err) {
    std::string kind = reinterpret_cast<PyTypeObject *>(err.type().ptr())->tp_name;
    std::string text;
    try {
        text = to_str(err.value());
    } catch (py::error_already_set &) {
        text = "<error text unavailable>";
    }
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    const size_t dot = kind.rfind('.');
    if (dot != std::string::npos) kind = kind.substr(dot + 1);
    vprint(py::str(where + ": " + kind + (text.empty() ? "" : ": " + text)));
}

py::object window_edge(py::handle self, const char *method, int nargs) {
    py::object ref = py::module_::import("weakref").attr("ref")(self);
    std::string name(method);
    return py::cpp_function(
        [ref, name, nargs](py::args args) {
            qt_edge([&] {
                py::object window = ref();
                if (window.is_none()) return;
                const size_t n = std::min(args.size(), static_cast<size_t>(nargs));
                py::tuple given(n);
                for (size_t k = 0; k < n; ++k) given[k] = args[k];
                steal(PyObject_Call(window.attr(name.c_str()).ptr(), given.ptr(), nullptr));
            });
        },
        py::name(method));
}

}  // namespace vesk::liveplot
