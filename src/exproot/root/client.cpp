// The client side of the instrument-server protocol: one ZeroMQ REQ socket
// per object, one pickled request and one pickled reply per exchange, replies
// decoded by the restricted decoder. Also the object's finalisation.
#include "root/root.h"
#include "vesk/restricted_pickle.h"

#include <cstring>

namespace vesk::exproot {

namespace {

constexpr const char *kScheme = "tcp://";  // the transport of the request socket

// A class that has no attribute `__maj_type__` at all (none of its own or its
// bases', and a plain metaclass that adds none): the replies of numpy
// numbers and arrays, which the common case of a GET brings.
bool untagged_class(PyObject *o) {
    PyTypeObject *cls = Py_TYPE(o);
    if (Py_TYPE(reinterpret_cast<PyObject *>(cls)) != &PyType_Type) return false;
    static PyObject *const name = kept_name("__maj_type__");
    return _PyType_Lookup(cls, name) == nullptr;  // borrowed; sets no error
}

// Values of the interpreter's own plain types, and of classes without a kind
// tag: no reply of theirs can be the server's error reply.
bool is_plain_builtin(py::handle v) {
    PyObject *o = v.ptr();
    return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyBool_Check(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o) ||
           PyBytes_CheckExact(o) || PyComplex_CheckExact(o) || untagged_class(o);
}

// Names read at every request, interned once and kept alive for good
// (never released: nothing of theirs runs after the interpreter finalises).
struct ClientNames {
    PyObject *cm, *OP, *sdrc, *socket, *dumps, *protocol, *send, *recv, *SET, *GET;
};

ClientNames &client_names() {
    static ClientNames names = [] {
        ClientNames n{};
        const char *texts[10] = {"cm",   "OP",   "sdrc", "__socket__", "dumps", "DEFAULT_PROTOCOL",
                                 "send", "recv", "SET",  "GET"};
        PyObject **slots[10] = {&n.cm,   &n.OP,   &n.sdrc, &n.socket, &n.dumps, &n.protocol,
                                &n.send, &n.recv, &n.SET,  &n.GET};
        for (int i = 0; i < 10; ++i)
            if (!(*slots[i] = PyUnicode_InternFromString(texts[i]))) throw py::error_already_set();
        return n;
    }();
    return names;
}

py::object call(py::handle fn, std::initializer_list<PyObject *> args) {
    PyObject *v = PyObject_Vectorcall(fn.ptr(), const_cast<PyObject **>(args.begin()), args.size(), nullptr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object exchange(py::handle self, py::handle w);

// Makes the object's socket anew (Root.connect, through the object), keeping
// the error being handled; a failure here leaves the socket as it was. Used
// when an exchange was broken off after its request may have gone out: the
// socket would wait for a reply that nobody reads and refuse every later send.
void reconnect_after_broken_exchange(py::handle self) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        py::reinterpret_borrow<py::object>(self).attr("connect")();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// `op` is "SET" or "GET".
py::object request(py::handle self, const char *op, py::object payload) {
    ClientNames &n = client_names();
    py::object OP = module_attr(module_attr(exproot_module(), n.cm), n.OP);
    py::object w = call(OP, {get_attr(OP, op[0] == 'S' ? n.SET : n.GET).ptr(), payload.ptr()});
    // Root's own sdrc goes straight to the exchange; a replacement (subclass
    // or instance attribute) is called as it is
    if (is_own_method(self, n.sdrc)) return exchange(self, w);
    return call(get_attr(self, n.sdrc), {w.ptr()});
}

// The run engine's requests in this thread (see RunRequests).
thread_local RunRequests *running_requests = nullptr;

// The reply to the request just sent on `sock`. Outside a watched run, one
// receive bounded by the socket's time-out. In a watched run, the wait also
// ends when the connection drops: a REQ socket never sends its request again
// after a reconnection, so no reply would come before the time-out.
py::object receive(py::handle self, py::handle sock) {
    ClientNames &n = client_names();
    RunRequests *watch = running_requests;
    if (!watch || watch->self != self.ptr() || !watch->socket || watch->socket.ptr() != sock.ptr())
        return call_method(sock, n.recv, {});
    // pyzmq's poll releases the GIL while it waits
    py::object ready = watch->poll(watch->timeout);
    bool reply = false, dropped = false;
    for (py::handle event : ready) {
        py::handle which = py::reinterpret_borrow<py::tuple>(event)[0];
        if (which.ptr() == sock.ptr()) reply = true;
        else if (which.ptr() == watch->monitor.ptr()) dropped = true;
    }
    if (dropped && !reply)
        raise(PyExc_ConnectionError,
              py::str("the connection to the instrument server dropped while a request to {} waited for its "
                      "reply: the server was stopped or restarted, and the reply will not come; the run stops "
                      "here, the points measured before are kept, the point under way is not recorded")
                  .format(server_endpoint(self))
                  .cast<std::string>());
    // a reply waits, or the time-out passed: a receive that does not wait
    // takes the reply or raises zmq.Again
    return call_method(sock, n.recv, {watch->noblock});
}

// One exchange on the object's socket.
py::object exchange(py::handle self, py::handle w) {
    ClientNames &n = client_names();
    py::object sock = get_attr(self, n.socket);
    py::object pickle = loaded_module("pickle");
    // pickling fails before anything is sent, leaving the socket ready
    py::object data = call(module_attr(pickle, n.dumps), {w.ptr(), module_attr(pickle, n.protocol).ptr()});
    try {
        call_method(sock, n.send, {data.ptr()});
    } catch (py::error_already_set &e) {
        // an interrupt (Ctrl-C) raised from the send may come after the
        // message was handed over: the next request gets a socket made anew.
        // ZeroMQ's own refusals (a socket still waiting after a time-out)
        // leave the socket as it is.
        if (!e.matches(py::module_::import("zmq").attr("ZMQError"))) reconnect_after_broken_exchange(self);
        throw;
    }
    // pyzmq releases the GIL while it waits; a time-out raises zmq.Again,
    // given a text that names the server and the time-out
    py::object raw;
    try {
        raw = receive(self, sock);
    } catch (py::error_already_set &e) {
        py::module_ zmq = py::module_::import("zmq");
        if (!e.matches(zmq.attr("error").attr("Again"))) {
            // the wait was broken off (Ctrl-C, a notebook's interrupt, a
            // dropped connection): the reply is left unread, so the next
            // request gets a socket made anew instead of one that refuses to
            // send
            if (!e.matches(zmq.attr("ZMQError"))) reconnect_after_broken_exchange(self);
            throw;
        }
        py::object again = zmq.attr("error").attr("Again")();
        again.attr("strerror") =
            py::str("no reply from the instrument server at {} within {} ms")
                .format(server_endpoint(self), sock.attr("getsockopt")(zmq.attr("RCVTIMEO")));
        raise_from(again, e);
    }
    py::object reply = vesk::restricted_loads(raw);
    if (is_plain_builtin(reply)) return reply;  // plain data carries no kind tag
    py::object cm = exproot_module().attr("cm");
    py::object tag = cm.attr("ERROR").attr("__maj_type__");
    int is_error = PyObject_IsTrue(cm.attr("isit")(reply, tag).ptr());
    if (is_error < 0) throw py::error_already_set();
    if (is_error == 1) {
        // an error reply is never handed back as a value, not even under -O
        // the text comes from the server: cut before it is made
        constexpr size_t kShownError = 2000;
        py::object e = py::getattr(reply, "e", py::none());
        raise_assertion(format("Error setting values : {} check server for error ", {bounded_text(e, kShownError)}));
    }
    return reply;
}

}  // namespace

namespace {
PyObject *own_methods = nullptr;  // Root's namespace as the module made it; kept for good
}  // namespace

void remember_own_methods(py::handle root) {
    PyObject *made = PyDict_Copy(reinterpret_cast<PyTypeObject *>(root.ptr())->tp_dict);
    if (!made) throw py::error_already_set();
    Py_XSETREF(own_methods, made);
}

bool is_own_method(py::handle self, py::handle name) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (!own_methods || type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject *own = PyDict_GetItemWithError(own_methods, name.ptr());  // borrowed
    if (!own) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (_PyType_Lookup(type, name.ptr()) != own) return false;  // borrowed; sets no error
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();  // no instance namespace: nothing shadows the method
        return true;
    }
    int shadowed = PyDict_Contains(dict, name.ptr());
    Py_DECREF(dict);
    return check(shadowed) == 0;
}

py::object root_sdrc(py::handle self, py::handle w) { return self.attr("sdrc")(w); }

py::object server_endpoint(py::handle self) {
    return py::str(kScheme) + py::str("%s").attr("__mod__")(py::make_tuple(self.attr("addr")));
}

void reset_engine_warnings(py::handle self) { py::setattr(self, "__warned_sets__", py::set()); }

namespace {

// True the first time `what` is reported since the run was prepared: the
// reports so far live in the object's `__warned_sets__`.
bool first_report(py::handle self, py::handle what) {
    py::object warned = py::getattr(self, "__warned_sets__", py::none());
    if (!PyAnySet_Check(warned.ptr())) {
        warned = py::set();
        py::setattr(self, "__warned_sets__", warned);
    }
    if (check(PySet_Contains(warned.ptr(), what.ptr())) == 1) return false;
    check(PySet_Add(warned.ptr(), what.ptr()));
    return true;
}

// " during run LOG_n of FILE" once the run has its name, else "": the run's
// own name makes every run's report a warning of its own, also for the
// filters that show a warning text once.
py::str during_run(py::handle self) {
    py::object run_key = py::getattr(self, "LOG_KEY", py::none());
    py::object data_file = py::getattr(self, "DATA_FILE", py::none());
    if (PyUnicode_Check(run_key.ptr()) && truthy(run_key) && PyUnicode_Check(data_file.ptr()) && truthy(data_file))
        return py::str(" during run {} of {}").format(run_key, data_file);
    return py::str("");
}

// A GET of the run engine answered None: the server has nothing under the
// key. Reported once per key per run.
void warn_nothing_under(py::handle self, py::handle key) {
    py::str text(key);
    if (!first_report(self, py::make_tuple(py::str("GET"), text))) return;
    runtime_warning(py::str("the instrument server at {} has nothing under '{}'{} (a GET of that key answered None)")
                        .format(server_endpoint(self), text, during_run(self)));
}

}  // namespace

bool first_run_report(py::handle self, py::handle what) { return first_report(self, what); }

RunRequests::RunRequests(py::handle self) : self(self.ptr()), previous_(running_requests) {
    running_requests = this;
}
RunRequests::~RunRequests() { running_requests = previous_; }

void RunRequests::watch_connection(py::handle sock, py::handle watcher) {
    py::module_ zmq = py::module_::import("zmq");
    // ZeroMQ polls only its own sockets; a stand-in that passes the calls on
    // to one (a script's or a test's wrapper) waits for its replies as it will
    if (!py::isinstance(sock, zmq.attr("Socket"))) return;
    py::object polls = zmq.attr("Poller")();
    polls.attr("register")(sock, zmq.attr("POLLIN"));
    polls.attr("register")(watcher, zmq.attr("POLLIN"));
    py::object limit = sock.attr("getsockopt")(zmq.attr("RCVTIMEO"));
    timeout = limit.cast<long long>() < 0 ? py::none() : limit;
    noblock = zmq.attr("NOBLOCK");
    socket = py::reinterpret_borrow<py::object>(sock);
    monitor = py::reinterpret_borrow<py::object>(watcher);
    poll = polls.attr("poll");
}

void check_engine_reply(py::handle self, py::handle reply, py::handle request) {
    // the per-point path: one text comparison when the server answers
    if (!failed_reply(reply)) return;
    py::list keys(py::reinterpret_borrow<py::object>(request));
    py::object key_set = py::reinterpret_steal<py::object>(PyFrozenSet_New(keys.ptr()));
    if (!key_set) throw py::error_already_set();
    if (!first_report(self, key_set)) return;
    py::list quoted;
    for (py::handle k : keys) quoted.append(py::str("\"{}\"").format(k));
    runtime_warning(py::str("the instrument server at {} answered \"SOME OPERATION FAILED\" to the setting of {}{}"
                            " (its own output names the failure)")
                        .format(server_endpoint(self), py::str(", ").attr("join")(quoted), during_run(self)));
}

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
    py::object reply = request(self, "GET", l);
    // a GET that the run engine makes in this thread, answered None
    if (reply.is_none() && running_requests && running_requests->self == self.ptr()) warn_nothing_under(self, k);
    return reply;
}

py::object root_qbash(py::handle self, py::handle l) {
    return request(self, "GET", py::reinterpret_borrow<py::object>(l));
}

namespace rootparts {

void register_root_client(py::object cls) {
    def_method(cls, "connect", [](py::object self) {
        py::module_ zmq = py::module_::import("zmq");
        // the object keeps one context of its own for its life: a socket made
        // anew (after an interrupt) comes from it, so no context is left for
        // the collector to reclaim unclosed, and the run's watch over the
        // replaced socket stays valid until the run lets go of it
        py::object context = py::getattr(self, "__context__", py::none());
        if (!py::isinstance(context, zmq.attr("Context")) || truthy(context.attr("closed"))) {
            context = zmq.attr("Context")();
            self.attr("__context__") = context;
        }
        py::object sock = context.attr("socket")(zmq.attr("REQ"));
        // the socket being replaced is closed, so it leaks no pending request
        py::object old = py::getattr(self, "__socket__", py::none());
        if (!old.is_none()) old.attr("close")(py::arg("linger") = 0);
        self.attr("__socket__") = sock;
        py::object timeout = self.attr("TIMEOUT");
        sock.attr("setsockopt")(zmq.attr("RCVTIMEO"), timeout);
        sock.attr("setsockopt")(zmq.attr("CONNECT_TIMEOUT"), timeout);
        // "tcp://HOST:PORT", the form the endpoint takes, is the address HOST:PORT
        py::object addr = self.attr("addr");
        if (PyUnicode_Check(addr.ptr()) && truthy(addr.attr("startswith")(kScheme)))
            self.attr("addr") = addr = addr[py::slice(py::int_(std::strlen(kScheme)), py::none(), py::none())];
        py::object endpoint = server_endpoint(self);
        try {
            sock.attr("connect")(endpoint);
        } catch (py::error_already_set &e) {
            if (!e.matches(zmq.attr("ZMQError"))) throw;
            // zmq's own text ("Invalid argument") does not say what is wrong
            py::object refused = zmq.attr("ZMQError")(
                e.value().attr("errno"),
                py::str("the instrument server's address {!r} is not of the form HOST:PORT or tcp://HOST:PORT "
                        "(for example 127.0.0.1:5555): the endpoint {} is refused ({})")
                    .format(addr, endpoint, e.value().attr("strerror")));
            raise_from(refused, e);
        }
    });

    def_method(cls, "sdrc", [](py::object self, py::object w) { return exchange(self, w); }, py::arg("w"));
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

void register_root_client_del(py::object cls) {
    def_method(cls, "__del__", [](py::object self) {
        // the run engine's worker is stopped first, so it never meets a closed socket
        self.attr("stop")();
        self.attr("__socket__").attr("close")(py::arg("linger") = 0);
        // then the context, closing what is left of it without waiting:
        // left to the collector it would be reclaimed unclosed (a
        // ResourceWarning at a script's exit)
        py::object context = py::getattr(self, "__context__", py::none());
        if (!context.is_none() && !truthy(context.attr("closed"))) context.attr("destroy")(py::arg("linger") = 0);
    });
}

}  // namespace rootparts
}  // namespace vesk::exproot
