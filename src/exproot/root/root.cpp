// The class body of `Root`: its methods attached in source order. The run
// engine's methods come in between (module.cpp calls the three groups around
// them), so the class keeps one fixed method order.
#include "root/root.h"

namespace vesk::exproot {

namespace rootparts {

py::object module() { return loaded_module(kModule); }

py::object mod_attr(const char *name) { return module().attr(name); }

void refuse_positional(const char *method, const py::args &args) {
    if (args.size() == 0) return;
    PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", method,
                 static_cast<Py_ssize_t>(args.size()) + 1);
    throw py::error_already_set();
}

}  // namespace rootparts

// __init__, ctx, connect .. qbash, keys .. __getitem__, eval_hier ..
// eval_str_tmp, keep, order, decide_run_keys, sort .. get_opts
void add_root_methods_head(py::module_ &, py::object cls) {
    using namespace rootparts;
    attach_object_init(cls);
    attach_client(cls);
    attach_object_keys(cls);
    attach_eval(cls);
    attach_object_keep(cls);
    attach_plan(cls);
}

// dict_to_root_rec, load, load_dir, am
void add_root_methods_load(py::module_ &, py::object cls) {
    using namespace rootparts;
    attach_load(cls);
    attach_object_am(cls);
}

// __del__
void add_root_methods_tail(py::module_ &, py::object cls) { rootparts::attach_client_del(cls); }

}  // namespace vesk::exproot
