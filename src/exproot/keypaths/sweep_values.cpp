// Sweep values (`vol`) and optimisation placeholders (`opt`), the sweep
// constructors `vlin`, `vspn`, `vstp`, and the run-key record `RK`.
#include "keypaths/keypaths.h"

namespace vesk::exproot {


namespace {

py::object numpy() { return py::module_::import("numpy"); }

// a sweep value made by the module's current `vol` class
py::object new_vol(py::handle arg) { return exproot_module().attr("vol")(arg); }

// a - b / 2 and a + b / 2, with the interpreter's true division
std::pair<py::object, py::object> span_ends(py::handle a, py::handle b) {
    py::object half = steal(PyNumber_TrueDivide(b.ptr(), py::int_(2).ptr()));
    return {steal(PyNumber_Subtract(a.ptr(), half.ptr())),
            steal(PyNumber_Add(a.ptr(), half.ptr()))};
}

}  // namespace

void register_sweep_types(py::module_ &m) {
    py::dict opt_ns;
    opt_ns["__maj_type__"] = "VLX";
    opt_ns["__mnr_type__"] = "opt";
    py::object opt = make_class("opt", py::tuple(), opt_ns, kModule);
    def_method(opt, "__init__", [](py::object self, py::object idx) {
        check_exact_int(idx, "idx");
        self.attr("idx") = idx;
        self.attr("optv") = py::none();
    }, py::arg("idx"));
    def_method(opt, "ret", [](py::object self) { return self; });
    m.add_object("opt", opt);

    py::dict vol_ns;
    vol_ns["__maj_type__"] = "VLX";
    vol_ns["__mnr_type__"] = "vol";
    py::object vol = make_class("vol", py::tuple(), vol_ns, kModule);
    def_method(vol, "__init__", [](py::object self, py::object arg_) {
        if (assertions_enabled()) {
            py::object iterable = py::module_::import("collections.abc").attr("Iterable");
            int is_iter = PyObject_IsInstance(arg_.ptr(), iterable.ptr());
            if (is_iter < 0) throw py::error_already_set();
            vassert(is_iter == 1 || PyCallable_Check(arg_.ptr()));
        }
        // A one-use iterable (a generator, a map, an iterator) would give its
        // values to the first reader only: the run reads a sweep's values
        // several times (sweep values written, points walked, totals), so
        // such a definition is taken into a list here, once.
        py::object iterator = py::module_::import("collections.abc").attr("Iterator");
        int one_use = PyObject_IsInstance(arg_.ptr(), iterator.ptr());
        if (one_use < 0) throw py::error_already_set();
        if (one_use == 1) {
            self.attr("arg") = steal(PySequence_List(arg_.ptr()));
            return;
        }
        self.attr("arg") = arg_;
    }, py::arg("arg_"));
    def_method(vol, "ret", [](py::object self) { return self.attr("arg"); });
    def_method(vol, "__add__", [](py::object self, py::object v) {
        // the left definition is listed before the right one is looked up
        py::object left = steal(PySequence_List(self.attr("arg").ptr()));
        py::object right = steal(PySequence_List(v.attr("arg").ptr()));
        return new_vol(left + right);
    }, py::arg("v"));
    m.add_object("vol", vol);
}

void register_sweep_constructors(py::module_ &m) {
    def_function(m, "vlin", [](py::object a, py::object b, py::object c) {
        return new_vol(numpy().attr("linspace")(a, b, c));
    }, py::arg("a"), py::arg("b"), py::arg("c"));
    def_function(m, "vspn", [](py::object a, py::object b, py::object c) {
        auto [lo, hi] = span_ends(a, b);
        return new_vol(numpy().attr("linspace")(lo, hi, c));
    }, py::arg("a"), py::arg("b"), py::arg("c"));
    def_function(m, "vstp", [](py::object a, py::object b, py::object c) {
        auto [lo, hi] = span_ends(a, b);
        return new_vol(numpy().attr("arange")(lo, hi, c));
    }, py::arg("a"), py::arg("b"), py::arg("c"));
}

void register_run_key(py::module_ &m) {
    py::object rk = make_class("RK", kModule);
    def_method(rk, "__init__", [](py::object self, py::object rec_idx_, py::object content_) {
        self.attr("rec_idx") = rec_idx_;
        self.attr("content") = content_;
    }, py::arg("rec_idx_") = -1, py::arg("content_") = "");
    // the interpreter's str() refuses a content that is not a text
    def_method(rk, "__str__", [](py::object self) { return self.attr("content"); });
    m.add_object("RK", rk);
}

}  // namespace vesk::exproot
