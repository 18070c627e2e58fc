// Driver base classes: the key tables of INSTR and the two instrument links.
#pragma once
#include "vesk/core.h"

namespace vesk::instrument {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Instruments.Instrument";

// `trgt_.format(*args)` for an exact list or tuple, else `trgt_.format(args)`.
py::object fill_template(py::handle trgt, py::handle args);

void register_repargs(py::module_ &m);
void register_instr(py::module_ &m);       // needs nothing
void register_visa_link(py::module_ &m);   // needs INSTR
void register_socket_link(py::module_ &m); // needs INSTR
void register_docs(py::module_ &m);        // last: documentation for help()
}  // namespace vesk::instrument
