// load_mtx_csv: the rows of a whole file, split into blocks at the rows whose
// first cell names a table, each block turned into a value by `digest`.
#include "vesk/core.h"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vesk::csvtable {

namespace {

const char *const LOAD_DOC =
    "  \n"
    "    This will regard the file as a depth = 1 dictionary\n"
    "    and value of each key is a scalar ,1d or 2d thing \n"
    "    depend on their size\n"
    "  ";

// Every row of the file, read with the module's csv reader. A byte-order mark
// that spreadsheet programs put before the first line is not part of the
// first cell. The file is closed on every path.
py::list read_rows(py::module_ &self, py::object fn) {
    py::object f = py::module_::import("builtins").attr("open")(fn, "r");
    py::list rows;
    try {
        py::object first = f.attr("readline")();
        py::str bom(u8"\ufeff");
        if (py::len(first) > 0 && py::object(first[py::int_(0)]).equal(bom)) {
            first = first[py::slice(1, py::len(first), 1)];
        }
        py::object lines = py::module_::import("itertools").attr("chain")(py::make_tuple(first), f);
        py::object reader = self.attr("csv").attr("reader")(lines);
        for (py::handle row : reader) rows.append(row);
    } catch (...) {
        // close without losing the error being raised
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            f.attr("close")();
        } catch (py::error_already_set &) {
        }
        PyErr_Restore(t, v, tb);
        throw;
    }
    f.attr("close")();
    return rows;
}

}  // namespace

void register_loader(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    def_function(m, "load_mtx_csv", [](py::object fn) {
        py::module_ self = py::reinterpret_borrow<py::module_>(loaded_module("Vesk.Utils.csvtable"));
        py::list lines = read_rows(self, fn);
        py::object names = self.attr("names");
        py::object match = self.attr("regex").attr("match");
        std::vector<std::pair<py::ssize_t, py::object>> kwds;
        const py::ssize_t n = static_cast<py::ssize_t>(py::len(lines));
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object row = lines[py::int_(i)];
            if (py::len(row) == 0) continue;
            py::object first = row[py::int_(0)];
            if (!match(names, first).is_none()) kwds.emplace_back(i, first);
        }
        py::dict res;
        py::object digest = self.attr("digest");
        for (size_t k = 0; k < kwds.size(); ++k) {
            py::ssize_t end = k + 1 < kwds.size() ? kwds[k + 1].first : n;
            py::object block = lines[py::slice(kwds[k].first + 1, end, 1)];
            res[kwds[k].second] = digest(block);
        }
        return res;
    }, py::arg("fn"), py::doc(LOAD_DOC));
}

}  // namespace vesk::csvtable
