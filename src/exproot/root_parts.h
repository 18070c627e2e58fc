// The methods of `Root`, one concern per file (root_object, root_client,
// root_eval, root_load, root_plan); root.cpp attaches them to the class in
// class-body order.
#pragma once
#include "root.h"

#include <string>

namespace vesk::exproot::rootparts {

// The module object, from the interpreter's module table.
py::object module();
// A name of the module namespace, looked up when used.
py::object mod_attr(const char *name);
// Raises the interpreter's TypeError for positional arguments given to a
// method that takes keyword arguments only.
void refuse_positional(const char *method, const py::args &args);

// root_object.cpp: construction, key access, namespace and macros
void attach_object_init(py::object cls);    // __init__, ctx
void attach_object_keys(py::object cls);    // keys, __setitem__, map, set, __getitem__
void attach_object_keep(py::object cls);    // keep
void attach_object_am(py::object cls);      // am

// root_client.cpp: request socket and finalisation
void attach_client(py::object cls);         // connect, sdrc, wmethod, wbash, qmethod, qbash
void attach_client_del(py::object cls);     // __del__

// root_eval.cpp
void attach_eval(py::object cls);           // eval_hier, eval_str, eval_str_tmp

// root_plan.cpp
void attach_plan(py::object cls);           // order, decide_run_keys, sort, show_order, get_vols, get_opts

// root_load.cpp
void attach_load(py::object cls);           // dict_to_root_rec, load, load_dir

}  // namespace vesk::exproot::rootparts
