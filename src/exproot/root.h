// C++ forms of the experiment object's per-point operations, for the other
// concerns of the module (the run engine calls these instead of dispatching
// through the Python methods). `self` is a `Root` instance; every function
// behaves exactly as the method of the same name and raises the same errors.
#pragma once
#include "exproot.h"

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
