/*
 * Registration does nothing here, so the module gains no names.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_patterns(py::module_ &m) {}
}  // namespace vesk::exproot
