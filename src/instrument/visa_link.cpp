// TCPINSTR: a driver whose instrument is a VISA resource (PyVISA).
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

// One exchange on the resource, `op(d)`. Any failure (a time-out, a broken
// connection, an answer that cannot be read, an interrupt) leaves answers of
// this exchange possibly still on their way: the link is settled so that
// none of them is taken for a later answer, and the error says what was done.
template <typename Op>
py::object visa_exchange(py::object self, Op &&op) {
    py::object d = self.attr("d");
    if (py::object mark = renew_mark(self)) renew_visa_link(self, d, mark);
    try {
        return op(d);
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

    def_method(cls, "w", [](py::object self, py::object w) {
        visa_exchange(self, [&](py::handle d) { return d.attr("write")(w); });
    }, py::arg("w"));
    def_method(cls, "q", [](py::object self, py::object w) {
        return visa_exchange(self, [&](py::handle d) { return d.attr("query")(w); });
    }, py::arg("w"));
    def_method(cls, "qb", [](py::object self, py::object w) {
        return visa_exchange(self, [&](py::handle d) { return d.attr("query_binary_values")(w); });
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

    m.add_object("TCPINSTR", cls);
}

}  // namespace vesk::instrument
