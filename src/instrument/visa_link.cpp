// TCPINSTR: a driver whose instrument is a VISA resource (PyVISA).
#include "instrument.h"

namespace vesk::instrument {

void register_visa_link(py::module_ &m) {
    py::dict ns;
    ns["Q"] = py::dict();
    py::object cls = make_class("TCPINSTR", py::make_tuple(m.attr("INSTR")), ns, kModule);

    def_method(cls, "__init__", [](py::object) {});

    def_method(cls, "setd", [](py::object self, py::object addr_) {
        // A manager of its own for every resource; the resource keeps it alive.
        py::object rm = py::module_::import("pyvisa").attr("ResourceManager")();
        self.attr("d") = rm.attr("open_resource")(addr_);
        vassert(!self.attr("d").is_none());
    }, py::arg("addr_"));

    def_method(cls, "w", [](py::object self, py::object w) {
        self.attr("d").attr("write")(w);
    }, py::arg("w"));
    def_method(cls, "q", [](py::object self, py::object w) {
        return self.attr("d").attr("query")(w);
    }, py::arg("w"));
    def_method(cls, "qb", [](py::object self, py::object w) {
        return self.attr("d").attr("query_binary_values")(w);
    }, py::arg("w"));
    def_method(cls, "qp", [](py::object self, py::object w) {
        vprint(self.attr("q")(w));
    }, py::arg("w"));

    def_method(cls, "__del__", [](py::object self) {
        if (py::hasattr(self, "d")) self.attr("d").attr("close")();
    });

    // the class's own function, not bound to a driver: a subclass that
    // overrides setd keeps this entry unless it defines its own W
    py::dict w;
    w["set_instrument"] = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))["setd"];
    cls.attr("W") = w;

    m.add_object("TCPINSTR", cls);
}

}  // namespace vesk::instrument
