// Display forms: functions of one channel's values `w` (a list or a 1-D array,
// real or complex) and an angle `ang` in radians that give the real numbers an
// axis shows. All work on the whole sequence at once through numpy.
#include "liveplot.h"

namespace vesk::liveplot {

namespace {

// A form that applies one numpy function to `w` and ignores the angle.
py::object numpy_form(const char *name, const char *func) {
    return py::cpp_function(
        [func](py::object w, py::object /*ang*/) { return numpy().attr(func)(w); }, py::name(name),
        py::arg("w"), py::arg("ang"));
}

// The real part after turning every value by `ang` in the complex plane.
py::object rot_form() {
    return py::cpp_function(
        [](py::object w, py::object ang) {
            py::object np = numpy();
            py::object unit = steal(PyComplex_FromDoubles(0.0, 1.0));
            py::object turn = np.attr("exp")(steal(PyNumber_Multiply(unit.ptr(), ang.ptr())));
            py::object values = np.attr("array")(w);
            return np.attr("real")(steal(PyNumber_Multiply(turn.ptr(), values.ptr())));
        },
        py::name("rot"), py::arg("w"), py::arg("ang"));
}

}  // namespace

py::dict make_forms() {
    py::dict forms;
    forms["mag"] = numpy_form("mag", "abs");
    forms["phase"] = numpy_form("phase", "angle");
    forms["real"] = numpy_form("real", "real");
    forms["imag"] = numpy_form("imag", "imag");
    forms["rot"] = rot_form();
    return forms;
}

}  // namespace vesk::liveplot
