// Helpers shared by the files of this module: error texts built as Python
// texts (so a member name or a path that holds lone surrogates, as JSON
// escapes and undecodable file names give, still fits into a message).
#include "jsonfile.h"

#include <functional>

namespace vesk::jsonfile {
namespace py = pybind11;

// tmpl.format(*args), as the interpreter fills a message.
py::str fill(const char *tmpl, std::initializer_list<py::handle> args) {
    py::tuple values(args.size());
    size_t i = 0;
    for (py::handle a : args) values[i++] = py::reinterpret_borrow<py::object>(a);
    return py::str(tmpl).attr("format")(*values);
}

// The interpreter's text for an object's type: "<class 'int'>".
py::str type_text(py::handle obj) {
    return py::str(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
}

}  // namespace vesk::jsonfile
