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

// The scatter's setPen or setBrush (`setter`) that turns the option `spec` into
// the Qt object made from it once (`make`: pyqtgraph's mkPen or mkBrush), kept
// in the scatter's `kept` attribute with the option and a copy of its value.
py::object kept_style_setter(const char *setter, const char *kept, const char *make) {
    return py::cpp_function(
        [setter, kept, make](py::object self, py::args args, py::kwargs kwargs) -> py::object {
            py::tuple given = args;
            py::object spec = args.size() == 1 ? py::object(args[0]) : py::object();
            // one option for all points, not one per point
            if (spec && !PyList_Check(spec.ptr()) && !has_attr(spec, "__array__")) {
                py::object known = py::getattr(self, kept, py::none());
                bool same = false;
                if (PyTuple_Check(known.ptr()) && py::len(known) == 3 && py::object(known[py::int_(0)]).is(spec)) {
                    const int equal = PyObject_RichCompareBool(spec.ptr(), py::object(known[py::int_(1)]).ptr(), Py_EQ);
                    if (equal < 0) PyErr_Clear();
                    same = equal == 1;
                }
                if (!same) {
                    py::object made = loaded_module("pyqtgraph").attr(make)(spec);
                    known = py::make_tuple(spec, loaded_module("copy").attr("copy")(spec), made);
                    self.attr(kept) = known;
                }
                given = py::make_tuple(known[py::int_(2)]);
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
