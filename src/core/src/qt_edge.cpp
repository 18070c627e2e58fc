// Edges where Qt calls into the package: printed errors instead of aborts,
// and slots that ignore the signal's arguments.
#include "vesk/core.h"

namespace vesk {

void print_exception(py::error_already_set &err) {
    try {
        // an error raised in C++ alone has no traceback
        auto or_none = [](const py::object &o) { return o ? o : py::none(); };
        py::object lines = py::module_::import("traceback")
                               .attr("format_exception")(or_none(err.type()), or_none(err.value()),
                                                         or_none(err.trace()));
        vprint(py::str("").attr("join")(lines), py::arg("end") = "");
    } catch (...) {
        // nothing left to report through (interpreter shutting down)
        PyErr_Clear();
    }
}

py::object make_slot(py::handle target) {
    py::object self_ref = py::none(), func;
    if (PyMethod_Check(target.ptr())) {
        PyObject *ref = PyWeakref_NewRef(PyMethod_GET_SELF(target.ptr()), nullptr);
        if (ref) {
            self_ref = py::reinterpret_steal<py::object>(ref);
            func = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(target.ptr()));
        } else {
            // an object without weak references is held strongly, with its method
            PyErr_Clear();
            func = py::reinterpret_borrow<py::object>(target);
        }
    } else {
        func = py::reinterpret_borrow<py::object>(target);
    }
    return py::cpp_function(
        [self_ref, func](py::args, py::kwargs) {
            qt_edge([&] {
                if (self_ref.is_none()) {
                    func();
                    return;
                }
                py::object self = self_ref();
                if (!self.is_none()) func(self);
            });
        },
        py::name("slot"));
}

}  // namespace vesk
