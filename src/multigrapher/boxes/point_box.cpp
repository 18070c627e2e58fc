// PointDataBox: one value per channel for every point, collected into the
// value lists of generation 0; a roll starts a new generation.
#include "boxes.h"

namespace vesk::boxes {

namespace {
py::object new_generation(py::handle self) { return global("n_card")(self.attr("nc")); }

// The common case of a point arriving from the queue: a list or tuple of as
// many values as there are channels, appended to generation 0 made of plain
// lists. Anything else (or a mismatch, which the checked path refuses) takes
// the general path; nothing is appended unless every value can be.
bool append_point_fast(py::handle self, py::handle ps) {
    static PyObject *const CN = kept_name("CN");
    static PyObject *const BOX = kept_name("box");
    PyObject *data = ps.ptr();
    if (!PyList_CheckExact(data) && !PyTuple_CheckExact(data)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(data);
    py::object cn = get_attr(self, CN);
    if (PyObject_Size(cn.ptr()) != n) {
        PyErr_Clear();
        return false;
    }
    py::object box = get_attr(self, BOX);
    if (!PyList_CheckExact(box.ptr()) || PyList_GET_SIZE(box.ptr()) == 0) return false;
    PyObject *newest = PyList_GET_ITEM(box.ptr(), 0);
    if (!PyList_CheckExact(newest) || PyList_GET_SIZE(newest) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyList_CheckExact(PyList_GET_ITEM(newest, i))) return false;
    PyObject **values = PySequence_Fast_ITEMS(data);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_Append(PyList_GET_ITEM(newest, i), values[i]) < 0) throw py::error_already_set();
    return true;
}
}  // namespace

void register_point_box(py::module_ &m) {
    py::object cls = make_class("PointDataBox", kModule);
    add_shared_methods(cls, "PointDataBox");

    def_method(cls, "__init_box__", [](py::object self) {
        py::object nroll = global("Nroll");
        py::list box;
        for (py::handle i : py::module_::import("builtins").attr("range")(nroll)) {
            (void)i;
            box.append(new_generation(self));
        }
        self.attr("box") = box;
    });

    def_method(cls, "__roll__", [](py::object self) {
        self.attr("box") = pushed_back(new_generation(self), self.attr("box"));
    });

    def_method(cls, "ap", [](py::object self, py::object ps) {
        static PyObject *const DIRTY = kept_name("dirty");
        set_attr(self, DIRTY, Py_True);
        if (append_point_fast(self, ps)) return;
        py::list values = checked_members(self, ps, "PointDataBox", "ap");
        py::object newest = self.attr("box")[py::int_(0)];
        for (size_t i = 0; i < values.size(); ++i) newest[py::int_(i)].attr("append")(values[i]);
    }, py::arg("ps"));

    def_method(cls, "get_data", [](py::object self, py::object n, py::object xnm, py::object ynm) {
        py::object g = self.attr("box")[n];
        py::object cn = self.attr("CN");
        py::object ix = cn.attr("index")(xnm);
        py::object iy = cn.attr("index")(ynm);
        return py::make_tuple(g[ix], g[iy]);
    }, py::arg("n"), py::arg("xnm"), py::arg("ynm"));

    m.add_object("PointDataBox", cls);
}

}  // namespace vesk::boxes
