// Module import and reload, and class lookup by module and class name.
#include "common.h"

namespace vesk::common {

void register_loading(py::module_ &m) {
    m.add_object("ipl", py::module_::import("importlib"));

    def_function(m, "rl", [](py::object module) {
        return py::module_::import("importlib").attr("reload")(module);
    }, py::arg("module"));

    def_function(m, "get_class", [](py::object module, py::object name) {
        return py::getattr(py::module_::import("importlib").attr("import_module")(module), name);
    }, py::arg("module"), py::arg("name"));
}

}  // namespace vesk::common
