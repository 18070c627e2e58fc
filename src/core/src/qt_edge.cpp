// Edges where Qt calls into the package: printed errors instead of aborts,
// and slots that ignore the signal's arguments.
#include "vesk/core.h"

#include <algorithm>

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

namespace {

// What a slot calls: `name` of the object behind `owner_ref`, or `func` (with
// the object first when `owner_ref` is set, without it otherwise).
struct Slot {
    py::object owner_ref;  // a weak reference, or None
    py::object func;       // None when the method is looked up by name
    std::string name;
    size_t nargs;
    EdgeReport report;

    void operator()(py::args args, py::kwargs) const {
        qt_edge(
            [&] {
                if (owner_ref.is_none()) {
                    func();
                    return;
                }
                py::object owner = owner_ref();
                if (owner.is_none()) return;
                if (!func.is_none()) {
                    func(owner);
                    return;
                }
                const size_t n = std::min(args.size(), nargs);
                py::tuple given(n);
                for (size_t k = 0; k < n; ++k) given[k] = args[k];
                steal(PyObject_Call(owner.attr(name.c_str()).ptr(), given.ptr(), nullptr));
            },
            report, name);
    }
};

}  // namespace

py::object qt_slot(py::handle owner, const char *method, int nargs, EdgeReport report) {
    Slot slot{steal(PyWeakref_NewRef(owner.ptr(), nullptr)), py::none(), method,
              static_cast<size_t>(std::max(nargs, 0)), report};
    return py::cpp_function(std::move(slot), py::name(method));
}

py::object make_slot(py::handle target) {
    Slot slot{py::none(), py::reinterpret_borrow<py::object>(target), "", 0, nullptr};
    if (PyMethod_Check(target.ptr())) {
        if (PyObject *ref = PyWeakref_NewRef(PyMethod_GET_SELF(target.ptr()), nullptr)) {
            slot.owner_ref = py::reinterpret_steal<py::object>(ref);
            slot.func = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(target.ptr()));
        } else {
            PyErr_Clear();  // held strongly, with its method
        }
    }
    return py::cpp_function(std::move(slot), py::name("slot"));
}

}  // namespace vesk
