// Driver base classes: the key tables of INSTR and the two instrument links.
#pragma once
#include "vesk/core.h"

namespace vesk::instrument {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Instruments.Instrument";

// `trgt_.format(*args)` for an exact list or tuple, else `trgt_.format(args)`.
py::object fill_template(py::handle trgt, py::handle args);

// The mark of a link to renew before the driver's next exchange (see
// link_state.cpp): null when the link is sound, else what the link needs.
py::object renew_mark(py::handle self);
void set_renew_mark(py::handle self, py::handle how);
void clear_renew_mark(py::handle self);

// What an instrument sent that no question asked for (an answer repeated, a
// stray status line, the rest of a late answer): bytes waiting on a socket,
// by its descriptor, read off and dropped without waiting. Only what was
// waiting when it began is read, so an instrument that keeps sending cannot
// hold it. How many bytes were dropped.
size_t drop_waiting_bytes(int fd);

// Says once per driver, as a RuntimeWarning, that `count` bytes nobody asked
// for were dropped from the link of the driver named `name`.
void say_dropped(py::handle self, const std::string &name, size_t count);

// The default bound of an answer's size, in bytes: far above any ordinary
// answer (a text line, a long waveform), far below what would strain the
// server when an instrument streams without end.
constexpr Py_ssize_t kDefaultMaxAnswer = Py_ssize_t(64) << 20;

// The driver's MAX_ANSWER: a whole number of bytes of 1 or more, else -1.
Py_ssize_t max_answer_value(py::handle self);

// The driver's MAX_ANSWER, or ValueError naming the driver (`name()`).
template <typename Name>
Py_ssize_t max_answer(py::handle self, Name &&name) {
    Py_ssize_t limit = max_answer_value(self);
    if (limit < 1)
        raise(PyExc_ValueError, name() + ": MAX_ANSWER " + to_repr(self.attr("MAX_ANSWER")) +
                                    " is not a whole number of bytes of 1 or more");
    return limit;
}

// The text of an answer that passed the driver's bound.
std::string too_long_text(Py_ssize_t limit);

// Raises the failure `err` of an exchange again with `text` as its whole text:
// the same error object when its text is its one argument, else the same
// kind made from the text, else a plain Exception; chained to `err`.
[[noreturn]] void raise_link_error(py::error_already_set &err, const std::string &text);

void register_repargs(py::module_ &m);
void register_instr(py::module_ &m);       // needs nothing
void register_visa_link(py::module_ &m);   // needs INSTR
void register_socket_link(py::module_ &m); // needs INSTR
void register_docs(py::module_ &m);        // last: documentation for help()
}  // namespace vesk::instrument
