// Decoding of request-protocol messages: an unpickler that rebuilds only the
// request class OP and the error class ERROR of Vesk.Utils.common and plain
// data (texts, bytes, numbers including complex, booleans, None, lists,
// tuples, dicts, numpy numeric scalars and arrays). Any other global named by
// a message is refused with pickle.UnpicklingError before anything is built
// or called. Both ends of the request socket decode with it.
#pragma once
#include "vesk/core.h"

namespace vesk {
namespace py = pybind11;

// A subclass of pickle.Unpickler whose find_class admits only the list above.
// Make it once per serving loop (or per message) and hand it to
// restricted_loads; `module` becomes the class's __module__.
py::object make_restricted_unpickler(const char *module);

// Unpickles `data` (bytes-like) with an unpickler class made by
// make_restricted_unpickler.
py::object restricted_loads(py::handle unpickler_cls, py::handle data);

}  // namespace vesk
