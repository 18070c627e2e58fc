/*
 * Holds an empty registration step: calling it leaves the module unchanged.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_path_text(py::module_ &m) {}
}  // namespace vesk::exproot
