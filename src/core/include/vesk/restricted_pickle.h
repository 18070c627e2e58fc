// Decoding of request-protocol messages, on both ends of the request socket:
// the protocol's values (None, booleans, integers, floats, complex numbers,
// texts, bytes, tuples, lists, dicts, sets, the request class OP and the
// error class ERROR of Vesk.Utils.common, and numpy arrays and scalars of
// plain kinds) are built from the message's pickle, protocols 0 to 5, and
// anything else is refused with pickle.UnpicklingError before it is built.
// What a message builds is bounded in nesting depth, expanded size and
// memory by the message's size.
#pragma once
#include "vesk/core.h"

namespace vesk {
namespace py = pybind11;

// Decodes `data` (bytes-like). Every failure is a pickle.UnpicklingError.
py::object restricted_loads(py::handle data);

}  // namespace vesk
