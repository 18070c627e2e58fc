// ServerRoot: the top node of the driver tree and the owner of the reply
// socket; main() answers one request at a time until STOP is set.
#include "servers.h"

namespace vesk::servers {

void register_server_root(py::module_ &m) {
    py::object cls = make_class("ServerRoot", py::make_tuple(m.attr("Server")), py::dict(), kModule);

    def_method(cls, "__init__", [](py::object self, py::object port_) {
        check_exact_int(port_, "port_");
        py::module_::import(kModule).attr("Server").attr("__init__")(self);
        self.attr("port") = port_;
        self.attr("STOP") = false;
    }, py::arg("port_"));

    def_method(cls, "stop", [](py::object self) { self.attr("STOP") = true; });

    def_method(cls, "main", [](py::object self) {
        py::module_ zmq = py::module_::import("zmq");
        self.attr("__context__") = zmq.attr("Context")();
        self.attr("__socket__") = self.attr("__context__").attr("socket")(zmq.attr("REP"));
        py::object sock = self.attr("__socket__");
        sock.attr("bind")("tcp://*:" + to_str(self.attr("port")));
        auto stopped = [&self] {
            int truth = PyObject_IsTrue(self.attr("STOP").ptr());
            if (truth < 0) throw py::error_already_set();
            return truth == 1;
        };
        while (!stopped()) {
            py::object message = sock.attr("recv")();  // waits without the GIL
            sock.attr("send")(serve_message(self, message));
        }
    });

    m.add_object("ServerRoot", cls);
}

}  // namespace vesk::servers
