// C++ forms of the experiment object's per-point operations, for the other
// concerns of the module (the run engine calls these instead of dispatching
// through the Python methods). `self` is a `Root` instance; every function
// behaves exactly as the method of the same name and raises the same errors.
#pragma once
#include "exproot.h"

#include <string>

namespace vesk::exproot {

// Setting-expression evaluation: "$" references read `self.vb` (eval_str) or
// `self.Temp` (eval_str_tmp), SI numbers are rewritten, and the text is
// evaluated in `self.globals`.
py::object root_eval_str(py::handle self, py::handle s_);
py::object root_eval_str_tmp(py::handle self, py::handle s_);

// Server requests over the object's REQ socket. Each goes through the
// object's `sdrc` attribute, so a replaced `sdrc` is honoured.
py::object root_sdrc(py::handle self, py::handle w);        // self.sdrc(w): one exchange
py::object root_wmethod(py::handle self, py::handle k, py::handle v);  // SET {k: v}
py::object root_wbash(py::handle self, py::handle d);       // SET d
py::object root_qmethod(py::handle self, py::handle k);     // GET [k]
py::object root_qbash(py::handle self, py::handle l);       // GET l

// The server's endpoint as the object connects to it: "tcp://" + addr.
py::object server_endpoint(py::handle self);

// True when `self.<name>` is Root's own method bound to `self`: no instance
// attribute, no subclass, no replacement on Root and no attribute hook of the
// object's class stands in its place. `name` is a text object.
bool is_own_method(py::handle self, py::handle name);

// True for the server's answer to a SET of which some key failed.
inline bool failed_reply(py::handle reply) {
    return PyUnicode_Check(reply.ptr()) &&
           PyUnicode_CompareWithASCIIString(reply.ptr(), "SOME OPERATION FAILED") == 0;
}

// Looks at the reply to a SET that the run engine sent with the keys of
// `request` (a mapping). A reply "SOME OPERATION FAILED" issues a
// RuntimeWarning naming the keys and the server, once per distinct key set
// per run (the sets already reported live in the object's `__warned_sets__`,
// which every run preparation empties). Other replies pass silently.
void check_engine_reply(py::handle self, py::handle reply, py::handle request);
// Forgets the key sets reported so far: called when a run is prepared.
void reset_engine_warnings(py::handle self);
// True the first time `what` (a hashable value) is reported during the run
// now prepared: the run engine's other once-per-run warnings use it.
bool first_run_report(py::handle self, py::handle what);

// While one lives, the object's GETs made in this thread are its run
// engine's: one answered None issues a RuntimeWarning naming the key and the
// server, once per key per run. A script's own GETs still just return None.
// Once it watches the object's request socket (watch_connection: a ZeroMQ
// monitor of the socket that reports disconnections), the object's requests
// on that socket in this thread wait for their reply or a dropped
// connection, whichever comes first: a server stopped or restarted while a
// request waits ends the request with ConnectionError within a slice of the
// wait (kSliceMs) instead of at the end of the time-out. The socket's
// receive time-out is that slice while it is watched; its own comes back
// when the watch ends, and bounds each wait as before.
class RunRequests {
public:
    explicit RunRequests(py::handle self);
    ~RunRequests();
    RunRequests(const RunRequests &) = delete;
    RunRequests &operator=(const RunRequests &) = delete;
    // Starts the watch over `socket`, when it can be watched (it has
    // ZeroMQ's `monitor`); false otherwise. A socket's receives are cut in
    // slices only when it is a ZeroMQ socket.
    bool watch_connection(py::handle socket);
    // True when the monitor holds a disconnection (which it keeps).
    bool connection_event();

    static constexpr long long kSliceMs = 20;
    PyObject *self;  // borrowed: the run engine holds it
    // the watched request socket and its monitor (a PAIR socket of the same
    // context); empty until watched
    py::object socket, monitor;
    bool sliced = false;     // the socket's receives are cut in slices
    long long limit_ms = -1;  // the socket's own receive time-out (-1: none)
    long long slice_ms = -1;  // its receive time-out while watched

private:
    RunRequests *previous_;
};

}  // namespace vesk::exproot

// ---------------------------------------------------------------- the class body
// The methods of `Root`, one concern per file (object, client, eval, load,
// plan); root.cpp attaches them to the class in class-body order.
namespace vesk::exproot::rootparts {

// Raises the interpreter's TypeError for positional arguments given to a
// method that takes keyword arguments only.
void refuse_positional(const char *method, const py::args &args);

// object.cpp: construction, key access, namespace and macros
void register_root_object_init(py::object cls);    // __init__, ctx
void register_root_object_keys(py::object cls);    // keys, __setitem__, map, set, __getitem__
void register_root_object_keep(py::object cls);    // keep
void register_root_object_am(py::object cls);      // am

// client.cpp: request socket and finalisation
void register_root_client(py::object cls);         // connect, sdrc, wmethod, wbash, qmethod, qbash
void register_root_client_del(py::object cls);     // __del__

// eval.cpp
void register_root_eval(py::object cls);           // eval_hier, eval_str, eval_str_tmp

// plan.cpp
void register_root_plan(py::object cls);           // order, decide_run_keys, sort, show_order, get_vols, get_opts

// load.cpp
void register_root_load(py::object cls);           // dict_to_root_rec, load, load_dir

}  // namespace vesk::exproot::rootparts
