// The class body of `Root`: its methods attached in source order. The run
// engine's methods come in between (module.cpp calls the three groups around
// them), so the class keeps one fixed method order.
#include "root/root.h"


namespace vesk::exproot {

namespace rootparts {

void refuse_positional(const char *method, const py::args &args) {
    if (args.size() == 0) return;
    PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", method,
                 static_cast<Py_ssize_t>(args.size()) + 1);
    throw py::error_already_set();
}

}  // namespace rootparts

// __init__, ctx, connect .. qbash, keys .. __getitem__, eval_hier ..
// eval_str_tmp, keep, order, decide_run_keys, sort .. get_opts
void register_root_methods_head(py::module_ &, py::object cls) {
    using namespace rootparts;
    register_root_object_init(cls);
    register_root_client(cls);
    register_root_object_keys(cls);
    register_root_eval(cls);
    register_root_object_keep(cls);
    register_root_plan(cls);
}

// dict_to_root_rec, load, load_dir, am
void register_root_methods_load(py::module_ &, py::object cls) {
    using namespace rootparts;
    register_root_load(cls);
    register_root_object_am(cls);
}

// __del__
void register_root_methods_tail(py::module_ &, py::object cls) { rootparts::register_root_client_del(cls); }

}  // namespace vesk::exproot
