// TCPINSTR: a driver whose instrument is a VISA resource (PyVISA). An answer
// is what came after its question: what a SOCKET resource sends on
// connecting, and bytes already waiting on a SOCKET or serial resource when a
// command is sent, are dropped; an exchange's reads end by one deadline, and
// a read longer than MAX_ANSWER fails.
#include "instrument.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace vesk::instrument {

namespace {

// Runs f(); an error of the Exception family is dropped and its text kept in
// `failure` (result false).
template <typename F>
bool attempt(F &&f, std::string &failure) {
    try {
        f();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = to_str(e.value());
        if (failure.empty()) failure = type_name(e.value());
        return false;
    }
}

std::string visa_link_name(py::handle self, py::handle d) {
    return to_str(py::type::handle_of(self).attr("__qualname__")) + " driver at " +
           to_str(py::getattr(d, "resource_name", py::str("?")));
}

bool is_socket_resource(py::handle d) {
    py::object kind;
    std::string failure;
    if (!attempt([&] { kind = d.attr("resource_class"); }, failure)) return false;
    return kind.equal(py::str("SOCKET"));
}

// A device clear, then the read and receive buffers discarded; what could be
// done, in words.
std::string clear_device(py::handle d, bool &done) {
    std::string cleared, flushed;
    bool device = attempt([&] { d.attr("clear")(); }, cleared);
    bool buffers = attempt([&] {
        py::object op = py::module_::import("pyvisa").attr("constants").attr("BufferOperation");
        d.attr("flush")(op.attr("discard_read_buffer") | op.attr("discard_receive_buffer"));
    }, flushed);
    done = device || buffers;
    if (device && buffers) return "the device and its buffers were cleared";
    if (device) return "the device was cleared";
    if (buffers) return "its buffers were cleared";
    return "the device could not be cleared (" + cleared + ")";
}

// What a failed exchange does to the link at once. A SOCKET resource's late
// answers can only come on its connection: the session is closed, and the
// mark keeps the settings to open it anew with before the next exchange. Any
// other resource is cleared now, and again before the next exchange, which
// drops what came meanwhile.
std::string settle_failed_link(py::handle self, py::handle d) {
    if (is_socket_resource(d)) {
        py::dict settings;
        std::string failure;
        attempt([&] {
            settings["timeout"] = d.attr("timeout");
            settings["read_termination"] = d.attr("read_termination");
        }, failure);
        attempt([&] { d.attr("close")(); }, failure);
        set_renew_mark(self, settings);
        return "the session was closed, and the next exchange opens a new one";
    }
    bool cleared = false;
    std::string done = clear_device(d, cleared);
    set_renew_mark(self, py::bool_(true));
    return done + (cleared ? ", and again before the next exchange" : "; the next exchange tries again");
}

// ---------------------------------------------------------------- the session

// `d.name`, or null when the resource has no such attribute or cannot read it.
py::object attr_if_readable(py::handle d, const char *name) { return optional_attr(d, name, PyExc_Exception); }

// Raises the VISA library's own error for the status named `status`
// (a member of pyvisa.constants.StatusCode).
[[noreturn]] void raise_visa_error(const char *status) {
    py::module_ pyvisa = py::module_::import("pyvisa");
    py::object code = pyvisa.attr("constants").attr("StatusCode").attr(status);
    py::object error = pyvisa.attr("errors").attr("VisaIOError")(code);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// What an exchange reaches its resource through: the resource's VISA
// library (null for a stand-in without one) and, for a SOCKET resource of
// the pyvisa-py back end, its session. Such a session keeps the bytes it
// received beyond an answer's read termination in a buffer of its own
// (`_pending_buffer`) and reads its socket (`interface`).
struct VisaLink {
    py::object library;
    py::object session;
    int fd = -1;  // the session's socket
};

VisaLink find_visa_link(py::handle d) {
    VisaLink link;
    link.library = attr_if_readable(d, "visalib");
    if (!link.library) return link;
    py::object sessions = attr_if_readable(link.library, "sessions");
    if (!sessions || !PyDict_Check(sessions.ptr())) return link;
    py::object id = attr_if_readable(d, "session");
    if (!id) return link;
    PyObject *session = PyDict_GetItemWithError(sessions.ptr(), id.ptr());
    if (!session) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return link;
    }
    py::object kept = attr_if_readable(session, "_pending_buffer");
    py::object sock = attr_if_readable(session, "interface");
    if (!kept || !PyByteArray_CheckExact(kept.ptr()) || !sock) return link;
    py::object fd;
    std::string failure;
    if (!attempt([&] { fd = sock.attr("fileno")(); }, failure) || !PyLong_Check(fd.ptr())) return link;
    link.session = py::reinterpret_borrow<py::object>(session);
    link.fd = fd.cast<int>();
    return link;
}

// The bytes a pyvisa-py SOCKET session holds beyond an earlier answer,
// dropped; how many.
size_t drop_session_buffer(py::handle session) {
    py::object kept = session.attr("_pending_buffer");
    if (!PyByteArray_CheckExact(kept.ptr())) return 0;
    size_t dropped = static_cast<size_t>(PyByteArray_GET_SIZE(kept.ptr()));
    if (dropped) check(PyByteArray_Resize(kept.ptr(), 0));
    return dropped;
}

// A SOCKET resource sends each command as it is written, without Nagle's
// wait for the acknowledgement of the one before (TCP no-delay, VISA's
// default for it): a setting followed by a query would otherwise wait for
// the instrument's delayed acknowledgement, some 40 ms a point. pyvisa-py
// refuses the VISA attribute: its session's socket is set directly.
void send_without_delay(py::handle d, const VisaLink &link) {
    if (link.session) {
        int on = 1;
        if (link.fd >= 0) setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return;
    }
    if (!link.library) return;
    std::string failure;
    attempt([&] {
        py::object constants = py::module_::import("pyvisa").attr("constants");
        d.attr("set_visa_attribute")(constants.attr("VI_ATTR_TCPIP_NODELAY"), constants.attr("VI_TRUE"));
    }, failure);
}

// A SOCKET resource just opened: commands go out without delay, and the
// first exchange takes what the instrument sends on connecting (the opened
// mark). Any other resource is a sound link at once.
void link_opened(py::handle self, py::handle d) {
    if (!is_socket_resource(d)) {
        clear_renew_mark(self);
        return;
    }
    send_without_delay(d, find_visa_link(d));
    set_opened_mark(self);
}

void renew_visa_link(py::handle self, py::handle d, py::handle mark) {
    if (!PyDict_Check(mark.ptr())) {
        bool cleared = false;
        clear_device(d, cleared);
        clear_renew_mark(self);
        return;
    }
    try {
        d.attr("open")();
        for (auto item : py::reinterpret_borrow<py::dict>(mark)) py::setattr(d, item.first, item.second);
    } catch (py::error_already_set &e) {
        std::string failure;
        attempt([&] { d.attr("close")(); }, failure);
        if (!e.matches(PyExc_Exception)) throw;
        raise_link_error(e, visa_link_name(self, d) + ": the session could not be opened anew: " +
                                to_str(e.value()) + "; the next exchange tries again");
    }
    link_opened(self, d);
}

// ---------------------------------------------------------------- bytes waiting

// Any back end other than pyvisa-py: reads with a time-out of `timeout_ms`
// (0: VI_TMO_IMMEDIATE) until one brings nothing, at most MAX_ANSWER bytes
// and kGreetingBoundMs in all, so that an instrument that keeps sending
// cannot hold it.
size_t drop_waiting_reads(py::handle d, py::handle lib, Py_ssize_t limit, int timeout_ms) {
    py::object session = d.attr("session");
    py::object timeout = d.attr("timeout");
    d.attr("timeout") = timeout_ms;
    double end = steady_seconds() + kGreetingBoundMs / 1000.0;
    size_t dropped = 0;
    try {
        while (dropped <= static_cast<size_t>(limit) && steady_seconds() < end) {
            py::object got = lib.attr("read")(session, 16384);
            Py_ssize_t size = PyObject_Length(py::object(got[py::int_(0)]).ptr());
            if (size <= 0) break;
            dropped += static_cast<size_t>(size);
        }
    } catch (py::error_already_set &e) {
        d.attr("timeout") = timeout;
        // the library's error of a read that found nothing ends the reading
        py::object visa_error = py::module_::import("pyvisa").attr("errors").attr("VisaIOError");
        if (!e.matches(visa_error)) throw;
        return dropped;
    }
    d.attr("timeout") = timeout;
    return dropped;
}

// Bytes waiting on the link before a command is sent came after an earlier
// answer was complete (the answer sent twice, a stray status line) or were
// never asked for: a SOCKET resource's are read off without waiting, a
// serial port's input buffer is discarded. Other resources (GPIB, USB, VXI-11
// instruments) send only when a read asks them to. On a SOCKET resource just
// opened (`opened`, the opened mark) what the instrument sends on connecting
// is taken first. Dropped bytes are said once per driver; a connection the
// instrument has closed fails the exchange before anything is sent.
void drop_waiting_visa(py::handle self, py::handle d, const VisaLink &link, py::handle opened, Py_ssize_t limit) {
    size_t dropped = 0;
    bool closed = false;
    if (link.session) {
        dropped = drop_session_buffer(link.session);
        Drained found = opened ? take_greeting(link.fd, opened.cast<double>()) : drop_waiting_bytes(link.fd);
        dropped += found.dropped;
        closed = found.closed;
    } else if (is_socket_resource(d)) {
        if (link.library)  // else a stand-in for a resource: nothing to read through
            dropped = drop_waiting_reads(d, link.library, limit, opened ? kGreetingQuietMs : 0);
    } else if (py::object waiting = attr_if_readable(d, "bytes_in_buffer")) {  // a serial port
        if (PyLong_Check(waiting.ptr()) && waiting.cast<long long>() > 0) {
            dropped = waiting.cast<size_t>();
            py::object op = py::module_::import("pyvisa").attr("constants").attr("BufferOperation");
            d.attr("flush")(op.attr("discard_read_buffer") | op.attr("discard_receive_buffer"));
        }
    }
    if (opened) {
        clear_renew_mark(self);
        note_greeting(self, dropped > 0);
    }
    if (dropped) say_dropped(self, visa_link_name(self, d), dropped);
    if (closed) raise_visa_error("error_connection_lost");
}

// ---------------------------------------------------------------- bounded reads

// The exchange's deadline on the steady clock (infinity: none), from the
// resource's time-out: a pyvisa-py session's own (seconds, None for none),
// else the resource's (milliseconds, infinity for none).
double exchange_deadline(py::handle d, const VisaLink &link) {
    double seconds = HUGE_VAL;
    if (link.session) {
        py::object timeout = link.session.attr("timeout");
        if (!timeout.is_none()) seconds = timeout.cast<double>();
    } else if (py::object timeout = attr_if_readable(d, "timeout")) {
        double ms = PyFloat_AsDouble(timeout.ptr());
        if (ms == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        } else if (ms >= 0.0) {
            seconds = ms / 1000.0;
        }
    }
    return steady_seconds() + seconds;
}

// A read through the library, given what is left until the deadline as the
// session's time-out (VI_ATTR_TMO_VALUE): a library that restarts its
// time-out at every read still ends by the deadline, between two reads.
py::object read_by_deadline(py::handle self, py::handle library, py::handle session, py::handle count,
                            double deadline) {
    if (std::isfinite(deadline)) {
        double left = deadline - steady_seconds();
        if (left <= 0.0) raise_visa_error("error_timeout");
        py::object attribute = py::module_::import("pyvisa").attr("constants").attr("VI_ATTR_TMO_VALUE");
        library.attr("set_attribute")(session, attribute, static_cast<long long>(std::ceil(left * 1000.0)));
        self.attr("timeout_changed") = true;
    }
    return library.attr("read")(session, count);
}

// Counts the bytes of a read's result (data, status) against what is left
// of the answer's bound; fails once the answer passes it.
void count_answer_bytes(py::handle got, Py_ssize_t &left, Py_ssize_t limit) {
    Py_ssize_t size = PyObject_Length(py::object(got[py::int_(0)]).ptr());
    if (size < 0) throw py::error_already_set();
    left -= size;
    if (left < 0) raise(PyExc_ValueError, too_long_text(limit));
}

// During a query on any resource but a pyvisa-py SOCKET session, the
// resource reads through a stand-in for its VISA library (its `visalib`):
// every call goes on to the library, and reads end by the exchange's
// deadline and count the bytes they bring, failing once the answer passes
// the driver's MAX_ANSWER. Every read of PyVISA's message-based resources
// goes through `visalib.read`, so text and binary queries are bounded alike,
// whatever the back end.
py::object make_bounded_library_class() {
    py::object cls = make_class("BoundedReads", py::tuple(), py::dict(), kModule);
    def_method(cls, "__getattr__", [](py::object self, py::object name) {
        return py::getattr(self.attr("library"), name);
    }, py::arg("name"));
    def_method(cls, "read", [](py::object self, py::object session, py::object count) {
        py::object got = read_by_deadline(self, self.attr("library"), session, count,
                                          self.attr("deadline").cast<double>());
        Py_ssize_t left = self.attr("left").cast<Py_ssize_t>();
        count_answer_bytes(got, left, self.attr("limit").cast<Py_ssize_t>());
        self.attr("left") = left;
        return got;
    }, py::arg("session"), py::arg("count"));
    return cls;
}

// The read termination a pyvisa-py SOCKET session stops at (1-255), or -1
// when its reads end otherwise (no termination, or the end of a message not
// suppressed).
int session_termination(py::handle session) {
    py::object attribute = py::module_::import("pyvisa").attr("constants").attr("ResourceAttribute");
    auto value = [&](const char *name) {
        return py::object(session.attr("get_attribute")(attribute.attr(name))[py::int_(0)]);
    };
    py::object enabled = value("termchar_enabled"), suppressed = value("suppress_end_enabled");
    py::object term = value("termchar");
    if (!PyObject_IsTrue(enabled.ptr()) || !PyObject_IsTrue(suppressed.ptr()) || !PyLong_Check(term.ptr()))
        return -1;
    long byte = PyLong_AsLong(term.ptr());
    return byte > 0 && byte < 256 ? static_cast<int>(byte) : -1;
}

// One exchange's reads on a pyvisa-py SOCKET session.
struct SessionReads {
    py::object session;
    int fd = -1;
    int term = -1;  // see session_termination
    double deadline = HUGE_VAL;
    Py_ssize_t left = 0, limit = 0;
    py::object timeout;  // the session's own time-out, while a read shortens it
};

// A read of a pyvisa-py SOCKET session that ends by the exchange's deadline.
// The session's own read restarts its time-out whenever bytes come (a
// trickle without the read termination holds it for as long as it lasts) and
// spins on a connection the instrument has closed: so the bytes are received
// here, into the session's own buffer, waiting without spinning until the
// deadline, and the session's read is called once the buffer holds its
// answer (the termination, or `count` bytes), which it then returns at once.
// A session whose reads end otherwise reads with what is left until the
// deadline as its time-out.
py::object read_session(SessionReads &st, py::handle count) {
    py::handle session = st.session;
    py::object own_read = py::type::handle_of(session).attr("read");
    if (st.term < 0) {
        if (std::isfinite(st.deadline)) {
            double left = st.deadline - steady_seconds();
            if (left <= 0.0) raise_visa_error("error_timeout");
            if (!st.timeout) st.timeout = session.attr("timeout");
            session.attr("timeout") = left;
        }
        return own_read(session, count);
    }
    Py_ssize_t want = count.cast<Py_ssize_t>();
    for (;;) {
        py::object kept = session.attr("_pending_buffer");
        if (!PyByteArray_CheckExact(kept.ptr())) return own_read(session, count);
        Py_ssize_t size = PyByteArray_GET_SIZE(kept.ptr());
        if (size >= want || std::memchr(PyByteArray_AS_STRING(kept.ptr()), st.term, static_cast<size_t>(size)))
            return own_read(session, count);
        if (!wait_readable(st.fd, st.deadline)) raise_visa_error("error_timeout");
        // received straight into the buffer's end, which is then cut to what came
        Py_ssize_t room = std::clamp<Py_ssize_t>(want - size, 4096, 65536);
        check(PyByteArray_Resize(kept.ptr(), size + room));
        ssize_t got = ::recv(st.fd, PyByteArray_AS_STRING(kept.ptr()) + size, static_cast<size_t>(room),
                             MSG_DONTWAIT);
        int error = errno;
        check(PyByteArray_Resize(kept.ptr(), size + std::max<ssize_t>(got, 0)));
        if (got == 0) raise_visa_error("error_connection_lost");
        if (got < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
    }
}

// op(d), then restore(), whether op returned or failed.
template <typename Op, typename Restore>
py::object then_restore(Op &&op, py::handle d, Restore &&restore) {
    try {
        py::object result = op(d);
        restore();
        return result;
    } catch (...) {
        restore();
        throw;
    }
}

// Runs op(d) with d's reads bounded by `limit` bytes and by `deadline`. A
// pyvisa-py SOCKET session reads through read_session for the exchange (its
// `read`, replaced on the session object itself); any other resource through
// the bounded library (`bounded_class`); a resource without a VISA library
// of its own (a stand-in) runs op as it is.
template <typename Op>
py::object bounded_reads(py::handle bounded_class, py::handle d, const VisaLink &link, Py_ssize_t limit,
                         double deadline, Op &&op) {
    if (!link.library) return op(d);
    if (link.session) {
        auto st = std::make_shared<SessionReads>();
        st->session = link.session;
        st->fd = link.fd;
        st->term = session_termination(link.session);
        st->deadline = deadline;
        st->left = st->limit = limit;
        py::object session = link.session;
        session.attr("read") = py::cpp_function([st](py::object count) {
            py::object got = read_session(*st, count);
            count_answer_bytes(got, st->left, st->limit);
            return got;
        });
        return then_restore(op, d, [&] {
            // the session's own read again, and nothing of this exchange kept
            if (PyObject_DelAttrString(session.ptr(), "read") < 0) PyErr_Clear();
            if (st->timeout) session.attr("timeout") = st->timeout;
            st->session = py::object();
        });
    }
    py::object bounded = bounded_class();
    bounded.attr("library") = link.library;
    bounded.attr("left") = limit;
    bounded.attr("limit") = limit;
    bounded.attr("deadline") = deadline;
    py::object timeout = py::none();
    if (std::isfinite(deadline)) timeout = d.attr("timeout");
    d.attr("visalib") = bounded;
    return then_restore(op, d, [&] {
        d.attr("visalib") = link.library;
        // a time-out the reads shortened is the resource's own again
        if (!timeout.is_none() && has_attr(bounded, "timeout_changed")) d.attr("timeout") = timeout;
    });
}

// ---------------------------------------------------------------- exchanges

// One exchange on the resource, `op(d)`, its reads ending by one deadline
// (the resource's time-out from the start of the exchange). Any failure (a
// time-out, a broken connection, an answer that cannot be read, an
// interrupt) leaves answers of this exchange possibly still on their way:
// the link is settled so that none of them is taken for a later answer, and
// the error says what was done. `bounded_class` (null for a write) bounds the
// exchange's reads.
template <typename Op>
py::object visa_exchange(py::object self, py::handle bounded_class, Op &&op) {
    py::object d = self.attr("d");
    Py_ssize_t limit = max_answer(self, [&] { return visa_link_name(self, d); });
    py::object mark = renew_mark(self);
    if (mark && !is_opened_mark(mark)) {
        renew_visa_link(self, d, mark);
        mark = renew_mark(self);
    }
    try {
        VisaLink link = find_visa_link(d);
        drop_waiting_visa(self, d, link, mark, limit);
        if (!bounded_class) return op(d);
        return bounded_reads(bounded_class, d, link, limit, exchange_deadline(d, link), op);
    } catch (py::error_already_set &e) {
        std::string name = visa_link_name(self, d);
        std::string done = settle_failed_link(self, d);
        if (!e.matches(PyExc_Exception)) throw;
        raise_link_error(e, name + ": " + to_str(e.value()) + "; " + done);
    }
}

}  // namespace

void register_visa_link(py::module_ &m) {
    py::dict ns;
    ns["Q"] = py::dict();
    py::object cls = make_class("TCPINSTR", py::make_tuple(m.attr("INSTR")), ns, kModule);

    def_method(cls, "__init__", [](py::object) {});

    def_method(cls, "setd", [](py::object self, py::object addr_) {
        // A manager of its own for every resource; the resource keeps it alive.
        py::object rm = py::module_::import("pyvisa").attr("ResourceManager")();
        self.attr("d") = rm.attr("open_resource")(addr_);
        vassert(!self.attr("d").is_none());
        link_opened(self, self.attr("d"));
    }, py::arg("addr_"));

    // held by the query methods themselves, never by a static
    py::object bounded = make_bounded_library_class();
    def_method(cls, "w", [](py::object self, py::object w) {
        visa_exchange(self, py::handle(), [&](py::handle d) { return d.attr("write")(w); });
    }, py::arg("w"));
    def_method(cls, "q", [bounded](py::object self, py::object w) {
        return visa_exchange(self, bounded, [&](py::handle d) { return d.attr("query")(w); });
    }, py::arg("w"));
    def_method(cls, "qb", [bounded](py::object self, py::object w) {
        return visa_exchange(self, bounded, [&](py::handle d) { return d.attr("query_binary_values")(w); });
    }, py::arg("w"));
    def_method(cls, "qp", [](py::object self, py::object w) {
        vprint(self.attr("q")(w));
    }, py::arg("w"));

    def_method(cls, "__del__", [](py::object self) {
        if (py::hasattr(self, "d")) self.attr("d").attr("close")();
    });

    // the class's own function, not bound to a driver: a subclass that
    // overrides setd keeps this entry unless it defines its own W
    py::dict w;
    w["set_instrument"] = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))["setd"];
    cls.attr("W") = w;

    cls.attr("MAX_ANSWER") = kDefaultMaxAnswer;

    m.add_object("TCPINSTR", cls);
}

}  // namespace vesk::instrument
