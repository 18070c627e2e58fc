// Argument checks and tree-walker access for the reference and planning code.
#include "refs/refs.h"
#include "keypaths/keypaths.h"

namespace vesk::exproot {

py::dict dict_arg(py::handle o, const char *arg) {
    if (!PyDict_Check(o.ptr())) raise_arg_type(o, arg, "dict");
    return py::reinterpret_borrow<py::dict>(o);
}

py::object walk_get_str(py::handle r, py::handle s, py::handle m) { return get_key_str(r, s, hook_from(m)); }

bool walk_have_str(py::handle r, py::handle s, py::handle m) { return have_key_str(r, s, hook_from(m)); }

bool walk_have_list(py::handle r, py::handle ks, py::handle m) { return have_key_list(r, ks, hook_from(m)); }

}  // namespace vesk::exproot
