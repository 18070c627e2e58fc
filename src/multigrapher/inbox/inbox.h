// Vesk.Utils.multigrapher.inbox: the reader of the multi-plot window's
// command queue.
#pragma once

#include "vesk/core.h"

namespace vesk::inbox {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Utils.multigrapher.inbox";

void register_queue_handler(py::module_ &m);
void register_docs(py::module_ &m);  // one-line documentation, for help()

}  // namespace vesk::inbox
