// Vesk.Utils.csvtable: CSV files holding several named numeric tables, read
// into a dictionary of numbers and numeric arrays.
#include "vesk/core.h"

namespace py = pybind11;

namespace vesk::csvtable {
void register_imports(py::module_ &m);
void register_loader(py::module_ &m);
void register_digest(py::module_ &m);
}  // namespace vesk::csvtable

VESK_MODULE(csvtable, m) {
    using namespace vesk::csvtable;
    register_imports(m);  // cm (reloaded), np, csv, regex, names
    register_loader(m);   // load_mtx_csv
    register_digest(m);   // digest
}
