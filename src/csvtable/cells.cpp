// The number in one cell, as the interpreter's float() reads a text:
// underscores only between digits, blanks (space, tab, line breaks, vertical
// tab, form feed) around the number, an optional sign, a decimal number with
// optional fraction and exponent, or inf, infinity, nan in any letter case.
#include "csvtable.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <strings.h>

namespace vesk::csvtable {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The interpreter's float() of the text: true and `out` set when it converts,
// false on ValueError; other errors propagate.
bool interpreter_number(const char *p, std::size_t n, double &out) {
    PyObject *text = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    if (!text) throw py::error_already_set();
    PyObject *value = PyFloat_FromString(text);
    Py_DECREF(text);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(value);
    Py_DECREF(value);
    return true;
}

bool word_is(const char *p, std::size_t n, const char *word) {
    return n == std::strlen(word) && strncasecmp(p, word, n) == 0;
}

}  // namespace

bool cell_number(const char *p, std::size_t n, double &out, std::string &scratch) {
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(p[i]) >= 0x80) return interpreter_number(p, n, out);
    }
    const char *end = p + n;
    if (std::memchr(p, '_', n)) {
        // an underscore needs a digit on either side; the number is read without them
        scratch.clear();
        char prev = '\0';
        for (const char *q = p; q < end; ++q) {
            if (*q == '_') {
                if (!is_digit(prev)) return false;
            } else {
                if (prev == '_' && !is_digit(*q)) return false;
                scratch.push_back(*q);
            }
            prev = *q;
        }
        if (prev == '_') return false;
        p = scratch.data();
        end = p + scratch.size();
    }
    while (p < end && is_blank(*p)) ++p;
    while (end > p && is_blank(end[-1])) --end;
    if (p == end) return false;
    bool negative = false;
    const char *s = p;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (s < end && (is_digit(*s) || *s == '.')) {
        double value;
        auto r = std::from_chars(s, end, value, std::chars_format::general);
        if (r.ptr != end) return false;
        // beyond a double's range: the interpreter's infinity or (signed) zero
        if (r.ec == std::errc::result_out_of_range) return interpreter_number(p, end - p, out);
        if (r.ec != std::errc()) return false;
        out = negative ? -value : value;
        return true;
    }
    const std::size_t rest = static_cast<std::size_t>(end - s);
    const double sign = negative ? -1.0 : 1.0;
    if (word_is(s, rest, "inf") || word_is(s, rest, "infinity")) {
        out = sign * std::numeric_limits<double>::infinity();
        return true;
    }
    if (word_is(s, rest, "nan")) {
        out = std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
        return true;
    }
    return false;
}

}  // namespace vesk::csvtable
