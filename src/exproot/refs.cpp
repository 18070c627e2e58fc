/*
 * Both registration functions here have empty bodies and leave `m` unchanged.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_ref_scan(py::module_ &m) {}
void register_global_refs(py::module_ &m) {}
}  // namespace vesk::exproot
