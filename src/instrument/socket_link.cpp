// SOCKINSTR: a driver whose instrument is reached over a raw TCP connection
// carrying ASCII commands; every command is answered by one receive, or, for a
// driver that names the TERMINATOR of its answers, by the bytes up to it. An
// answer is what came after its command: what the instrument sends on
// connecting and bytes already waiting when a command is sent are dropped, an
// exchange ends by its one deadline, and an answer longer than MAX_ANSWER fails.
#include "instrument.h"

#include <cmath>

namespace vesk::instrument {

namespace {
constexpr int kReceiveSize = 16384;

// How long an exchange waits for the instrument, in milliseconds: the VISA
// link's default time-out (PyVISA's 2000 ms). A driver class or a driver sets
// its own TIMEOUT (None: wait as long as it takes).
constexpr int kDefaultTimeoutMs = 2000;

// What a failed exchange does to the link, said in its error.
constexpr const char *kDropped = "; the connection was closed, and the next exchange opens a new one";


std::string link_name(py::handle self) {
    return to_str(py::type::handle_of(self).attr("__qualname__")) + " driver at " +
           to_str(py::getattr(self, "host", py::none())) + ":" + to_str(py::getattr(self, "port", py::none()));
}

// The driver's TIMEOUT as the socket's time-out in seconds (None: none).
py::object socket_timeout(py::handle self, py::object timeout) {
    if (timeout.is_none()) return timeout;
    PyObject *t = timeout.ptr();
    double ms = PyBool_Check(t) ? -1.0 : PyFloat_AsDouble(t);  // any real number
    if (ms == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    if (!(ms > 0.0) || ms == HUGE_VAL)
        raise(PyExc_ValueError, link_name(self) + ": TIMEOUT " + to_repr(timeout) +
                                    " is not a number of milliseconds above 0 (or None)");
    return py::float_(ms / 1000.0);
}

// The driver's TERMINATOR as bytes; empty for None (one receive per answer).
std::string answer_terminator(py::handle self) {
    py::object term = self.attr("TERMINATOR");
    if (term.is_none()) return std::string();
    PyObject *t = term.ptr();
    std::string bytes;
    if (PyUnicode_Check(t)) {
        PyObject *ascii = PyUnicode_AsASCIIString(t);
        if (ascii) {
            bytes.assign(PyBytes_AS_STRING(ascii), static_cast<size_t>(PyBytes_GET_SIZE(ascii)));
            Py_DECREF(ascii);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            bytes.clear();
        }
    } else if (PyBytes_Check(t)) {
        bytes.assign(PyBytes_AS_STRING(t), static_cast<size_t>(PyBytes_GET_SIZE(t)));
    }
    if (bytes.empty())
        raise(PyExc_ValueError, link_name(self) + ": TERMINATOR " + to_repr(term) +
                                    " is not an ASCII text or bytes of one byte or more (or None)");
    return bytes;
}

py::object new_socket_like(py::handle old) {
    return py::module_::import("socket").attr("socket")(old.attr("family"), old.attr("type"), old.attr("proto"));
}

void close_socket_quietly(py::handle sock) {
    try {
        sock.attr("close")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// After a failed exchange (or bytes beyond an answer) the connection may
// still bring answers to earlier questions: it is closed, and the next
// exchange opens a new one.
void drop_link(py::handle self) {
    py::object d = py::getattr(self, "d", py::none());
    if (!d.is_none()) close_socket_quietly(d);
    set_renew_mark(self, py::bool_(true));
}

// A new connection in place of the dropped one, made through the driver's
// own connect and bounded by its TIMEOUT; what the instrument sends on
// connecting is taken before the exchange's question (the opened mark).
void renew_link(py::handle self, py::handle seconds) {
    py::object fresh = new_socket_like(self.attr("d"));
    fresh.attr("settimeout")(seconds);
    py::setattr(self, "d", fresh);
    try {
        self.attr("connect")();
    } catch (py::error_already_set &e) {
        close_socket_quietly(fresh);
        if (!e.matches(PyExc_Exception)) throw;
        raise_link_error(e, link_name(self) + ": the connection could not be opened anew: " + to_str(e.value()) +
                                "; the next exchange tries again");
    }
    set_opened_mark(self);  // whatever the driver's own connect did
}

[[noreturn]] void raise_timed_out(const std::string &what) { raise(PyExc_TimeoutError, what); }

// The socket's time-out set to what is left until `deadline`: the exchange
// has one deadline, however its bytes trickle in.
void set_time_left(py::handle d, double deadline) {
    double left = deadline - steady_seconds();
    if (left <= 0.0) raise_timed_out("timed out");
    d.attr("settimeout")(left);
}

// Receives until `term` has arrived, by the steady-clock moment `deadline`
// (infinity: no limit), and within `limit` bytes: the answer's bytes are held
// only until then. Bytes after the terminator answer nothing that was asked:
// the link is dropped, so they never reach a later exchange.
py::object receive_until(py::handle self, py::handle d, double deadline, const std::string &term,
                         Py_ssize_t limit, std::string &stage) {
    bool limited = std::isfinite(deadline);
    std::string got;
    size_t from = 0;
    for (;;) {
        if (limited) set_time_left(d, deadline);
        py::object chunk = d.attr("recv")(kReceiveSize);
        if (!PyBytes_Check(chunk.ptr()))
            raise(PyExc_TypeError, "the link's receive gave " + type_name(chunk) + ", not bytes");
        char *bytes = PyBytes_AS_STRING(chunk.ptr());
        Py_ssize_t size = PyBytes_GET_SIZE(chunk.ptr());
        if (size == 0)
            raise(PyExc_ConnectionError, got.empty() ? std::string("the instrument has closed the connection")
                                                     : "the instrument has closed the connection after " +
                                                           std::to_string(got.size()) +
                                                           " bytes of an answer, before its terminator");
        got.append(bytes, static_cast<size_t>(size));
        chunk = py::object();
        size_t at = got.find(term, from);
        size_t end = at == std::string::npos ? got.size() + 1 : at + term.size();
        if (end > static_cast<size_t>(limit))  // with no terminator yet, the answer is longer than what came
            raise(PyExc_ValueError, too_long_text(limit));
        if (at != std::string::npos) {
            if (end < got.size()) {
                drop_link(self);
                say_dropped(self, link_name(self), got.size() - end);
            }
            return py::bytes(got.data(), end);
        }
        from = got.size() >= term.size() ? got.size() - term.size() + 1 : 0;
        stage = "sent " + std::to_string(got.size()) + " bytes but not the terminator " +
                to_repr(py::bytes(term)) + " of its answer";
    }
}

// Bytes on the connection before a command is sent came after an earlier
// answer was complete (the answer sent twice, a stray status line) or were
// never asked for: they are read off without waiting and dropped, so that
// the answer read next is what came after this command. On a connection just
// opened (`opened`, the opened mark) what the instrument sends on connecting
// is taken first. A connection the instrument has closed fails the exchange
// before anything is sent.
void drop_waiting(py::handle self, py::handle d, py::handle opened) {
    int fd = d.attr("fileno")().cast<int>();
    Drained found = opened ? take_greeting(fd, opened.cast<double>()) : drop_waiting_bytes(fd);
    if (opened) {
        clear_renew_mark(self);
        note_greeting(self, found.dropped > 0);
    }
    if (found.dropped) say_dropped(self, link_name(self), found.dropped);
    if (found.closed) raise(PyExc_ConnectionError, "the instrument has closed the connection");
}

// One exchange: the command out and the answer in, within the driver's
// TIMEOUT in all. Whatever fails on the way (no answer in time, a closed or
// broken connection, an interrupt) leaves the connection in an unknown state:
// it is dropped, the error says so, and the next exchange connects anew.
py::object exchange(py::object self, py::object w) {
    py::object data = w.attr("encode")("ascii");  // strict: nothing is sent on failure
    py::object timeout = self.attr("TIMEOUT");
    py::object seconds = socket_timeout(self, timeout);
    std::string term = answer_terminator(self);
    Py_ssize_t limit = max_answer(self, [&] { return link_name(self); });
    py::object mark = renew_mark(self);
    if (mark && !is_opened_mark(mark)) {
        renew_link(self, seconds);
        mark = renew_mark(self);
    }
    py::object d = self.attr("d");
    std::string stage = "took no command";
    try {
        drop_waiting(self, d, mark);
        double deadline = seconds.is_none() ? HUGE_VAL : steady_seconds() + seconds.cast<double>();
        d.attr("settimeout")(seconds);
        d.attr("sendall")(data);
        stage = "sent no answer";
        py::object answer;
        if (term.empty()) {
            // one receive, of one byte more than the bound when that is less
            if (!seconds.is_none()) set_time_left(d, deadline);
            answer = d.attr("recv")(limit < kReceiveSize ? limit + 1 : kReceiveSize);
            if (PyBytes_Check(answer.ptr()) && PyBytes_GET_SIZE(answer.ptr()) == 0)
                raise(PyExc_ConnectionError, "the instrument has closed the connection");
            if (PyBytes_Check(answer.ptr()) && PyBytes_GET_SIZE(answer.ptr()) > limit)
                raise(PyExc_ValueError, too_long_text(limit));
        } else {
            answer = receive_until(self, d, deadline, term, limit, stage);
        }
        return answer;
    } catch (py::error_already_set &e) {
        drop_link(self);
        if (!e.matches(PyExc_Exception)) throw;
        if (e.matches(PyExc_TimeoutError))
            raise_from(py::handle(PyExc_TimeoutError)(link_name(self) + ": the instrument " + stage +
                                                      " within its TIMEOUT of " + to_str(timeout) + " ms" +
                                                      kDropped),
                       e);
        raise_link_error(e, link_name(self) + ": " + to_str(e.value()) + kDropped);
    }
}
}  // namespace

void register_socket_link(py::module_ &m) {
    py::dict ns;
    ns["Q"] = py::dict();
    py::object cls = make_class("SOCKINSTR", py::make_tuple(m.attr("INSTR")), ns, kModule);

    def_method(cls, "__init__", [](py::object self, py::object host_, py::object port_) {
        self.attr("host") = host_;
        self.attr("port") = port_;
        py::module_ socket = py::module_::import("socket");
        self.attr("d") = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    }, py::arg("host_"), py::arg("port_"));

    // A link closed after a failed exchange is connected anew on a new socket.
    def_method(cls, "connect", [](py::object self) {
        py::object d = self.attr("d");
        if (d.attr("fileno")().cast<long>() == -1) {
            d = new_socket_like(d);
            self.attr("d") = d;
        }
        py::object result = d.attr("connect")(py::make_tuple(self.attr("host"), self.attr("port")));
        set_opened_mark(self);  // the first exchange takes what the instrument sends on connecting
        return result;
    });

    def_method(cls, "w", &exchange, py::arg("w"));
    def_method(cls, "q", [](py::object self, py::object w) { return self.attr("w")(w); },
               py::arg("w"));
    def_method(cls, "qb", [](py::object self, py::object w) { return self.attr("w")(w); },
               py::arg("w"));

    def_method(cls, "__del__", [](py::object self) {
        if (py::hasattr(self, "d")) self.attr("d").attr("close")();
    });

    cls.attr("TIMEOUT") = kDefaultTimeoutMs;
    cls.attr("TERMINATOR") = py::none();
    cls.attr("MAX_ANSWER") = kDefaultMaxAnswer;

    py::dict w;
    w["connect"] = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))["connect"];
    cls.attr("W") = w;

    m.add_object("SOCKINSTR", cls);
}

}  // namespace vesk::instrument
