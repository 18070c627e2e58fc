// The optional clipboard package: pyperclip as `pc` when it imports,
// `hasCliper` telling whether it did.
#include "grapher.h"

namespace vesk::grapher {

void register_clipboard(py::module_ &m) {
    try {
        m.add_object("pc", py::module_::import("pyperclip"));
        m.add_object("hasCliper", py::bool_(true));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        m.add_object("hasCliper", py::bool_(false));
    }
}

}  // namespace vesk::grapher
