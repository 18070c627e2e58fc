// Driver base classes: the key tables of INSTR and the two instrument links.
#pragma once
#include "vesk/core.h"

namespace vesk::instrument {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Instruments.Instrument";

// `trgt_.format(*args)` for an exact list or tuple, else `trgt_.format(args)`.
py::object fill_template(py::handle trgt, py::handle args);

// The mark of a link to renew before the driver's next exchange (see
// link_state.cpp): null when the link is sound, else what the link needs.
py::object renew_mark(py::handle self);
void set_renew_mark(py::handle self, py::handle how);
void clear_renew_mark(py::handle self);

// Raises the failure `err` of an exchange again with `text` as its whole text:
// the same error object when its text is its one argument, else the same
// kind made from the text, else a plain Exception; chained to `err`.
[[noreturn]] void raise_link_error(py::error_already_set &err, const std::string &text);

void register_repargs(py::module_ &m);
void register_instr(py::module_ &m);       // needs nothing
void register_visa_link(py::module_ &m);   // needs INSTR
void register_socket_link(py::module_ &m); // needs INSTR
void register_docs(py::module_ &m);        // last: documentation for help()
}  // namespace vesk::instrument
