// Key-path text helpers and tree-walker access for the reference and planning
// code.
#include "refs/refs.h"
#include "keypaths/keypaths.h"

namespace vesk::exproot {

std::vector<py::object> ref_split(py::handle path) {
    std::vector<py::object> out;
    py::object pieces = py::reinterpret_borrow<py::object>(path).attr("split")("/");
    for (py::handle piece : pieces) {
        if (PyObject_IsTrue(piece.ptr()) == 1) out.push_back(py::reinterpret_borrow<py::object>(piece));
    }
    return out;
}

py::str ref_join(const std::vector<py::object> &parts, size_t n) {
    py::list l;
    for (size_t i = 0; i < n && i < parts.size(); ++i) l.append(parts[i]);
    return py::str("/").attr("join")(l);
}

py::object ref_slash(py::handle s) {
    if (PyUnicode_Check(s.ptr())) {
        Py_ssize_t n = PyUnicode_GetLength(s.ptr());
        if (n > 0 && PyUnicode_ReadChar(s.ptr(), n - 1) != '/') {
            PyObject *joined = PyUnicode_Concat(s.ptr(), py::str("/").ptr());
            if (!joined) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(joined);
        }
        return py::reinterpret_borrow<py::object>(s);
    }
    // anything else goes through the module's own helper and fails there
    return py::module_::import(kModule).attr("slash")(s);
}

py::dict dict_arg(py::handle o, const char *arg) {
    if (!PyDict_Check(o.ptr())) raise_arg_type(o, arg, "dict");
    return py::reinterpret_borrow<py::dict>(o);
}

py::object walk_get_str(py::handle r, py::handle s, py::handle m) { return get_key_str(r, s, hook_from(m)); }

bool walk_have_str(py::handle r, py::handle s, py::handle m) { return have_key_str(r, s, hook_from(m)); }

bool walk_have_list(py::handle r, py::handle ks, py::handle m) { return have_key_list(r, ks, hook_from(m)); }

}  // namespace vesk::exproot
