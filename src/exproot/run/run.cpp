// Run engine: binds the module functions and attaches the run methods to
// Root in class-body order. Each concern lives in its own file of this folder.
#include "run/run.h"

namespace vesk::exproot {

void register_run_methods_gen(py::module_ &m, py::object cls) {
    register_run_total(m, cls);
    register_run_gen(m, cls);
}

void register_run_methods_main(py::module_ &m, py::object cls) {
    register_run_chunk_size(m, cls);
    register_run_start(m, cls);
    register_run_set_val(m, cls);
    register_run_action(m, cls);
    register_run_controls(m, cls);
    register_run_opt(m, cls);
    register_run_ahead(m, cls);
}

}  // namespace vesk::exproot
