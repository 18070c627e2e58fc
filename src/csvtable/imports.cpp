// The module's imports and its one compiled pattern, the test for a first
// cell that names a table.
#include "vesk/core.h"

namespace py = pybind11;

namespace vesk::csvtable {

void register_imports(py::module_ &m) {
    import_common(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("csv") = py::module_::import("csv");
    m.attr("regex") = py::module_::import("regex");
    m.attr("names") = m.attr("regex").attr("compile")("[_a-zA-Z][_a-zA-Z0-9]");
}

}  // namespace vesk::csvtable
