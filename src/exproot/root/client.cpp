// The client side of the instrument-server protocol: one ZeroMQ REQ socket
// per object, one pickled request and one pickled reply per exchange, replies
// decoded by the restricted decoder. Also the object's finalisation.
#include "root/root.h"
#include "vesk/restricted_pickle.h"

#include <algorithm>
#include <chrono>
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
    PyObject *cm, *OP, *sdrc, *socket, *dumps, *protocol, *send, *recv, *SET, *GET, *renew;
};

ClientNames &client_names() {
    static ClientNames names = [] {
        ClientNames n{};
        const char *texts[11] = {"cm",   "OP",   "sdrc", "__socket__", "dumps", "DEFAULT_PROTOCOL",
                                 "send", "recv", "SET",  "GET",        "__renew_socket__"};
        PyObject **slots[11] = {&n.cm,   &n.OP,   &n.sdrc, &n.socket, &n.dumps, &n.protocol,
                                &n.send, &n.recv, &n.SET,  &n.GET,    &n.renew};
        for (int i = 0; i < 11; ++i)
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

// Runs `step`, a step of clearing up on the way out, keeping the error being
// handled: an error of the step itself is dropped, except an interrupt (a
// Ctrl-C that came during it), whose signal is raised anew so that the
// interpreter delivers it at its next chance.
template <typename Step>
void clear_up(Step step) noexcept {
    // a thread the interpreter ends at exit unwinds without its lock:
    // nothing of Python is called then
    if (!PyGILState_Check()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        step();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

py::object exchange(py::handle self, py::handle w);

// The object's namespace (`globals`) holds the object through a weak proxy,
// and binds `w_method` and `q_method` to that proxy: the object a request was
// called on, whichever way it came.
py::object requested_object(py::handle self) {
    if (!PyWeakref_CheckProxy(self.ptr())) return py::reinterpret_borrow<py::object>(self);
    PyObject *o = PyWeakref_GetObject(self.ptr());  // borrowed
    if (!o) throw py::error_already_set();
    if (o == Py_None) raise(PyExc_ReferenceError, "weakly-referenced object no longer exists");
    return py::reinterpret_borrow<py::object>(o);
}

// A renewal of the object's socket is owed while the object's own
// namespace holds "__renew_socket__": from the start of connect() to its end,
// and from an exchange broken off after its request may have gone out until
// a connect() completes. An interrupt (a second Ctrl-C) that cuts a renewal
// short thus leaves the object to the next request, which renews first.
PyObject *instance_dict(py::handle self) {
    PyObject **slot = _PyObject_GetDictPtr(self.ptr());
    return slot ? *slot : nullptr;  // borrowed
}

void owe_renewal(py::handle self) {
    if (PyObject *dict = instance_dict(self)) check(PyDict_SetItem(dict, client_names().renew, Py_True));
}

void renewal_done(py::handle self) {
    PyObject *dict = instance_dict(self);
    if (dict && PyDict_DelItem(dict, client_names().renew) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

bool renewal_owed(py::handle self) {
    PyObject *dict = instance_dict(self);
    if (!dict) return false;
    PyObject *owed = PyDict_GetItemWithError(dict, client_names().renew);  // borrowed
    if (!owed && PyErr_Occurred()) throw py::error_already_set();
    return owed != nullptr;
}

// Makes the object's socket anew: Root.connect, through the object (a
// replacement that does not call Root's own still settles what is owed).
void renew(py::handle self) {
    py::reinterpret_borrow<py::object>(self).attr("connect")();
    renewal_done(self);
}

// Makes the object's socket anew (Root.connect, through the object) after an
// exchange was broken off by `broken` once its request may have gone out: the
// socket would wait for a reply that nobody reads and refuse every later
// send. An error of the renewal itself (a second Ctrl-C meanwhile) is raised
// in place of `broken`, which becomes its context; the renewal stays owed.
void renew_after_broken_exchange(py::handle self, const py::error_already_set &broken) {
    owe_renewal(self);
    try {
        renew(self);
    } catch (py::error_already_set &failed) {
        if (failed.value().ptr() != broken.value().ptr())
            PyException_SetContext(failed.value().ptr(), broken.value().inc_ref().ptr());
        throw;
    }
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

// The watch of the run under way over `sock`, the socket of `self`, when
// its requests are watched in this thread; else null.
RunRequests *watch_over(py::handle self, py::handle sock) {
    RunRequests *watch = running_requests;
    if (!watch || watch->self != self.ptr() || !watch->sliced || watch->socket.ptr() != sock.ptr()) return nullptr;
    return watch;
}

// While a watched receive shortens the socket's time-out for its last
// slice, the watch's slice is put back on every way out.
class SliceKept {
public:
    SliceKept(RunRequests &watch, py::handle sock) : watch_(watch), sock_(sock) {}
    void set(long long ms) {
        if (ms == now_) return;
        sock_.attr("setsockopt")(py::module_::import("zmq").attr("RCVTIMEO"), ms);
        now_ = ms;
    }
    ~SliceKept() {
        if (now_ != watch_.slice_ms) clear_up([&] { set(watch_.slice_ms); });
    }
    SliceKept(const SliceKept &) = delete;
    SliceKept &operator=(const SliceKept &) = delete;

private:
    RunRequests &watch_;
    py::handle sock_;
    long long now_ = watch_.slice_ms;
};

// The reply to the request just sent on `sock`. Outside a watched run, one
// receive bounded by the socket's time-out. In a watched run, the socket's
// time-out is a short slice: a reply that comes within it (what nearly every
// request finds) costs one receive, as outside a run; each slice that passes
// without one looks at the connection's monitor, so that a dropped
// connection ends the wait within a slice (a REQ socket never sends its
// request again after a reconnection, so no reply would come), and the
// slices end at the socket's own time-out with zmq.Again.
py::object receive(py::handle self, py::handle sock) {
    ClientNames &n = client_names();
    RunRequests *watch = watch_over(self, sock);
    if (!watch) return call_method(sock, n.recv, {});
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    SliceKept slice(*watch, sock);
    for (;;) {
        try {
            return call_method(sock, n.recv, {});  // pyzmq releases the GIL while it waits
        } catch (py::error_already_set &e) {
            if (!e.matches(py::module_::import("zmq").attr("Again"))) throw;
            if (watch->connection_event())
                raise(PyExc_ConnectionError,
                      py::str("the connection to the instrument server dropped while a request to {} waited for "
                              "its reply: the server was stopped or restarted, and the reply will not come; the "
                              "run stops here, the points measured before are kept, the point under way is not "
                              "recorded")
                          .format(server_endpoint(self))
                          .cast<std::string>());
            if (watch->limit_ms >= 0) {
                const long long waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
                if (waited >= watch->limit_ms) throw;  // the socket's own time-out passed
                slice.set(std::min(watch->slice_ms, watch->limit_ms - waited));
            }
        }
    }
}

// One exchange on the object's socket.
py::object exchange(py::handle self, py::handle w) {
    ClientNames &n = client_names();
    if (renewal_owed(self)) renew(self);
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
        if (!e.matches(py::module_::import("zmq").attr("ZMQError"))) renew_after_broken_exchange(self, e);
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
            if (!e.matches(zmq.attr("ZMQError"))) renew_after_broken_exchange(self, e);
            throw;
        }
        RunRequests *watch = watch_over(self, sock);
        py::object limit = watch ? py::object(py::int_(watch->limit_ms)) : sock.attr("getsockopt")(zmq.attr("RCVTIMEO"));
        py::object again = zmq.attr("error").attr("Again")();
        again.attr("strerror") =
            py::str("no reply from the instrument server at {} within {} ms").format(server_endpoint(self), limit);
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

RunRequests::~RunRequests() {
    running_requests = previous_;
    if (!monitor) return;
    // the socket gets its own time-out back (unless it was closed: a socket
    // made anew meanwhile has it already), stops reporting to the monitor,
    // and the monitor is closed
    clear_up([&] {
        if (sliced && slice_ms != limit_ms && !truthy(socket.attr("closed")))
            socket.attr("setsockopt")(py::module_::import("zmq").attr("RCVTIMEO"), limit_ms);
    });
    clear_up([&] { socket.attr("monitor")(py::none(), 0); });
    clear_up([&] { monitor.attr("close")(py::arg("linger") = 0); });
}

bool RunRequests::watch_connection(py::handle sock) {
    if (sock.is_none() || !py::hasattr(sock, "monitor")) return false;
    py::module_ zmq = py::module_::import("zmq");
    // ZeroMQ closes sockets asynchronously, so the previous watch's monitor
    // endpoint may still be bound: every watch gets an address of its own
    static unsigned long long watches = 0;
    std::string addr = "inproc://vesk.run-watch." + std::to_string(reinterpret_cast<uintptr_t>(sock.ptr())) + "." +
                       std::to_string(++watches);
    socket = py::reinterpret_borrow<py::object>(sock);
    socket.attr("monitor")(addr, zmq.attr("EVENT_DISCONNECTED"));
    try {
        monitor = socket.attr("context").attr("socket")(zmq.attr("PAIR"));
        monitor.attr("connect")(addr);
    } catch (...) {
        // nothing for the destructor to undo: the socket stops reporting here
        if (!monitor) clear_up([&] { socket.attr("monitor")(py::none(), 0); });
        throw;
    }
    // ZeroMQ times only its own sockets; a stand-in that passes the calls on
    // to one (a script's or a test's wrapper) waits for its replies as it will
    if (!py::isinstance(sock, zmq.attr("Socket"))) return true;
    limit_ms = socket.attr("getsockopt")(zmq.attr("RCVTIMEO")).cast<long long>();
    slice_ms = limit_ms < 0 ? kSliceMs : std::min(kSliceMs, limit_ms);
    sliced = true;
    if (slice_ms != limit_ms) socket.attr("setsockopt")(zmq.attr("RCVTIMEO"), slice_ms);
    return true;
}

bool RunRequests::connection_event() {
    // the monitor reports only disconnections: any event is one; it is left
    // there for the run's own look at the monitor
    return truthy(monitor.attr("poll")(0));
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

namespace {

// The class of the objects' contexts: a ZeroMQ context that holds every
// socket made from it until the socket is closed, and closes them all,
// without lingering, before it terminates. Its termination thus never waits
// on a socket, whatever order the collector finalises a context and its
// sockets in (the collector clears the weak references by which ZeroMQ's own
// context finds its sockets before any finaliser runs). Made once, kept for
// good.
py::object request_context_class() {
    static PyObject *made = nullptr;
    if (made) return py::reinterpret_borrow<py::object>(made);
    // ZeroMQ's contexts take as attributes only names their class has
    py::dict ns;
    ns["_held_sockets"] = py::none();
    py::object cls = make_class("Context", py::make_tuple(py::module_::import("zmq").attr("Context")), ns,
                                "Vesk.Base.exproot");
    // ZeroMQ's own context, as the class was made from it (its methods are
    // also called while the interpreter shuts down, when nothing is imported)
    auto zmq_context = [] {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(
            reinterpret_cast<PyTypeObject *>(made)->tp_base));
    };
    auto held = [](py::handle self) {
        py::object sockets = py::getattr(self, "_held_sockets", py::none());
        if (sockets.is_none()) {
            sockets = py::set();
            py::setattr(self, "_held_sockets", sockets);
        }
        return sockets;
    };
    def_method(cls, "_add_socket", [zmq_context, held](py::object self, py::object socket) {
        zmq_context().attr("_add_socket")(self, socket);
        held(self).attr("add")(socket);
    }, py::arg("socket"));
    def_method(cls, "_rm_socket", [zmq_context](py::object self, py::object socket) {
        zmq_context().attr("_rm_socket")(self, socket);
        py::object sockets = py::getattr(self, "_held_sockets", py::none());
        if (!sockets.is_none()) sockets.attr("discard")(socket);
    }, py::arg("socket"));
    def_method(cls, "destroy", [zmq_context, held](py::object self, py::object linger) {
        if (truthy(self.attr("closed"))) return;
        py::object closing_linger = linger.is_none() ? py::object(py::int_(0)) : linger;
        for (py::handle socket : py::list(held(self)))
            if (!truthy(socket.attr("closed"))) socket.attr("close")(py::arg("linger") = closing_linger);
        zmq_context().attr("destroy")(self, linger);
    }, py::arg("linger") = py::none());
    def_method(cls, "__del__", [](py::object self) {
        if (!truthy(self.attr("closed"))) self.attr("destroy")(py::arg("linger") = 0);
    });
    made = cls.release().ptr();
    return py::reinterpret_borrow<py::object>(made);
}

}  // namespace

void register_root_client(py::object cls) {
    def_method(cls, "connect", [](py::object self) {
        // owed from here until the new socket is connected: an interrupt in
        // between leaves the renewal to the next request
        owe_renewal(self);
        py::module_ zmq = py::module_::import("zmq");
        // the object keeps one context of its own for its life: a socket made
        // anew (after an interrupt) comes from it, and the run's watch over
        // the replaced socket stays valid until the run lets go of it
        py::object context = py::getattr(self, "__context__", py::none());
        if (!py::isinstance(context, zmq.attr("Context")) || truthy(context.attr("closed"))) {
            context = request_context_class()();
            self.attr("__context__") = context;
        }
        py::object sock = context.attr("socket")(zmq.attr("REQ"));
        try {
            // the socket being replaced is closed, so it leaks no pending request
            py::object old = py::getattr(self, "__socket__", py::none());
            if (!old.is_none()) old.attr("close")(py::arg("linger") = 0);
            self.attr("__socket__") = sock;
            // nothing it holds outlives it: its context never waits for it
            sock.attr("setsockopt")(zmq.attr("LINGER"), 0);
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
                    py::str("the instrument server's address {!r} is not of the form HOST:PORT or "
                            "tcp://HOST:PORT (for example 127.0.0.1:5555): the endpoint {} is refused ({})")
                        .format(addr, endpoint, e.value().attr("strerror")));
                raise_from(refused, e);
            }
        } catch (py::error_already_set &) {
            // a socket made here and not handed to the object is closed here
            clear_up([&] {
                if (!py::getattr(self, "__socket__", py::none()).is(sock)) sock.attr("close")(py::arg("linger") = 0);
            });
            throw;
        }
        renewal_done(self);
    });

    def_method(cls, "sdrc", [](py::object self, py::object w) { return exchange(self, w); }, py::arg("w"));
    def_method(cls, "wmethod", [](py::object self, py::object k, py::object v) {
        return root_wmethod(requested_object(self), k, v);
    }, py::arg("k"), py::arg("v"));
    def_method(cls, "wbash", [](py::object self, py::object d) { return root_wbash(self, d); },
               py::arg("d"));
    def_method(cls, "qmethod", [](py::object self, py::object k) { return root_qmethod(requested_object(self), k); },
               py::arg("k"));
    def_method(cls, "qbash", [](py::object self, py::object l) { return root_qbash(self, l); },
               py::arg("l"));
}

void register_root_client_del(py::object cls) {
    def_method(cls, "__del__", [](py::object self) {
        // the run engine's worker is stopped first, so it never meets a closed socket
        self.attr("stop")();
        self.attr("__socket__").attr("close")(py::arg("linger") = 0);
        // then the context, closing what is left of it without waiting, so
        // that its threads and descriptors go with the object
        py::object context = py::getattr(self, "__context__", py::none());
        if (!context.is_none() && !truthy(context.attr("closed"))) context.attr("destroy")(py::arg("linger") = 0);
    });
}

}  // namespace rootparts
}  // namespace vesk::exproot
