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
        bind_port(self, sock);
        // a STOP whose truth cannot be taken leaves the server serving
        auto stopped = [&self] {
            bool stop = false;
            std::string text;
            if (!run_caught([&] { stop = truthy(self.attr("STOP")); }, text)) say_failure(text);
            return stop;
        };
        py::object more = zmq.attr("RCVMORE");
        try {
            while (!stopped()) {
                py::object message = sock.attr("recv")();  // waits without the GIL
                // a reply may only follow the whole message: frames beyond the
                // first are read and dropped, and the message gets an error reply
                size_t frames = 1;
                while (truthy(sock.attr("getsockopt")(more))) {
                    sock.attr("recv")(py::arg("copy") = false);
                    ++frames;
                }
                sock.attr("send")(frames == 1 ? serve_message(self, message) : frames_reply(frames));
            }
        } catch (py::error_already_set &e) {
            // Ctrl-C in the server's terminal ends the serving: main()
            // returns, as after a STOP, said in one line instead of a traceback
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            vprint(py::str("instrument server on port {} ended by Ctrl-C").format(self.attr("port")),
                   py::arg("flush") = true);
        }
    });

    m.add_object("ServerRoot", cls);
}

}  // namespace vesk::servers
