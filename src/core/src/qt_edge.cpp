#include "vesk/core.h"

namespace vesk {

py::object qt_edge(py::handle owner, const char *method, int nargs, QtEdgeReport report) {
    py::object ref = py::module_::import("weakref").attr("ref")(owner);
    std::string name(method);
    return py::cpp_function(
        [ref, name, nargs, report](py::args args) {
            py::object self = ref();
            if (self.is_none()) return;
            try {
                const size_t n = std::min(args.size(), static_cast<size_t>(std::max(nargs, 0)));
                py::tuple given(n);
                for (size_t k = 0; k < n; ++k) given[k] = args[k];
                steal(PyObject_Call(self.attr(name.c_str()).ptr(), given.ptr(), nullptr));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                report(name, e);
            } catch (py::builtin_exception &e) {
                e.set_error();
                py::error_already_set err;
                report(name, err);
            }
        },
        py::name(method));
}

}  // namespace vesk
