// Run engine: binds the module functions and attaches the run methods to
// Root in class-body order. Each concern lives in its own file of this folder.
#include "run/run.h"

namespace vesk::exproot {

void add_run_methods_gen(py::module_ &m, py::object cls) {
    def_run_total(m, cls);
    def_run_gen(m, cls);
}

void add_run_methods_main(py::module_ &m, py::object cls) {
    def_run_chunk_size(m, cls);
    def_run_start(m, cls);
    def_run_set_val(m, cls);
    def_run_action(m, cls);
    def_run_controls(m, cls);
    def_run_opt(m, cls);
    def_run_ahead(m, cls);
}

}  // namespace vesk::exproot
