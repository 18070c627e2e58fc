// Which values the window can draw. Every display form turns a drawable value
// into a float that is finite or nan: real and complex numbers of the
// interpreter (integers within the float range), and numpy's numeric scalars
// and 0-d arrays, none of them infinite (a complex number whose magnitude
// overflows counts as infinite). Anything else (texts, None, containers,
// other objects) would be stored and then fail or poison every redraw of its
// curve, so the reader refuses the item before it reaches a box.
#include "inbox.h"

#include <cmath>

namespace vesk::inbox {

namespace {

bool drawable_double(double v) { return !std::isinf(v); }

bool drawable_complex(double re, double im) {
    return !std::isinf(re) && !std::isinf(im) && !std::isinf(std::hypot(re, im));
}

// numpy's kind letter of a scalar's or an array's dtype.
char dtype_kind(py::handle v) {
    py::object kind = v.attr("dtype").attr("kind");
    std::string k = py::str(kind);
    return k.size() == 1 ? k[0] : '?';
}

bool drawable_numpy(py::handle v, char kind) {
    switch (kind) {
    case 'b':
    case 'i':
    case 'u':
        return true;
    case 'f': {
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return drawable_double(d);
    }
    case 'c': {
        Py_complex c = PyComplex_AsCComplex(v.ptr());
        if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return drawable_complex(c.real, c.imag);
    }
    default:
        return false;
    }
}

}  // namespace

void ValueCheck::load_numpy() {
    if (np_) return;
    np_ = loaded_module(kModule).attr("np");
    generic_ = np_.attr("generic");
    ndarray_ = np_.attr("ndarray");
}

bool ValueCheck::number(py::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) return drawable_double(PyFloat_AS_DOUBLE(o));
    if (PyFloat_Check(o)) return drawable_double(PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o)) {
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        return true;
    }
    if (PyComplex_Check(o)) {
        Py_complex c = PyComplex_AsCComplex(o);
        return drawable_complex(c.real, c.imag);
    }
    load_numpy();
    int scalar = PyObject_IsInstance(o, generic_.ptr());
    if (scalar < 0) throw py::error_already_set();
    if (scalar) return drawable_numpy(v, dtype_kind(v));
    int array = PyObject_IsInstance(o, ndarray_.ptr());
    if (array < 0) throw py::error_already_set();
    if (array && py::int_(v.attr("ndim")).cast<long>() == 0) return drawable_numpy(v, dtype_kind(v));
    return false;
}

bool ValueCheck::trace(py::handle v) {
    load_numpy();
    int array = PyObject_IsInstance(v.ptr(), ndarray_.ptr());
    if (array < 0) throw py::error_already_set();
    if (array) {
        if (py::int_(v.attr("ndim")).cast<long>() != 1) return false;
        char kind = dtype_kind(v);
        switch (kind) {
        case 'b':
        case 'i':
        case 'u':
            return true;
        case 'f':
            return !truthy(np_.attr("isinf")(v).attr("any")());
        case 'c': {
            // the magnitude is infinite when a part is, or when it overflows
            py::object quiet = np_.attr("errstate")(py::arg("over") = "ignore");
            quiet.attr("__enter__")();
            py::object infinite;
            try {
                infinite = np_.attr("isinf")(np_.attr("abs")(v)).attr("any")();
            } catch (...) {
                quiet.attr("__exit__")(py::none(), py::none(), py::none());
                throw;
            }
            quiet.attr("__exit__")(py::none(), py::none(), py::none());
            return !truthy(infinite);
        }
        case 'O':
            break;  // checked member by member below
        default:
            return false;
        }
    } else if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) ||
               !PySequence_Check(v.ptr())) {
        return false;
    }
    py::object items = steal(PySequence_Fast(v.ptr(), "a trace must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **members = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!number(members[i])) return false;
    return true;
}

std::string short_repr(py::handle v) {
    if (PyLong_Check(v.ptr())) {
        // the text of a huge integer may itself be refused
        double d = PyLong_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return "an integer beyond the float range";
        }
    }
    std::string text;
    try {
        text = to_repr(v);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "a " + type_name(v);
    }
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text + " (" + type_name(v) + ")";
}

}  // namespace vesk::inbox
