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

}  // namespace vesk::exproot

// ---------------------------------------------------------------- the class body
// The methods of `Root`, one concern per file (object, client, eval, load,
// plan); root.cpp attaches them to the class in class-body order.
namespace vesk::exproot::rootparts {

// The module object, from the interpreter's module table.
py::object module();
// A name of the module namespace, looked up when used.
py::object mod_attr(const char *name);
// Raises the interpreter's TypeError for positional arguments given to a
// method that takes keyword arguments only.
void refuse_positional(const char *method, const py::args &args);

// object.cpp: construction, key access, namespace and macros
void attach_object_init(py::object cls);    // __init__, ctx
void attach_object_keys(py::object cls);    // keys, __setitem__, map, set, __getitem__
void attach_object_keep(py::object cls);    // keep
void attach_object_am(py::object cls);      // am

// client.cpp: request socket and finalisation
void attach_client(py::object cls);         // connect, sdrc, wmethod, wbash, qmethod, qbash
void attach_client_del(py::object cls);     // __del__

// eval.cpp
void attach_eval(py::object cls);           // eval_hier, eval_str, eval_str_tmp

// plan.cpp
void attach_plan(py::object cls);           // order, decide_run_keys, sort, show_order, get_vols, get_opts

// load.cpp
void attach_load(py::object cls);           // dict_to_root_rec, load, load_dir

}  // namespace vesk::exproot::rootparts
