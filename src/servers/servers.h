// Instrument server: driver tree nodes (Server), the request loop
// (ServerRoot) and the do-nothing substitute driver (Phony).
#pragma once
#include "vesk/core.h"

#include <exception>
#include <string>
#include <utility>

namespace vesk::servers {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Base.servers";

// True for the errors that end the server: an interrupt or an exit request.
// Every other error ends only the request or the key being served.
inline bool ends_server(py::error_already_set &e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

// Runs f(); any error short of an interrupt or an exit request (GeneratorExit
// and other BaseExceptions included) is caught and its text stored in `text`
// (result false); an error without a text gives its type's name.
template <typename F>
bool run_caught(F &&f, std::string &text) {
    try {
        f();
        return true;
    } catch (py::error_already_set &e) {
        if (ends_server(e)) throw;
        py::object value = e.value();
        e.restore();
        PyErr_Clear();
        try {
            text = to_str(value);
        } catch (py::error_already_set &inner) {
            if (ends_server(inner)) throw;
            text = "<unprintable " + type_name(value) + ">";
        }
        if (text.empty()) text = type_name(value);
        return false;
    } catch (py::builtin_exception &e) {
        text = e.what();
        return false;
    } catch (std::exception &e) {
        text = e.what();
        return false;
    }
}

// print(*args) for the server's own lines: an output that is closed or whose
// reader has gone never stops the server, so a failing print is dropped
// (interrupts and exit requests pass).
template <typename... Args>
void server_print(Args &&...args) {
    try {
        vprint(std::forward<Args>(args)...);
    } catch (py::error_already_set &e) {
        if (ends_server(e)) throw;
    }
}

// True when a key component begins with "_": such names (the node's
// __dict__, __socket__, a driver's private state) are never reached by keys.
bool private_name(py::handle name);

// Names of the node's class attributes (its operations) and of its fields
// "subs" and "branch": a one-part key never replaces them.
bool node_own_name(py::handle node, py::handle name);

// The node's own names that a driver or sub-node must not take: private
// names, attributes of the node's class (its operations) and the node's own
// fields.
bool reserved_child_name(py::handle node, py::handle name);

// The "Server Is Created/Destroyed" lines: the node's id in upper-case hex.
std::string node_id_hex(py::handle node);

// Before main() has bound the port of a top node (ServerRoot): raises a
// ZMQError naming the port when another socket holds it. Does nothing for
// sub-nodes and for a serving server.
void check_port_free(py::handle node);

// Binds the reply socket to the server's port on every interface; a failure
// is a ZMQError naming the port.
void bind_port(py::handle root, py::handle sock);

void register_phony(py::module_ &m);
void register_server(py::module_ &m);       // needs Phony
void add_loading(py::object server_cls);    // load, load_file, load_dir, reload
void register_server_root(py::module_ &m);  // needs Server
void register_docs(py::module_ &m);         // last: documentation for help()

// Serves one received message and returns the pickled reply; a request that
// fails in any way short of an interrupt or an exit request is answered with
// an error reply.
py::bytes serve_message(py::object root, py::handle message);

// The error reply (printed too) to a message of `frames` frames: a request is
// one frame.
py::bytes frames_reply(size_t frames);

// Prints the text of a failure that is not a request's (printing as above).
void say_failure(const std::string &text);

}  // namespace vesk::servers
