/*
 * Gives `register_iev` an empty body, so calling it adds nothing to `m`.
 */
#include "exproot.h"

namespace vesk::exproot {
void register_iev(py::module_ &m) {}
}  // namespace vesk::exproot
