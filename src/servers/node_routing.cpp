// Server: one node of the driver tree. A key "head-rest" goes to the child
// named head, which handles rest (a sub-node routes it further, a driver
// looks it up in its own tables); a key without "-" names a field of the
// node itself.
#include "servers.h"

#include <pybind11/eval.h>

#include <cstdio>

namespace vesk::servers {

namespace {

py::list split_key(py::handle key) { return py::getattr(key, "split")("-", 1); }

// getattr that treats any error of the Exception family as "no such field"
bool read_field(py::handle node, py::handle name, py::object &out) {
    PyObject *got = PyObject_GetAttr(node.ptr(), name.ptr());
    if (got) {
        out = py::reinterpret_steal<py::object>(got);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

void refuse_private(py::handle name, py::handle key) {
    if (private_name(name))
        raise(PyExc_Exception, "key \"" + to_str(key) + "\" names the private attribute \"" +
                                   to_str(name) + "\"");
}

}  // namespace

bool private_name(py::handle name) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0 &&
           PyUnicode_ReadChar(name.ptr(), 0) == '_';
}

bool node_own_name(py::handle node, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string n = name.cast<std::string>();
    if (n == "subs" || n == "branch") return true;
    for (py::handle klass : py::type::handle_of(node).attr("__mro__"))
        if (py::reinterpret_borrow<py::object>(klass).attr("__dict__").contains(name)) return true;
    return false;
}

bool reserved_child_name(py::handle node, py::handle name) {
    if (private_name(name) || node_own_name(node, name)) return true;
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string n = name.cast<std::string>();
    return n == "port" || n == "STOP";
}

std::string node_id_hex(py::handle node) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)(uintptr_t)node.ptr());
    return buf;
}

void register_server(py::module_ &m) {
    py::object cls = make_class("Server", kModule);

    def_method(cls, "__init__", [](py::object self, py::object branch) {
        check_exact_str(branch, "branch");
        self.attr("subs") = py::dict();
        self.attr("branch") = branch;
        if (branch.equal(py::str("main"))) server_print(node_id_hex(self) + " Server Is Created");
    }, py::arg("branch") = "main");

    def_method(cls, "__setitem__", [](py::object self, py::object ks_, py::object v) {
        py::list parts = split_key(ks_);
        py::object head = parts[0];
        refuse_private(head, ks_);
        if (parts.size() == 2) {
            // the node's records ("subs": which file reload reads) and
            // operations are never written into through a key, at any level
            if (node_own_name(self, head))
                raise(PyExc_Exception, "key \"" + to_str(ks_) + "\" writes into \"" + to_str(head) +
                                           "\", an operation or field of the server");
            py::object child;
            if (!read_field(self, head, child))
                raise(PyExc_Exception, "there is no such a sub key as \"" + to_str(head) +
                                           "\" with key as \"" + to_str(ks_) + "\"");
            child[parts[1]] = v;
            return;
        }
        // the node's operations and its bookkeeping fields are not values
        // to be replaced by a request
        if (node_own_name(self, head))
            raise(PyExc_Exception, "key \"" + to_str(ks_) + "\" names an operation or field of the server");
        // the request loop tests STOP at every pass: it must have a truth value
        if (head.equal(py::str("STOP")))
            with_context("key \"STOP\" takes a value that is true or false: ", [&] { truthy(v); });
        py::setattr(self, head, v);
    }, py::arg("ks_"), py::arg("v"));

    // a true coroutine function, so that asyncio and inspect treat it as one
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec("async def setitem(self, ks_, v):\n    self[ks_] = v\n", ns);
    py::object setitem = ns["setitem"];
    setitem.attr("__module__") = kModule;
    setitem.attr("__qualname__") = "Server.setitem";
    cls.attr("setitem") = setitem;

    def_method(cls, "__getitem__", [](py::object self, py::object ks_) -> py::object {
        py::list parts = split_key(ks_);
        py::object head = parts[0];
        refuse_private(head, ks_);
        py::object child;
        if (!read_field(self, head, child)) return py::none();
        if (parts.size() == 2) return child[parts[1]];
        return child;
    }, py::arg("ks_"));

    add_loading(cls);

    def_method(cls, "__del__", [](py::object self) {
        py::object branch = py::getattr(self, "branch", py::none());
        if (!branch.equal(py::str("main"))) return;
        // print from the interpreter's builtins: a node reclaimed while the
        // interpreter shuts down can no longer import modules
        PyObject *builtins = PyEval_GetBuiltins();
        PyObject *print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
        if (!print) return;
        py::reinterpret_borrow<py::object>(print)(node_id_hex(self) + " Server Is Destroyed");
    });

    m.add_object("Server", cls);
}

}  // namespace vesk::servers
