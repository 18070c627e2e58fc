// The server's port. A second server started on a port that a running server
// holds must stop before it builds a single driver: the initial writes of its
// drivers would reach the instruments that the running server drives. So,
// until main() has bound the port, loading into the top node first checks
// that the port can be bound; main() binds it; both failures name the port.
#include "servers.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::servers {

namespace {

// True when a listening socket could not be bound to the port on every
// interface because the port is taken, as ZeroMQ binds "tcp://*:port"
// (IPv4, SO_REUSEADDR set, so a port left in TIME_WAIT counts as free).
bool port_taken(long port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool taken = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

[[noreturn]] void raise_port_error(int code, const std::string &text) {
    py::object error = py::module_::import("zmq").attr("error").attr("ZMQError");
    PyErr_SetObject(error.ptr(), error(code, text).ptr());
    throw py::error_already_set();
}

}  // namespace

void check_port_free(py::handle node) {
    py::object root_cls = py::module_::import(kModule).attr("ServerRoot");
    int top = PyObject_IsInstance(node.ptr(), root_cls.ptr());
    if (top < 0) throw py::error_already_set();
    // a server that serves holds its own port: loading then checks nothing
    if (!top || has_attr(node, "__socket__")) return;
    py::object port = py::getattr(node, "port", py::none());
    if (!PyLong_CheckExact(port.ptr())) return;  // main() reports what it makes of it
    long number = PyLong_AsLong(port.ptr());
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    if (number < 1 || number > 65535) return;
    if (port_taken(number))
        raise_port_error(EADDRINUSE, "port " + std::to_string(number) +
                                         " is already in use (is another instrument server running on it?): "
                                         "no driver was built");
}

void bind_port(py::handle root, py::handle sock) {
    py::object port = root.attr("port");
    try {
        sock.attr("bind")("tcp://*:" + to_str(port));
    } catch (py::error_already_set &e) {
        py::object error = py::module_::import("zmq").attr("error").attr("ZMQError");
        if (!e.matches(error)) throw;
        py::object code = py::getattr(e.value(), "errno", py::none());
        py::object made = error(code, "the instrument server cannot bind port " + to_str(port) + ": " +
                                          to_str(e.value()));
        raise_from(made, e);
    }
}

}  // namespace vesk::servers
