// References in setting texts: their syntax, resolution and rewriting, in the
// C++ forms other concerns of the module call directly (planning, the
// experiment object's loading and evaluation, the run engine).
#pragma once
#include <string>
#include <vector>

#include "exproot.h"

namespace vesk::exproot {

// ---------------------------------------------------------------- references

// One reference found in a text: its text as written and its span (code-point
// offsets into the searched text).
struct RefMatch {
    py::object text;
    Py_ssize_t start;
    Py_ssize_t end;
};

// "$" references of `s` (bare forms in text order, then braced forms), with
// their spans. `mach` selects the "&" forms instead.
std::vector<RefMatch> find_refs(py::handle s, bool mach = false);
// get_refs / get_refs_mach: the reference texts only, as a new list.
py::list get_refs(py::handle s);
py::list get_refs_mach(py::handle s);
// The key path inside a reference text ('${a/b}' -> 'a/b', '$a' -> 'a').
py::object ref_str(py::handle s);
// `s` with each match replaced by the matching entry of `repl` (a null object
// keeps the match as written); every match is rewritten where it stands.
py::object replace_refs(py::handle s, const std::vector<RefMatch> &refs,
                        const std::vector<py::object> &repl);

// Rewriting of a loaded document section's "$" references to braced global
// key paths (an alias first, then a key of the section `droot` behind `prx`).
py::object to_global_ref_str(py::handle droot, py::handle md, py::handle prx, py::handle s_);
void to_global_ref_dict(py::handle droot, py::handle md, py::handle prx, py::handle D);
void to_global_ref_list(py::handle droot, py::handle md, py::handle prx, py::handle L);

// Climax mark helpers.
py::object shift_climax(py::handle prx, py::handle s);
void climax_check(py::handle s);

// Resolves a reference path against the tree `r` (relative to the parent of
// `cur_str` first, then from the root); the normalised key path or None.
py::object resolve_path(py::handle r, py::handle cur_str, py::handle path_str, py::handle m);

// ---------------------------------------------------------------- arguments and walkers

// A dictionary argument (subclasses accepted); anything else raises the
// module's argument-type error naming `arg`.
py::dict dict_arg(py::handle o, const char *arg);

// Tree walkers of the module, with a node hook.
py::object walk_get_str(py::handle r, py::handle s, py::handle m);
bool walk_have_str(py::handle r, py::handle s, py::handle m);
bool walk_have_list(py::handle r, py::handle ks, py::handle m);

}  // namespace vesk::exproot
