// The climax mark: the leading "!" of instrument keys. A prefix goes behind
// the mark, and a key may hold one mark, only as its first character.
#include "refs/refs.h"

namespace vesk::exproot {

namespace {
py::object first_char(py::handle s) {
    // s[0]: an empty text raises IndexError, as indexing does
    return py::reinterpret_borrow<py::object>(s)[py::int_(0)];
}
}  // namespace

py::object shift_climax(py::handle prx, py::handle s) {
    py::object s_ = py::reinterpret_borrow<py::object>(s);
    py::object p_ = py::reinterpret_borrow<py::object>(prx);
    if (first_char(s).equal(py::str("!"))) {
        py::object rest = s_[py::slice(1, PY_SSIZE_T_MAX, 1)];
        return py::str("!") + p_ + rest;
    }
    return p_ + s_;
}

void climax_check(py::handle s) {
    if (!assertions_enabled()) return;
    py::object s_ = py::reinterpret_borrow<py::object>(s);
    Py_ssize_t count = s_.attr("count")("!").cast<Py_ssize_t>();
    if (count > 1) raise_assertion(format("key \"{}\" could only have one climax", {to_str(s)}));
    if (count == 1 && s_.attr("find")("!").cast<Py_ssize_t>() != 0)
        raise_assertion(format("key \"{}\" climax should only be at start", {to_str(s)}));
}

void register_climax(py::module_ &m) {
    def_function(m, "shift_climax", [](py::object prx, py::object s) { return shift_climax(prx, s); },
                 py::arg("prx"), py::arg("s"));
    def_function(m, "climax_check", [](py::object s) { climax_check(s); }, py::arg("s"));
}

}  // namespace vesk::exproot
