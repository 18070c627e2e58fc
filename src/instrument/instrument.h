// Driver base classes: the key tables of INSTR and the two instrument links.
#pragma once
#include "vesk/core.h"

namespace vesk::instrument {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Instruments.Instrument";

// `trgt_.format(*args)` for an exact list or tuple, else `trgt_.format(args)`.
py::object fill_template(py::handle trgt, py::handle args);

// The mark a driver carries between exchanges (see link_state.cpp): null
// when the link is sound; a float, the moment (steady clock, seconds) a
// connection was opened whose first exchange first takes what the instrument
// sends on connecting; else what the link needs to be renewed.
py::object renew_mark(py::handle self);
void set_renew_mark(py::handle self, py::handle how);
void clear_renew_mark(py::handle self);
// The opened mark of a connection just opened; none where the driver's
// instrument sent nothing on its first connection (see note_greeting).
void set_opened_mark(py::handle self);
// Notes what the first exchange on a new connection took: an instrument that
// sent nothing on its first connection is taken to send nothing on later
// ones, so that renewing its link costs no wait; one that sent something
// once is always waited for.
void note_greeting(py::handle self, bool greeted);
inline bool is_opened_mark(py::handle mark) { return PyFloat_CheckExact(mark.ptr()); }

// What a look at a socket found: the bytes read off and dropped, and whether
// the instrument has closed the connection (its end of the stream reached).
struct Drained {
    size_t dropped = 0;
    bool closed = false;
};

// What an instrument sent that no question asked for (an answer repeated, a
// stray status line, the rest of a late answer): bytes waiting on a socket,
// by its descriptor, read off and dropped without waiting. Where nothing
// waits this is one non-blocking receive; else only what was waiting then is
// read, so an instrument that keeps sending cannot hold it.
Drained drop_waiting_bytes(int fd);

// What an instrument sends on a connection just opened (a greeting, a
// prompt) arrives a moment after the connection opens, too late for the
// drop before the first question. So before the first question on a new
// connection the line must have been quiet for kGreetingQuietMs (counted from
// `since`, the opening, or from the last byte that came), at most
// kGreetingBoundMs from the start of the wait, and what came is dropped.
constexpr int kGreetingQuietMs = 100;
constexpr int kGreetingBoundMs = 1000;
Drained take_greeting(int fd, double since);

// The steady clock in seconds (the clock of the marks and of the deadlines).
double steady_seconds();

// Waits until `fd` has bytes to read (or its end), until the steady-clock
// moment `deadline` (seconds; infinity: no limit), with the GIL released and
// a Ctrl-C of the main thread ending it; false when the deadline came first.
bool wait_readable(int fd, double deadline);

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
