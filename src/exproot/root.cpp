/*
 * The three functions here have empty bodies and leave module and class unchanged.
 */
#include "exproot.h"

namespace vesk::exproot {
void add_root_methods_head(py::module_ &m, py::object cls) {}
void add_root_methods_load(py::module_ &m, py::object cls) {}
void add_root_methods_tail(py::module_ &m, py::object cls) {}
}  // namespace vesk::exproot
