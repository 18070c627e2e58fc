// The client side of the instrument-server protocol: one ZeroMQ REQ socket
// per object, one pickled request and one pickled reply per exchange, replies
// decoded by a restricted unpickler. Also the object's finalisation.
#include "root/root.h"
#include "vesk/restricted_pickle.h"

namespace vesk::exproot {

namespace {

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

// One exchange on the object's socket, replies decoded with `unpickler`.
py::object exchange(py::handle self, py::handle w, py::handle unpickler) {
    py::object sock = self.attr("__socket__");
    py::module_ pickle = py::module_::import("pickle");
    // pickling fails before anything is sent, leaving the socket ready
    py::object data = pickle.attr("dumps")(w, pickle.attr("DEFAULT_PROTOCOL"));
    sock.attr("send")(data);
    // pyzmq releases the GIL while it waits; a time-out raises zmq.Again
    py::object reply = vesk::restricted_loads(unpickler, sock.attr("recv")());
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
    py::object unpickler = vesk::make_restricted_unpickler(kModule);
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
