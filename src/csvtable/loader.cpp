// load_mtx_csv: the rows of a whole file, split into blocks at the rows whose
// first cell names a table, each block turned into a value by `digest`.
#include "csvtable.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vesk::csvtable {

py::module_ csvtable_module() { return py::reinterpret_borrow<py::module_>(loaded_module(kModuleName)); }

namespace {

const char *const LOAD_DOC =
    "  \n"
    "    This will regard the file as a depth = 1 dictionary\n"
    "    and value of each key is a scalar ,1d or 2d thing \n"
    "    depend on their size\n"
    "  ";

constexpr const char *kNamePattern = "[_a-zA-Z][_a-zA-Z0-9]";

// True when the module's csv reader is the interpreter's own, which splits
// with its default dialect unless given another (the registry is not read).
bool default_csv_reader(py::module_ &self) {
    return self.attr("csv").attr("reader").is(py::module_::import("_csv").attr("reader"));
}

// True when `names` and `regex.match` are the module's own: the test of a
// name can be made on the cell's bytes.
bool default_name_test(py::module_ &self, py::object names) {
    py::module_ regex = py::module_::import("regex");
    if (!self.attr("regex").attr("match").is(py::module_::import("regex.regex").attr("match"))) return false;
    py::object own = regex.attr("compile")(kNamePattern);
    return py::type::of(names).is(py::type::of(own)) && names.attr("pattern").equal(own.attr("pattern")) &&
           names.attr("flags").equal(own.attr("flags"));
}

// The text file as opened by `open(fn, "r")` can be read straight from its
// binary stream: UTF-8 with strict errors, nothing read from it yet.
bool plain_utf8_file(py::object f) {
    if (!py::type::of(f).is(py::module_::import("io").attr("TextIOWrapper"))) return false;
    py::object name = py::module_::import("codecs").attr("lookup")(f.attr("encoding")).attr("name");
    return name.equal(py::str("utf-8")) && py::object(f.attr("errors")).equal(py::str("strict"));
}

// A table builder for the file: the module's name test made in C++ unless
// `names` or `regex.match` were replaced.
std::unique_ptr<TableSink> table_sink(py::module_ &self) {
    py::object names = self.attr("names");
    const bool own_names = default_name_test(self, names);
    py::object match = self.attr("regex").attr("match");
    if (own_names) match = names = py::none();
    return std::make_unique<TableSink>(match, names, self.attr("np").attr("array"));
}

// Every row of the file, read with the module's csv reader. A byte-order mark
// that spreadsheet programs put before the first line is not part of the
// first cell.
py::list read_rows(py::module_ &self, py::object f) {
    py::list rows;
    py::object first = f.attr("readline")();
    py::str bom(u8"\ufeff");
    if (py::len(first) > 0 && py::object(first[py::int_(0)]).equal(bom)) {
        first = first[py::slice(1, py::len(first), 1)];
    }
    py::object lines = py::module_::import("itertools").attr("chain")(py::make_tuple(first), f);
    py::object reader = self.attr("csv").attr("reader")(lines);
    for (py::handle row : reader) rows.append(row);
    return rows;
}

// The tables of the rows through the module's names pattern and digest:
// blocks first, then one digest per block.
py::dict digest_blocks(py::module_ &self, py::list lines) {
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
}

}  // namespace

void register_loader(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    def_function(m, "load_mtx_csv", [](py::object fn) {
        py::module_ self = csvtable_module();
        py::object f = py::module_::import("builtins").attr("open")(fn, "r");
        std::unique_ptr<TableSink> tables;
        py::list rows;
        closing(f, [&] {
            // the common case, read in C++; anything else through the module's own names
            if (plain_utf8_file(f) && default_csv_reader(self) && is_own_digest(self.attr("digest")) &&
                self.attr("np").attr("array").is(py::module_::import("numpy").attr("array"))) {
                tables = table_sink(self);
                CsvSplitter splitter(*tables, py::module_::import("_csv").attr("field_size_limit")().cast<long>());
                split_stream(f.attr("buffer"), splitter);
            } else {
                rows = read_rows(self, f);
            }
        });
        // the file is closed before any table is built
        return tables ? tables->build() : digest_blocks(self, rows);
    }, py::arg("fn"), py::doc(LOAD_DOC));
}

}  // namespace vesk::csvtable
