/*
 * Each hook here accepts the module and returns without adding anything.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_inconsistent(py::module_ &m) {}
void register_walkers(py::module_ &m) {}
void register_expand_settings(py::module_ &m) {}
}  // namespace vesk::exproot
