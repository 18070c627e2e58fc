// `from module import *` for extension modules.
#include "vesk/core.h"

namespace vesk {

void import_all(py::module_ &into, const char *module) {
    py::module_ from = py::module_::import(module);
    py::dict names = from.attr("__dict__");
    py::object all = py::getattr(from, "__all__", py::none());
    if (!all.is_none()) {
        // A listed name is copied even with a leading underscore, and one the module lacks raises;
        // true lets it replace a name already in `into`.
        for (py::handle name : all) into.add_object(py::str(name).cast<std::string>().c_str(), from.attr(name), true);
        return;
    }
    for (auto kv : names) {
        std::string name = py::str(kv.first);
        // Without `__all__`, `_x` and `__name__` stay behind, so `into` keeps its own `__name__`
        // and `__doc__`.
        if (!name.empty() && name[0] != '_') into.add_object(name.c_str(), kv.second, true);
    }
}

}  // namespace vesk
