// Phony: stands in for a driver that is not connected; reads give None and
// writes are ignored.
#include "servers.h"

namespace vesk::servers {

void register_phony(py::module_ &m) {
    py::dict ns;
    ns["__maj_type__"] = "Phony";
    py::object cls = make_class("Phony", py::tuple(), ns, kModule);
    def_method(cls, "__init__", [](py::object) {});
    def_method(cls, "__getitem__", [](py::object, py::object) { return py::none(); }, py::arg("k"));
    def_method(cls, "__setitem__", [](py::object, py::object, py::object) {}, py::arg("k"),
               py::arg("v"));
    m.add_object("Phony", cls);
}

}  // namespace vesk::servers
