/*
 * Defines registration functions with empty bodies: calling them leaves the module and class
 * unchanged.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_run_helpers(py::module_ &m) {}
void register_popn(py::module_ &m) {}
void add_run_methods_gen(py::module_ &m, py::object cls) {}
void add_run_methods_main(py::module_ &m, py::object cls) {}
}  // namespace vesk::exproot
