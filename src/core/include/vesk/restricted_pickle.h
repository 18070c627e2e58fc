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

// repr() of a decoded value that stops after about `limit` bytes, appended
// to `out`: a message can share one container many times over, and the
// full repr of a value can be far larger than the message. Long texts,
// bytes and integers are cut before they are shown; a numpy value whose
// items would not fit is named by its type, shape and dtype. False when
// anything was cut.
bool bounded_repr_into(py::handle obj, size_t limit, std::string &out);

// The text of a decoded value (str() of it) for a message to a user: a text
// cut to its first `limit` characters, another value by bounded_repr_into;
// the cut says how much it left out.
std::string bounded_text(py::handle obj, size_t limit);

}  // namespace vesk
