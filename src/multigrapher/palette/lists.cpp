// Helpers on channel-name lists and pair texts.
#include "palette.h"

namespace vesk::palette {

namespace {
Py_ssize_t length_of(py::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}
}  // namespace

void register_lists(py::module_ &m) {
    // the text form of every element, each distinct text once, first occurrence first
    def_function(m, "once_str_list", [](py::object A) {
        py::dict seen;
        for (py::handle item : A) {
            py::str text = py::str(item);
            if (!seen.contains(text)) seen[text] = py::none();
        }
        py::list out;
        for (auto kv : seen) out.append(kv.first);
        return out;
    }, py::arg("A"));

    def_function(m, "check_same", [](py::object A, py::object B) {
        if (length_of(A) != length_of(B)) return false;
        Py_ssize_t i = 0;
        for (py::handle a : A) {
            py::object b = B[py::int_(i++)];
            PyObject *ne = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
            if (!ne) throw py::error_already_set();
            if (truthy(py::reinterpret_steal<py::object>(ne))) return false;
        }
        return true;
    }, py::arg("A"), py::arg("B"));

    // n new, distinct empty lists
    def_function(m, "n_card", [](py::object n) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
        if (!index) throw py::error_already_set();
        Py_ssize_t count = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
        if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
        py::list out;
        for (Py_ssize_t i = 0; i < count; ++i) out.append(py::list());
        return out;
    }, py::arg("n"));

    // the text form without space characters; tabs and line feeds stay
    def_function(m, "de_space", [](py::object w) {
        py::str text = py::str(w);
        PyObject *out = PyUnicode_Replace(text.ptr(), py::str(" ").ptr(), py::str("").ptr(), -1);
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    }, py::arg("_w_"));
}

}  // namespace vesk::palette
