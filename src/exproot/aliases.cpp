/*
 * Defines `register_aliases` as a no-op: this definition leaves `m` unchanged.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_aliases(py::module_ &m) {}
}  // namespace vesk::exproot
