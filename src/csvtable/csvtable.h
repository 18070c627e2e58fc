// Shared declarations of the csvtable module's files: the direct reading of
// a UTF-8 table file (blocks, newlines, cells) and the tables built from it.
#pragma once

#include "vesk/core.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vesk::csvtable {
namespace py = pybind11;

inline constexpr const char *kModuleName = "Vesk.Utils.csvtable";

// The module as sys.modules holds it now.
py::module_ csvtable_module();

// True when `f` is the module's own `digest`, as the module made it.
bool is_own_digest(py::handle f);

// float(text) for one cell given as valid UTF-8 bytes: true with `out` set
// when the interpreter's float conversion accepts the text, false when it
// refuses it by its text (ValueError). Texts that are not plain ASCII, and
// numbers beyond the range of a double, are handed to the interpreter.
bool cell_number(const char *p, std::size_t n, double &out, std::string &scratch);

// Receives the cells of a file as the csv reader splits them, row by row.
class CellSink {
public:
    virtual ~CellSink() = default;
    // One cell: its text as UTF-8 bytes (valid only during the call).
    virtual void cell(const char *p, std::size_t n) = 0;
    // The end of a row (an empty line is a row without cells).
    virtual void row_end() = 0;
};

// Splits text (UTF-8, every line end already "\n") into rows and cells as
// the csv module's reader does with its default dialect: commas between
// cells, double quotes around a cell, a doubled quote inside them for one,
// nothing trimmed. A cell longer than `limit` characters raises csv.Error.
class CsvSplitter {
public:
    CsvSplitter(CellSink &sink, long limit) : sink_(sink), limit_(limit) {}
    void feed(const char *p, const char *end);
    // The end of the text: a row still open is handed on.
    void finish();

private:
    enum State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED };
    void add(const char *p, std::size_t n);
    void save();
    void too_long() const;

    CellSink &sink_;
    long limit_;
    State state_ = START_RECORD;
    std::string field_;
};

// Reads the whole binary stream `raw` (the buffer under a text file opened
// for reading with UTF-8, strict errors and universal newlines) in blocks and
// hands its text to `splitter`, as the text file would give it: decoded (a
// byte sequence that is not UTF-8 raises the decoder's UnicodeDecodeError),
// CR LF and CR read as LF, a leading byte-order mark dropped.
void split_stream(py::handle raw, CsvSplitter &splitter);

// The tables of a file read through split_stream: name rows start tables
// (tested with the module's default pattern in C++, or by calling `match`
// with `names` and the cell's text when either was replaced), data rows are
// converted as `digest` converts them, straight into growing arrays. `build`
// returns the result dictionary as load_mtx_csv gives it.
class TableSink : public CellSink {
public:
    // `match` and `names` None: the module's own test of a name.
    TableSink(py::object match, py::object names, py::object np_array);
    ~TableSink() override;
    void cell(const char *p, std::size_t n) override;
    void row_end() override;
    py::dict build();

private:
    struct Table;
    bool names_table(const char *p, std::size_t n);
    void grow(Table &t);

    py::object match_, names_, np_array_;
    std::vector<std::unique_ptr<Table>> tables_;
    Table *current_ = nullptr;
    std::size_t cell_index_ = 0;
    std::size_t row_numbers_ = 0;
    bool name_row_ = false;
    std::string scratch_;
};

}  // namespace vesk::csvtable
