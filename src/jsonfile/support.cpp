// Helpers shared by the files of this module: error texts built as Python
// texts (so a member name or a path that holds lone surrogates, as JSON
// escapes and undecodable file names give, still fits into a message),
// chained re-raising with a context line, and closing a file on every path.
#include "vesk/core.h"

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

[[noreturn]] void raise_text(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// Raises a plain Exception whose text is `context` followed by str() of the
// caught error, chained to it (`raise Exception(...) from err`).
[[noreturn]] void raise_wrapped_text(py::error_already_set &err, py::handle context) {
    PyObject *joined = PyUnicode_Concat(context.ptr(), py::str(err.value()).ptr());
    if (!joined) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(joined);

    err.restore();
    PyObject *type = nullptr, *cause = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &cause, &tb);
    PyErr_NormalizeException(&type, &cause, &tb);
    if (tb) {
        PyException_SetTraceback(cause, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);

    PyErr_SetObject(PyExc_Exception, text.ptr());
    PyObject *wtype = nullptr, *wrapped = nullptr, *wtb = nullptr;
    PyErr_Fetch(&wtype, &wrapped, &wtb);
    PyErr_NormalizeException(&wtype, &wrapped, &wtb);
    Py_INCREF(cause);
    PyException_SetCause(wrapped, cause);    // steals one reference
    PyException_SetContext(wrapped, cause);  // steals the other
    PyErr_Restore(wtype, wrapped, wtb);
    throw py::error_already_set();
}

// Runs `work` and closes `file` afterwards, also when `work` fails (its
// error is the one reported, not one of closing).
py::object close_after(py::handle file, const std::function<py::object()> &work) {
    py::object result;
    try {
        result = work();
    } catch (py::error_already_set &) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    file.attr("close")();
    return result;
}

}  // namespace vesk::jsonfile
