// Instrument server: driver tree nodes (Server), the request loop
// (ServerRoot) and the do-nothing substitute driver (Phony).
#pragma once
#include "vesk/core.h"

#include <string>

namespace vesk::servers {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Base.servers";

// Runs f(); an error of the Exception family is caught and its text stored in
// `text` (result false). Interrupts and exit requests pass.
template <typename F>
bool run_caught(F &&f, std::string &text) {
    try {
        f();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object value = e.value();
        e.restore();
        PyErr_Clear();
        try {
            text = to_str(value);
        } catch (py::error_already_set &) {
            text = "<unprintable " + type_name(value) + ">";
        }
        return false;
    } catch (py::builtin_exception &e) {
        text = e.what();
        return false;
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

void register_phony(py::module_ &m);
void register_server(py::module_ &m);       // needs Phony
void add_loading(py::object server_cls);    // load, load_file, load_dir, reload
void register_server_root(py::module_ &m);  // needs Server
void register_docs(py::module_ &m);         // last: documentation for help()

// Serves one received message and returns the pickled reply.
py::bytes serve_message(py::object root, py::handle message);

}  // namespace vesk::servers
