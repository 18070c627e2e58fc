// Filling a command template with a value or with the elements of a list.
#include "instrument.h"

namespace vesk::instrument {

py::object fill_template(py::handle trgt, py::handle args) {
    py::object format = py::getattr(trgt, "format");
    if (PyList_CheckExact(args.ptr()) || PyTuple_CheckExact(args.ptr()))
        return format(*py::reinterpret_borrow<py::object>(args));
    return format(args);
}

void register_repargs(py::module_ &m) {
    def_function(m, "repargs", [](py::object trgt_, py::object args) {
        return fill_template(trgt_, args);
    }, py::arg("trgt_"), py::arg("args"));
}

}  // namespace vesk::instrument
