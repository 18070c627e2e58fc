// TCPINSTR: a driver whose instrument is a VISA resource (PyVISA). An answer
// is what came after its question: bytes already waiting on a SOCKET or
// serial resource when a command is sent are dropped, and a read longer than
// MAX_ANSWER fails.
#include "instrument.h"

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
    clear_renew_mark(self);
}

// ---------------------------------------------------------------- bytes waiting

// `d.name`, or null when the resource has no such attribute or cannot read it.
py::object attr_if_readable(py::handle d, const char *name) { return optional_attr(d, name, PyExc_Exception); }

// A SOCKET resource of the pyvisa-py back end: its session keeps the bytes it
// received beyond an answer's read termination in a buffer of its own, and
// what came later waits on its socket; both are dropped. Null when the
// session is not of that shape.
py::object drop_waiting_pyvisa_py(py::handle d, py::handle library) {
    py::object sessions = attr_if_readable(library, "sessions");
    if (!sessions || !PyDict_Check(sessions.ptr())) return py::object();
    PyObject *session = PyDict_GetItemWithError(sessions.ptr(), d.attr("session").ptr());
    if (!session) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object kept = attr_if_readable(session, "_pending_buffer");
    py::object sock = attr_if_readable(session, "interface");
    if (!kept || !PyByteArray_CheckExact(kept.ptr()) || !sock || !has_attr(sock, "fileno")) return py::object();
    size_t dropped = static_cast<size_t>(PyByteArray_GET_SIZE(kept.ptr()));
    check(PyByteArray_Resize(kept.ptr(), 0));
    dropped += drop_waiting_bytes(sock.attr("fileno")().cast<int>());
    return py::int_(dropped);
}

// Any other back end: reads with an immediate time-out (VI_TMO_IMMEDIATE)
// until one brings nothing, at most MAX_ANSWER bytes in all, so that an
// instrument that keeps sending cannot hold it.
size_t drop_waiting_immediately(py::handle d, py::handle lib, Py_ssize_t limit) {
    py::object session = d.attr("session");
    py::object timeout = d.attr("timeout");
    d.attr("timeout") = 0;
    size_t dropped = 0;
    try {
        while (dropped <= static_cast<size_t>(limit)) {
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
// instruments) send only when a read asks them to. Dropped bytes are said
// once per driver.
void drop_waiting_visa(py::handle self, py::handle d, Py_ssize_t limit) {
    size_t dropped = 0;
    if (is_socket_resource(d)) {
        py::object library = attr_if_readable(d, "visalib");
        if (!library) return;  // a stand-in for a resource: nothing to read through
        py::object counted = drop_waiting_pyvisa_py(d, library);
        dropped = counted ? counted.cast<size_t>() : drop_waiting_immediately(d, library, limit);
    } else if (py::object waiting = attr_if_readable(d, "bytes_in_buffer")) {  // a serial port
        if (PyLong_Check(waiting.ptr()) && waiting.cast<long long>() > 0) {
            dropped = waiting.cast<size_t>();
            py::object op = py::module_::import("pyvisa").attr("constants").attr("BufferOperation");
            d.attr("flush")(op.attr("discard_read_buffer") | op.attr("discard_receive_buffer"));
        }
    }
    if (dropped) say_dropped(self, visa_link_name(self, d), dropped);
}

// ---------------------------------------------------------------- bounded reads

// During a query the resource reads through a stand-in for its VISA library
// (its `visalib`): every call goes on to the library, and reads count the
// bytes they bring, failing once the answer passes the driver's MAX_ANSWER.
// Every read of PyVISA's message-based resources goes through `visalib.read`,
// so text and binary queries are bounded alike, whatever the back end.
py::object make_bounded_library_class() {
    py::object cls = make_class("BoundedReads", py::tuple(), py::dict(), kModule);
    def_method(cls, "__getattr__", [](py::object self, py::object name) {
        return py::getattr(self.attr("library"), name);
    }, py::arg("name"));
    def_method(cls, "read", [](py::object self, py::object session, py::object count) {
        py::object got = self.attr("library").attr("read")(session, count);
        Py_ssize_t size = PyObject_Length(py::object(got[py::int_(0)]).ptr());
        if (size < 0) throw py::error_already_set();
        Py_ssize_t left = self.attr("left").cast<Py_ssize_t>() - size;
        self.attr("left") = left;
        if (left < 0) raise(PyExc_ValueError, too_long_text(self.attr("limit").cast<Py_ssize_t>()));
        return got;
    }, py::arg("session"), py::arg("count"));
    return cls;
}

// Runs op(d) with d's reads bounded by `limit` bytes in all; a resource
// without a VISA library of its own (a stand-in) runs it as it is.
template <typename Op>
py::object bounded_reads(py::handle bounded_class, py::handle d, Py_ssize_t limit, Op &&op) {
    py::object library = attr_if_readable(d, "visalib");
    if (!library) return op(d);
    py::object bounded = bounded_class();
    bounded.attr("library") = library;
    bounded.attr("left") = limit;
    bounded.attr("limit") = limit;
    d.attr("visalib") = bounded;
    try {
        py::object result = op(d);
        d.attr("visalib") = library;
        return result;
    } catch (...) {
        d.attr("visalib") = library;
        throw;
    }
}

// ---------------------------------------------------------------- exchanges

// One exchange on the resource, `op(d)`. Any failure (a time-out, a broken
// connection, an answer that cannot be read, an interrupt) leaves answers of
// this exchange possibly still on their way: the link is settled so that
// none of them is taken for a later answer, and the error says what was done.
// `bounded_class` (null for a write) bounds the exchange's reads.
template <typename Op>
py::object visa_exchange(py::object self, py::handle bounded_class, Op &&op) {
    py::object d = self.attr("d");
    Py_ssize_t limit = max_answer(self, [&] { return visa_link_name(self, d); });
    if (py::object mark = renew_mark(self)) renew_visa_link(self, d, mark);
    try {
        drop_waiting_visa(self, d, limit);
        if (!bounded_class) return op(d);
        return bounded_reads(bounded_class, d, limit, op);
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
        clear_renew_mark(self);  // a new resource is a sound link
        vassert(!self.attr("d").is_none());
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
