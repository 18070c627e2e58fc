#pragma once
#include "vesk/core.h"

namespace vesk::common {
namespace py = pybind11;
void register_paths(py::module_ &m);
void register_tags(py::module_ &m);
void register_protocol(py::module_ &m);
void register_loading(py::module_ &m);
void register_docs(py::module_ &m);  // last: documentation for help()
}  // namespace vesk::common
