// SOCKINSTR: a driver whose instrument is reached over a raw TCP connection
// carrying ASCII commands; every command is answered by one receive.
#include "instrument.h"

namespace vesk::instrument {

namespace {
constexpr int kReceiveSize = 16384;
}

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

    def_method(cls, "w", [](py::object self, py::object w) {
        py::object data = w.attr("encode")("ascii");  // strict: nothing is sent on failure
        py::object d = self.attr("d");
        d.attr("sendall")(data);
        return d.attr("recv")(kReceiveSize);
    }, py::arg("w"));
    def_method(cls, "q", [](py::object self, py::object w) { return self.attr("w")(w); },
               py::arg("w"));
    def_method(cls, "qb", [](py::object self, py::object w) { return self.attr("w")(w); },
               py::arg("w"));

    def_method(cls, "__del__", [](py::object self) {
        if (py::hasattr(self, "d")) self.attr("d").attr("close")();
    });

    py::dict w;
    w["connect"] = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))["connect"];
    cls.attr("W") = w;

    m.add_object("SOCKINSTR", cls);
}

}  // namespace vesk::instrument
