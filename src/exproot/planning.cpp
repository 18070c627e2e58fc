/*
 * Defines register_planning with an empty body; calling it leaves the module unchanged.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_planning(py::module_ &m) {}
}  // namespace vesk::exproot
