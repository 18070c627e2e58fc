// Rows and cells of a table file, split as the csv module's reader splits the
// lines of a text file with its default dialect. The lines reach it with "\n"
// as their only line end, so a line end inside double quotes belongs to the
// cell and every other one ends the row.
#include "csvtable.h"

#include <cstring>

namespace vesk::csvtable {

void CsvSplitter::too_long() const {
    py::object error = py::module_::import("_csv").attr("Error");
    raise(error, "field larger than field limit (" + std::to_string(limit_) + ")");
}

void CsvSplitter::add(const char *p, std::size_t n) {
    field_.append(p, n);
    if (field_.size() > static_cast<std::size_t>(limit_)) {
        // the limit counts characters, not bytes
        std::size_t chars = 0;
        for (unsigned char c : field_) chars += (c & 0xC0) != 0x80;
        if (chars > static_cast<std::size_t>(limit_)) too_long();
    }
}

void CsvSplitter::save() {
    sink_.cell(field_.data(), field_.size());
    field_.clear();
}

void CsvSplitter::feed(const char *p, const char *end) {
    while (p < end) {
        switch (state_) {
        case START_RECORD:
            if (*p == '\n') {
                ++p;
                sink_.row_end();  // an empty line: a row without cells
                break;
            }
            state_ = START_FIELD;
            [[fallthrough]];
        case START_FIELD:
            if (*p == '\n') {
                ++p;
                save();
                sink_.row_end();
                state_ = START_RECORD;
            } else if (*p == '"') {
                ++p;
                state_ = IN_QUOTED;
            } else if (*p == ',') {
                ++p;
                save();
            } else {
                state_ = IN_FIELD;
            }
            break;
        case IN_FIELD: {
            // the run of the cell up to a comma or a line end
            const char *q = p;
            while (q < end) {
                const char c = *q;
                if (c == ',' || c == '\n') break;
                ++q;
            }
            if (q != p) add(p, q - p);
            p = q;
            if (p == end) break;
            save();
            if (*p++ == '\n') {
                sink_.row_end();
                state_ = START_RECORD;
            } else {
                state_ = START_FIELD;
            }
            break;
        }
        case IN_QUOTED: {
            const char *q = static_cast<const char *>(std::memchr(p, '"', end - p));
            if (!q) q = end;
            if (q != p) add(p, q - p);
            p = q;
            if (p == end) break;
            ++p;
            state_ = QUOTE_IN_QUOTED;
            break;
        }
        case QUOTE_IN_QUOTED:
            if (*p == '"') {
                add(p++, 1);  // a doubled quote stands for one
                state_ = IN_QUOTED;
            } else if (*p == ',') {
                ++p;
                save();
                state_ = START_FIELD;
            } else if (*p == '\n') {
                ++p;
                save();
                sink_.row_end();
                state_ = START_RECORD;
            } else {
                // text after the closing quote joins the cell
                state_ = IN_FIELD;
            }
            break;
        }
    }
}

void CsvSplitter::finish() {
    if (state_ == START_RECORD) return;
    // a last line without line end, or a quoted cell left open
    save();
    sink_.row_end();
    state_ = START_RECORD;
}

}  // namespace vesk::csvtable
