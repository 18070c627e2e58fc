// Run-file layout: the imports and name constants of the module, the table of
// storage types and the first-value rule, the open-work-close discipline that
// every file operation shares, and the root attributes of the viewer.
#include "datafile.h"

#include <functional>

namespace py = pybind11;

namespace vesk::datafile {

namespace {
constexpr const char *kModuleName = "Vesk.Utils.datafile";
}

// The module object itself, found in sys.modules at call time so that names a
// script rebinds on the module (np, h5py, decide_type, ...) are the ones used.
py::module_ self_module() { return py::reinterpret_borrow<py::module_>(loaded_module(kModuleName)); }

py::object mod_attr(const char *name) { return self_module().attr(name); }

// Opens `fn` with h5py in `mode` and runs `body` with it, closing it after.
void with_run_file(py::handle fn, const char *mode, const std::function<void(py::object &)> &body) {
    py::object f = mod_attr("h5py").attr("File")(fn, mode);
    closing(f, [&] { body(f); });
}

void register_imports(py::module_ &m) {
    py::module_ cm = py::module_::import("Vesk.Utils.common");
    m.add_object("cm", cm);
    cm.attr("rl")(cm);
    m.add_object("os", py::module_::import("os"));
    m.add_object("h5py", py::module_::import("h5py"));
    m.add_object("np", py::module_::import("numpy"));
}

void register_constants(py::module_ &m) {
    m.attr("NAME_OF_VOLS") = "VOLS";
    m.attr("NAME_OF_VOL_NAMES") = "VOL_NAMES";
    m.attr("NAME_OF_CN") = "CHANNEL_NAMES";
    m.attr("LOG_NAME") = "LOG";
    m.attr("DATA_MATRIX_NAME") = "DATA";
    m.attr("DATA_MATRIX_DIM_NAME") = "DATA_dim";
    m.attr("LOGS_NAME") = "LOGS";
    m.attr("TABS") = "  ";
    m.attr("IMPORTANT") = "IMPORTANT";
    m.attr("DIM1_CODE") = "DIM1_CODE";
    m.attr("DIM2_CODE") = "DIM2_CODE";
    m.attr("FREE_CODE") = "FREE_CODE";
}

// Storage types of the four plain scalar types, looked up by exact type.
void register_type_table(py::module_ &m) {
    py::object np = m.attr("np");
    py::dict shoot;
    shoot[py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))] = py::str("S64");
    shoot[py::handle(reinterpret_cast<PyObject *>(&PyLong_Type))] = np.attr("int64");
    shoot[py::handle(reinterpret_cast<PyObject *>(&PyFloat_Type))] = np.attr("float64");
    shoot[py::handle(reinterpret_cast<PyObject *>(&PyComplex_Type))] = np.attr("complex128");
    m.attr("type_shoot") = shoot;
}

void register_storage_types(py::module_ &m) {
    def_function(m, "decide_type_r", [](py::object t) -> py::object {
        py::object shoot = mod_attr("type_shoot");
        if (shoot.contains(t)) return shoot[t];
        return t;
    }, py::arg("t"));

    // Storage type of the first value of `w`: the element reached by taking
    // element 0 along each of its axes.
    def_function(m, "decide_type", [](py::object w) -> py::object {
        py::module_ self = self_module();
        py::ssize_t r = py::len(self.attr("np").attr("shape")(w));
        if (r > 4) raise(PyExc_Exception, "-decide_type- dimention too high");
        py::object first = w;
        py::int_ zero(0);
        for (py::ssize_t i = 0; i < r; ++i) first = first[zero];
        return self.attr("decide_type_r")(py::type::handle_of(first));
    }, py::arg("w"));
}

void register_attrs(py::module_ &m) {
    def_function(m, "set_attr", [](py::object fn, py::object w, py::object attr) {
        check_exact_str(w, "w");
        with_run_file(fn, "a", [&](py::object &f) { f.attr("attrs")[w] = attr; });
    }, py::arg("fn"), py::arg("w"), py::arg("attr"));

    def_function(m, "get_attr", [](py::object fn, py::object w, py::object dflt) {
        check_exact_str(w, "w");
        py::object result = dflt;
        with_run_file(fn, "r", [&](py::object &f) {
            py::object attrs = f.attr("attrs");
            if (attrs.contains(w)) result = attrs[w];
        });
        return result;
    }, py::arg("fn"), py::arg("w"), py::arg("default"));
}

}  // namespace vesk::datafile
