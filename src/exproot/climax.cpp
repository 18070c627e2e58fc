/*
 * Supplies a `register_climax` that returns at once and binds no names.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_climax(py::module_ &m) {}
}  // namespace vesk::exproot
