// Kind-tag tests and table helpers.
#include "common.h"

namespace vesk::common {

namespace {
bool class_attr_equals(py::handle value, const char *attr, py::handle tag) noexcept {
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
    PyObject *got = PyObject_GetAttrString(cls, attr);
    if (!got) {
        PyErr_Clear();
        return false;
    }
    int eq = PyObject_RichCompareBool(got, tag.ptr(), Py_EQ);
    Py_DECREF(got);
    if (eq < 0) {
        PyErr_Clear();
        return false;
    }
    return eq == 1;
}
}  // namespace

void register_tags(py::module_ &m) {
    def_function(m, "isit", [](py::object value, py::object tag) {
        return class_attr_equals(value, "__maj_type__", tag);
    }, py::arg("value"), py::arg("tag"));

    def_function(m, "m_isit", [](py::object value, py::object name) {
        return class_attr_equals(value, "__mnr_type__", name);
    }, py::arg("value"), py::arg("name"));

    def_function(m, "dkd", [](py::object d, py::object key, py::object dflt) -> py::object {
        if (d.contains(key)) return d[key];
        return dflt;
    }, py::arg("d"), py::arg("key"), py::arg("default"));

    // Sets each [name, default] of `pairs` on `obj`: with an empty `d` every
    // name gets its default (containers copied, so objects never share them);
    // otherwise the names that `d` holds get d's value.
    def_function(m, "dict2attr", [](py::object obj, py::object pairs, py::object d) {
        py::object copy = py::module_::import("copy").attr("copy");
        bool empty = py::len(d) == 0;
        for (py::handle pair : pairs) {
            py::object name = pair[py::int_(0)];
            if (empty) {
                py::object dflt = pair[py::int_(1)];
                if (PyList_Check(dflt.ptr()) || PyDict_Check(dflt.ptr()) || PySet_Check(dflt.ptr()))
                    dflt = copy(dflt);
                py::setattr(obj, name, dflt);
            } else if (d.contains(name)) {
                py::setattr(obj, name, d[name]);
            }
        }
    }, py::arg("obj"), py::arg("pairs"), py::arg("d"));

    // Values of a sweep definition as a list: an iterable's items, or the
    // items of what a callable returns when called without arguments.
    def_function(m, "get_iter", [](py::object arg) -> py::object {
        py::object src = arg;
        if (PyCallable_Check(arg.ptr())) src = arg();
        return py::list(src);
    }, py::arg("arg"));
}

}  // namespace vesk::common
