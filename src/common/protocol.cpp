// Classes of the instrument-server protocol (`OP`, `ERROR`) and of settings
// values that carry several settings (`MSET`) or a conditional one (`SEL_ACT`).
#include "common.h"

namespace vesk::common {

namespace {
// Stored as `__module__` of the four classes: pickle finds a class by this name, so it must stay
// the path they can be imported from.
constexpr const char *kModule = "Vesk.Utils.common";

// Builds the repr from the live attributes, in the order of `names`: an OP with op "GET" and d 5
// gives "OP(op='GET', d=5)". An attribute that cannot be read shows as None, so an object whose
// `__init__` has not run can still be printed.
py::object fields_repr(py::object self, const char *cls, std::initializer_list<const char *> names) {
    std::string out = std::string(cls) + "(";
    bool first = true;
    for (const char *n : names) {
        if (!first) out += ", ";
        first = false;
        out += n;
        out += "=";
        out += to_repr(py::getattr(self, n, py::none()));
    }
    return py::str(out + ")");
}
}  // namespace

void register_protocol(py::module_ &m) {
    py::object op = make_class("OP", kModule);
    // Plain texts on the class, so `op` compares equal to an ordinary "GET" or "SET"; `__init__`
    // accepts other values unchecked.
    op.attr("GET") = "GET";
    op.attr("SET") = "SET";
    // every request makes one: the attribute names are interned once
    def_method(op, "__init__", [op_name = interned("op"), d_name = interned("d")](py::object self, py::object op_,
                                                                                   py::object d) {
        set_attr(self, op_name, op_);
        set_attr(self, d_name, d);
    }, py::arg("op"), py::arg("d"));
    def_method(op, "__repr__", [](py::object self) { return fields_repr(self, "OP", {"op", "d"}); });
    m.add_object("OP", op);

    // The tag goes in the class namespace because `isit` reads it from the type, not the instance:
    // isit(reply, "ERROR") is then True.
    py::dict error_ns;
    error_ns["__maj_type__"] = "ERROR";
    py::object error = make_class("ERROR", py::tuple(), error_ns, kModule);
    def_method(error, "__init__", [](py::object self, py::object e) { self.attr("e") = e; },
               py::arg("e") = "");
    def_method(error, "__repr__", [](py::object self) { return fields_repr(self, "ERROR", {"e"}); });
    m.add_object("ERROR", error);

    py::object mset = make_class("MSET", kModule);
    // Keeps a reference to `v`, not a copy, so later changes to a dict passed in show through the
    // object.
    def_method(mset, "__init__", [](py::object self, py::object v) { self.attr("v") = v; },
               py::arg("v"));
    def_method(mset, "__repr__", [](py::object self) { return fields_repr(self, "MSET", {"v"}); });
    m.add_object("MSET", mset);

    py::object sel = make_class("SEL_ACT", kModule);
    // Only stores the pair; `flag` is not tested here, so `v` is kept even when the flag is False.
    def_method(sel, "__init__", [](py::object self, py::object flag, py::object v) {
        self.attr("flag") = flag;
        self.attr("v") = v;
    }, py::arg("flag"), py::arg("v"));
    def_method(sel, "__repr__", [](py::object self) { return fields_repr(self, "SEL_ACT", {"flag", "v"}); });
    m.add_object("SEL_ACT", sel);
}

}  // namespace vesk::common
