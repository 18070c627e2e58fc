/*
 * Builds the Python module: a failed import of pyvisa or socket raises before anything is
 * registered, then INSTR precedes the two link classes that need it.
 */
#include "instrument.h"

namespace py = pybind11;

VESK_MODULE(Instrument, m) {
    m.attr("pyvisa") = py::module_::import("pyvisa");
    m.attr("socket") = py::module_::import("socket");
    vesk::instrument::register_repargs(m);
    vesk::instrument::register_instr(m);
    vesk::instrument::register_visa_link(m);
    vesk::instrument::register_socket_link(m);
    vesk::instrument::register_docs(m);
}
