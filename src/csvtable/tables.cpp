// The named tables of a file, built while its cells arrive: a row whose
// first cell names a table starts one, the numbers of the rows after it go
// straight into one growing float64 array per table. At the end each table
// becomes the value `digest` gives for its rows: a float, a 1-D or a 2-D
// array (rows of different lengths go to numpy as lists, as digest hands
// them, so numpy decides).
#include "csvtable.h"

#include <pybind11/numpy.h>

#include <vector>

namespace vesk::csvtable {

struct TableSink::Table {
    py::object name;
    py::array_t<double> values;  // capacity `capacity`, the first `used` filled
    double *data = nullptr;
    std::size_t used = 0, capacity = 0;
    std::size_t rows = 0, columns = 0;  // rows holding numbers; numbers in the first
    bool ragged = false;
    std::vector<std::size_t> lengths;  // numbers per row, kept once rows differ

    void end_row(std::size_t count) {
        if (rows == 0) {
            columns = count;
        } else if (!ragged && count != columns) {
            ragged = true;
            lengths.assign(rows, columns);
        }
        if (ragged) lengths.push_back(count);
        ++rows;
    }
};

TableSink::TableSink(py::object match, py::object names, py::object np_array)
    : match_(std::move(match)), names_(std::move(names)), np_array_(std::move(np_array)) {}

TableSink::~TableSink() = default;

bool TableSink::names_table(const char *p, std::size_t n) {
    if (match_.is_none()) {
        // "[_a-zA-Z][_a-zA-Z0-9]" at the start of the cell
        auto letter = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        return n >= 2 && letter(p[0]) && (letter(p[1]) || (p[1] >= '0' && p[1] <= '9'));
    }
    py::object text = steal(PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr));
    return !match_(names_, text).is_none();
}

void TableSink::grow(Table &t) {
    // numpy grows the array in place (realloc), without a second copy
    const std::size_t capacity = t.capacity ? t.capacity + t.capacity / 2 : 1024;
    if (t.capacity == 0) {
        t.values = py::array_t<double>(static_cast<py::ssize_t>(capacity));
    } else {
        t.values.resize({static_cast<py::ssize_t>(capacity)}, false);
    }
    t.capacity = capacity;
    t.data = t.values.mutable_data();
}

void TableSink::cell(const char *p, std::size_t n) {
    if (cell_index_++ == 0) {
        name_row_ = names_table(p, n);
        if (name_row_) {
            tables_.push_back(std::make_unique<Table>());
            current_ = tables_.back().get();
            current_->name = steal(PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr));
            return;
        }
    }
    if (name_row_ || !current_) return;
    double value;
    if (!cell_number(p, n, value, scratch_)) return;
    Table &t = *current_;
    if (t.used == t.capacity) grow(t);
    t.data[t.used++] = value;
    ++row_numbers_;
}

void TableSink::row_end() {
    if (current_ && !name_row_ && row_numbers_) current_->end_row(row_numbers_);
    cell_index_ = 0;
    row_numbers_ = 0;
    name_row_ = false;
}

py::dict TableSink::build() {
    py::dict res;
    for (auto &t : tables_) {
        py::object value;
        if (t->rows == 0) {
            value = py::array_t<double>(0);
        } else if (t->rows == 1 && t->used == 1) {
            value = py::float_(t->data[0]);
        } else if (t->ragged) {
            py::list lines;
            std::size_t at = 0;
            for (std::size_t len : t->lengths) {
                py::list line(len);
                for (std::size_t k = 0; k < len; ++k) line[k] = py::float_(t->data[at + k]);
                at += len;
                lines.append(line);
            }
            value = np_array_(lines);
        } else {
            if (t->rows == 1)
                t->values.resize({static_cast<py::ssize_t>(t->used)}, false);
            else
                t->values.resize({static_cast<py::ssize_t>(t->rows), static_cast<py::ssize_t>(t->columns)}, false);
            value = t->values;
        }
        // the table's own array is handed out; nothing here refers to it any more
        t->values = py::array_t<double>();
        t->data = nullptr;
        res[t->name] = value;
    }
    return res;
}

}  // namespace vesk::csvtable
