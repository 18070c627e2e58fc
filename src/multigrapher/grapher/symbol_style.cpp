// The symbol pen and brush of a curve, made once.
//
// pyqtgraph keeps one picture of a symbol per pen and brush object that a
// curve's scatter is given (its key is the object, not the colour), and a
// curve hands its scatter the options it was made with at every setData: the
// colour of the brush and the mapping of the pen, from which the scatter made
// a new brush and pen each time. Every redraw thus added a picture to the
// scatter's cache, for as long as the window ran. The curve keeps its options
// as they were given; its scatter makes the pen and brush of an option once
// and is handed those objects for as long as the curve's option is that very
// object with the same value.
#include "grapher.h"

namespace vesk::grapher {

namespace {

// The option `spec` as the Qt object made from it once (`make`: pyqtgraph's
// mkPen or mkBrush), kept in the scatter's attribute `kept` with the option
// and a copy of its value. Empty for an option that is no single value (one
// per point) or that has no copy; those go to pyqtgraph as they are.
py::object kept_style(py::handle self, py::handle spec, const char *kept, const char *make) {
    if (PyList_Check(spec.ptr()) || has_attr(spec, "__array__")) return py::object();
    py::object known = py::getattr(self, kept, py::none());
    if (PyTuple_Check(known.ptr()) && PyTuple_GET_SIZE(known.ptr()) == 3 &&
        PyTuple_GET_ITEM(known.ptr(), 0) == spec.ptr()) {
        const int equal = PyObject_RichCompareBool(spec.ptr(), PyTuple_GET_ITEM(known.ptr(), 1), Py_EQ);
        if (equal < 0) PyErr_Clear();
        if (equal == 1) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known.ptr(), 2));
    }
    py::object value;
    try {
        value = loaded_module("copy").attr("copy")(spec);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
    py::object made = loaded_module("pyqtgraph").attr(make)(spec);
    self.attr(kept) = py::make_tuple(spec, value, made);
    return made;
}

// The scatter's method `setter` (setPen or setBrush) given the kept object of
// its option.
py::object kept_style_setter(const char *setter, const char *kept, const char *make) {
    return py::cpp_function(
        [setter, kept, make](py::object self, py::args args, py::kwargs kwargs) -> py::object {
            py::tuple given = args;
            if (args.size() == 1) {
                py::object made = kept_style(self, args[0], kept, make);
                if (made) given = py::make_tuple(made);
            }
            return py::type::handle_of(self).attr(setter)(self, *given, **kwargs);
        },
        py::name(setter), py::arg("self"));
}

}  // namespace

void keep_symbol_style(py::handle curve) {
    py::object scatter = py::getattr(curve, "scatter", py::none());
    if (scatter.is_none()) return;
    py::object method = loaded_module("types").attr("MethodType");
    scatter.attr("setPen") = method(kept_style_setter("setPen", "_kept_symbol_pen", "mkPen"), scatter);
    scatter.attr("setBrush") = method(kept_style_setter("setBrush", "_kept_symbol_brush", "mkBrush"), scatter);
}

}  // namespace vesk::grapher
