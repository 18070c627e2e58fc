// Small helpers of the window: red error lines, pair unpacking, grid cells.
#include "multiview.h"

namespace vesk::multiview {

// The colour is looked up on the module at call time, so a failed lookup raises out of here
// instead of printing.
void report(const std::string &context, const py::error_already_set &err) {
    py::object fore = mod().attr("Fore");
    vprint(fore.attr("RED"), py::str(context) + error_summary(err));
}

// Works through the iterator protocol, so a list, a generator or a two-character string will do:
// "ab" gives "a" and "b".
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError is reworded; whatever else the value's own `__iter__` raises passes
        // through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object members[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            // A null result means either the end or an error, and only the error indicator tells
            // them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(k) + ")");
        }
        members[k] = py::reinterpret_steal<py::object>(next);
    }
    // One item past the pair is fetched to prove the end, so an endless iterator is refused after
    // three items.
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {members[0], members[1]};
}

// With 3 columns, position 7 gives row 7 // 3 + 1 = 3 and column 7 % 3 = 1; a column count of 0
// raises ZeroDivisionError.
std::pair<py::object, py::object> grid_cell(Py_ssize_t idx, py::handle ncol) {
    py::int_ i(idx);
    PyObject *q = PyNumber_FloorDivide(i.ptr(), ncol.ptr());
    if (!q) throw py::error_already_set();
    py::object row = py::reinterpret_steal<py::object>(q) + py::int_(1);
    PyObject *r = PyNumber_Remainder(i.ptr(), ncol.ptr());
    if (!r) throw py::error_already_set();
    return {row, py::reinterpret_steal<py::object>(r)};
}

}  // namespace vesk::multiview
