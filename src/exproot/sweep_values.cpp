/*
 * Three registration hooks with empty bodies: calling them leaves the module unchanged.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_sweep_types(py::module_ &m) {}
void register_sweep_constructors(py::module_ &m) {}
void register_run_key(py::module_ &m) {}
}  // namespace vesk::exproot
