// The client side of the instrument-server protocol: one ZeroMQ REQ socket
// per object, one pickled request and one pickled reply per exchange, replies
// decoded by a restricted unpickler. Also the object's finalisation.
#include "root_parts.h"

namespace vesk::exproot {

namespace {

// Globals a reply may name: the protocol's own classes, complex numbers,
// bytes of the old protocols, and the callables numpy pickles its arrays,
// dtypes and scalars with.
bool admitted_global(py::handle module, py::handle name) {
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr())) return false;
    static const struct {
        const char *module;
        const char *name;
    } allowed[] = {
        {"Vesk.Utils.common", "OP"},
        {"Vesk.Utils.common", "ERROR"},
        {"builtins", "complex"},
        {"__builtin__", "complex"},
        {"_codecs", "encode"},  // bytes in protocols 0 to 2
        {"numpy", "ndarray"},
        {"numpy", "dtype"},
        {"numpy.core.multiarray", "_reconstruct"},
        {"numpy.core.multiarray", "scalar"},
        {"numpy.core.numeric", "_frombuffer"},
        {"numpy._core.multiarray", "_reconstruct"},
        {"numpy._core.multiarray", "scalar"},
        {"numpy._core.numeric", "_frombuffer"},
    };
    for (const auto &a : allowed)
        if (PyUnicode_CompareWithASCIIString(module.ptr(), a.module) == 0 &&
            PyUnicode_CompareWithASCIIString(name.ptr(), a.name) == 0)
            return true;
    return false;
}

py::object make_restricted_unpickler() {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::object cls = make_class("RestrictedUnpickler", py::make_tuple(base), py::dict(), kModule);
    // set directly: the inherited find_class is no function pybind11 could overload
    py::cpp_function find_class(
        [](py::object self, py::object module, py::object name) {
            py::module_ pickle = py::module_::import("pickle");
            if (!admitted_global(module, name)) {
                py::object msg = py::str("global '{}.{}' is forbidden").format(module, name);
                PyErr_SetObject(pickle.attr("UnpicklingError").ptr(), msg.ptr());
                throw py::error_already_set();
            }
            return pickle.attr("Unpickler").attr("find_class")(self, module, name);
        },
        py::name("find_class"), py::is_method(cls), py::arg("module"), py::arg("name"));
    py::setattr(cls, "find_class", find_class);
    return cls;
}

// Values of the interpreter's own plain types, whose classes carry no kind tag.
bool is_plain_builtin(py::handle v) {
    PyObject *o = v.ptr();
    return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyBool_Check(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o) ||
           PyBytes_CheckExact(o) || PyComplex_CheckExact(o);
}

py::object request(py::handle self, const char *op, py::object payload) {
    py::object OP = rootparts::mod_attr("cm").attr("OP");
    return self.attr("sdrc")(OP(OP.attr(op), payload));
}

py::object load_with(py::handle unpickler, py::handle data) {
    py::object stream = py::module_::import("io").attr("BytesIO")(data);
    return unpickler(stream).attr("load")();
}

// One exchange on the object's socket, replies decoded with `unpickler`.
py::object exchange(py::handle self, py::handle w, py::handle unpickler) {
    py::object sock = self.attr("__socket__");
    py::module_ pickle = py::module_::import("pickle");
    // pickling fails before anything is sent, leaving the socket ready
    py::object data = pickle.attr("dumps")(w, pickle.attr("DEFAULT_PROTOCOL"));
    sock.attr("send")(data);
    // pyzmq releases the GIL while it waits; a time-out raises zmq.Again
    py::object reply = load_with(unpickler, sock.attr("recv")());
    if (is_plain_builtin(reply)) return reply;  // plain data carries no kind tag
    py::object cm = rootparts::mod_attr("cm");
    py::object tag = cm.attr("ERROR").attr("__maj_type__");
    int is_error = PyObject_IsTrue(cm.attr("isit")(reply, tag).ptr());
    if (is_error < 0) throw py::error_already_set();
    if (is_error == 1) {
        // an error reply is never handed back as a value, not even under -O
        py::object e = py::getattr(reply, "e", py::none());
        raise_assertion(format("Error setting values : {} check server for error ", {to_str(e)}));
    }
    return reply;
}

}  // namespace

py::object restricted_loads(py::handle data) { return load_with(make_restricted_unpickler(), data); }

py::object root_sdrc(py::handle self, py::handle w) { return self.attr("sdrc")(w); }

py::object root_wmethod(py::handle self, py::handle k, py::handle v) {
    py::dict d;
    d[k] = v;
    return request(self, "SET", d);
}

py::object root_wbash(py::handle self, py::handle d) {
    return request(self, "SET", py::reinterpret_borrow<py::object>(d));
}

py::object root_qmethod(py::handle self, py::handle k) {
    py::list l;
    l.append(k);
    return request(self, "GET", l);
}

py::object root_qbash(py::handle self, py::handle l) {
    return request(self, "GET", py::reinterpret_borrow<py::object>(l));
}

namespace rootparts {

void attach_client(py::object cls) {
    def_method(cls, "connect", [](py::object self) {
        py::module_ zmq = py::module_::import("zmq");
        py::object context = zmq.attr("Context")();
        self.attr("__context__") = context;
        py::object sock = context.attr("socket")(zmq.attr("REQ"));
        // the socket being replaced is closed, so it leaks no pending request
        py::object old = py::getattr(self, "__socket__", py::none());
        if (!old.is_none()) old.attr("close")(py::arg("linger") = 0);
        self.attr("__socket__") = sock;
        py::object timeout = self.attr("TIMEOUT");
        sock.attr("setsockopt")(zmq.attr("RCVTIMEO"), timeout);
        sock.attr("setsockopt")(zmq.attr("CONNECT_TIMEOUT"), timeout);
        sock.attr("connect")(py::str("tcp://%s").attr("__mod__")(py::make_tuple(self.attr("addr"))));
    });

    // the decoder class is made once, with the method, and lives as long as it
    py::object unpickler = make_restricted_unpickler();
    def_method(cls, "sdrc", [unpickler](py::object self, py::object w) { return exchange(self, w, unpickler); },
               py::arg("w"));
    def_method(cls, "wmethod", [](py::object self, py::object k, py::object v) {
        return root_wmethod(self, k, v);
    }, py::arg("k"), py::arg("v"));
    def_method(cls, "wbash", [](py::object self, py::object d) { return root_wbash(self, d); },
               py::arg("d"));
    def_method(cls, "qmethod", [](py::object self, py::object k) { return root_qmethod(self, k); },
               py::arg("k"));
    def_method(cls, "qbash", [](py::object self, py::object l) { return root_qbash(self, l); },
               py::arg("l"));
}

void attach_client_del(py::object cls) {
    def_method(cls, "__del__", [](py::object self) {
        // the run engine's worker is stopped first, so it never meets a closed socket
        self.attr("stop")();
        self.attr("__socket__").attr("close")(py::arg("linger") = 0);
    });
}

}  // namespace rootparts
}  // namespace vesk::exproot
