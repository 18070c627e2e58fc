// Display forms: functions of one generation's channel values `w` and an
// angle `ang`, computed by numpy element by element.
#include "palette.h"

#include <array>

namespace vesk::palette {

namespace {
using Form = py::object (*)(py::module_ &np, py::object &w, py::object &ang);

// Binds (w, ang) from a call the way the interpreter binds a function of two
// required parameters, with its messages for calls that do not fit.
std::array<py::object, 2> bind_w_ang(const std::string &name, py::args args, py::kwargs kwargs) {
    static const char *params[2] = {"w", "ang"};
    std::array<py::object, 2> bound;
    if (args.size() > 2)
        raise(PyExc_TypeError, name + "() takes 2 positional arguments but " + std::to_string(args.size()) +
                                   " were given");
    for (size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
    for (auto kv : kwargs) {
        std::string key = py::str(kv.first);
        int at = key == "w" ? 0 : key == "ang" ? 1 : -1;
        if (at < 0) raise(PyExc_TypeError, name + "() got an unexpected keyword argument '" + key + "'");
        if (bound[at]) raise(PyExc_TypeError, name + "() got multiple values for argument '" + key + "'");
        bound[at] = py::reinterpret_borrow<py::object>(kv.second);
    }
    if (!bound[0] && !bound[1])
        raise(PyExc_TypeError, name + "() missing 2 required positional arguments: 'w' and 'ang'");
    for (int i = 0; i < 2; ++i)
        if (!bound[i])
            raise(PyExc_TypeError,
                  name + "() missing 1 required positional argument: '" + params[i] + "'");
    return bound;
}

py::object make_form(const char *name, Form form) {
    std::string fname(name);
    return py::cpp_function(
        [fname, form](py::args args, py::kwargs kwargs) {
            auto bound = bind_w_ang(fname, args, kwargs);
            // numpy as this module holds it now
            py::module_ np = loaded_module(kModule).attr("np");
            return form(np, bound[0], bound[1]);
        },
        py::name(name));
}
}  // namespace

py::object make_forms() {
    py::dict forms;
    forms["mag"] = make_form("mag", [](py::module_ &np, py::object &w, py::object &) -> py::object {
        return np.attr("abs")(w);
    });
    forms["phase"] = make_form("phase", [](py::module_ &np, py::object &w, py::object &) -> py::object {
        return np.attr("angle")(w);
    });
    forms["real"] = make_form("real", [](py::module_ &np, py::object &w, py::object &) -> py::object {
        return np.attr("real")(w);
    });
    forms["imag"] = make_form("imag", [](py::module_ &np, py::object &w, py::object &) -> py::object {
        return np.attr("imag")(w);
    });
    // each value turned by `ang` in the complex plane, then its real part
    forms["rot"] = make_form("rot", [](py::module_ &np, py::object &w, py::object &ang) -> py::object {
        py::object turn = np.attr("exp")(py::reinterpret_steal<py::object>(PyComplex_FromDoubles(0, 1)) * ang);
        return np.attr("real")(turn * np.attr("array")(w));
    });
    return std::move(forms);
}

}  // namespace vesk::palette
