// SOCKINSTR: a driver whose instrument is reached over a raw TCP connection
// carrying ASCII commands; every command is answered by one receive.
#include "instrument.h"

#include <cmath>

namespace vesk::instrument {

namespace {
constexpr int kReceiveSize = 16384;

// How long an exchange waits for the instrument, in milliseconds: the VISA
// link's default time-out (PyVISA's 2000 ms). A driver class or a driver sets
// its own TIMEOUT (None: wait as long as it takes).
constexpr int kDefaultTimeoutMs = 2000;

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

    def_method(cls, "connect", [](py::object self) {
        return self.attr("d").attr("connect")(
            py::make_tuple(self.attr("host"), self.attr("port")));
    });

    // One send, one receive, each given the driver's TIMEOUT: an instrument
    // that takes no command or sends no answer in time fails the exchange with
    // a TimeoutError, one that has closed the connection with a
    // ConnectionError; neither is taken for an answer.
    def_method(cls, "w", [](py::object self, py::object w) {
        py::object data = w.attr("encode")("ascii");  // strict: nothing is sent on failure
        py::object d = self.attr("d");
        py::object timeout = self.attr("TIMEOUT");
        d.attr("settimeout")(socket_timeout(self, timeout));
        auto timed = [&](const char *what, auto &&step) {
            try {
                return step();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
                raise_from(py::handle(PyExc_TimeoutError)(link_name(self) + ": the instrument " + what +
                                                          " within its TIMEOUT of " + to_str(timeout) + " ms"),
                           e);
            }
        };
        timed("took no command", [&] { return d.attr("sendall")(data); });
        py::object answer = timed("sent no answer", [&] { return d.attr("recv")(kReceiveSize); });
        if (PyBytes_Check(answer.ptr()) && PyBytes_GET_SIZE(answer.ptr()) == 0)
            raise(PyExc_ConnectionError, link_name(self) + ": the instrument has closed the connection");
        return answer;
    }, py::arg("w"));
    def_method(cls, "q", [](py::object self, py::object w) { return self.attr("w")(w); },
               py::arg("w"));
    def_method(cls, "qb", [](py::object self, py::object w) { return self.attr("w")(w); },
               py::arg("w"));

    def_method(cls, "__del__", [](py::object self) {
        if (py::hasattr(self, "d")) self.attr("d").attr("close")();
    });

    cls.attr("TIMEOUT") = kDefaultTimeoutMs;

    py::dict w;
    w["connect"] = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))["connect"];
    cls.attr("W") = w;

    m.add_object("SOCKINSTR", cls);
}

}  // namespace vesk::instrument
