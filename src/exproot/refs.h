// References in setting texts, evaluation-tree nodes and run planning: the
// C++ forms other concerns of the module call directly (the experiment
// object's loading, evaluation and planning; the run engine).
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

// ---------------------------------------------------------------- nodes

// The IEV class as currently bound in the module.
py::object iev_class();
// IEV.gv, the node hook that makes a node tree walk like a settings tree.
py::object iev_hook();
bool isiev(py::handle v);
py::object toiev(py::handle w);

// ---------------------------------------------------------------- planning

bool is_outer_ref_list(py::handle cur, py::handle ref);
bool is_outer_ref_str(py::handle cur, py::handle ref);
bool is_self_ref_str(py::handle cur_, py::handle ref_);
bool is_brother_ref_str(py::handle cur, py::handle ref);
py::object brother_ref_str(py::handle cur, py::handle ref);
py::tuple handle_refs(py::handle cur_, py::handle refs);
py::tuple mark_ref_rec(py::handle root, py::handle cur, py::handle path);
void mark_ref_extra(py::handle root, py::handle exos);
void clear_ref_kiev(py::handle kiev);
void load_ref_kiev(py::handle kiev);
void clear_ref_liev(py::handle liev);
void load_ref_liev(py::handle liev);
void topo_KAHN(py::handle iev);
py::dict topo_KAHN_dict_iev(py::handle kiev);
py::list topo_KAHN_list_iev(py::handle liev);
void clear_vol_dict(py::handle kiev);
void set_vol_dict(py::handle kiev);
void mark_vol_dict(py::handle kiev);
py::tuple topo_VOL_split(py::handle kiev);
py::dict topo_VOL_dict(py::handle kiev);
py::dict get_vols_iev(py::handle cur, py::handle subStr, py::handle w);
py::dict get_vols_kiev(py::handle kiev, py::handle w);
void dfs_create_list(py::handle cur, py::handle L, py::handle path, py::handle CK);
py::object locate_cab(py::handle CK, py::handle idx);

// ---------------------------------------------------------------- path text

// Key-path text helpers used by the reference code (split at "/" dropping
// empty components, join with "/", append one "/" to a non-empty text).
std::vector<py::object> ref_split(py::handle path);
py::str ref_join(const std::vector<py::object> &parts, size_t n);
py::object ref_slash(py::handle s);

// A dictionary argument (subclasses accepted); anything else raises the
// module's argument-type error naming `arg`.
py::dict dict_arg(py::handle o, const char *arg);

// Tree walkers of the module, with a node hook.
py::object walk_get_str(py::handle r, py::handle s, py::handle m);
bool walk_have_str(py::handle r, py::handle s, py::handle m);
bool walk_have_list(py::handle r, py::handle ks, py::handle m);

}  // namespace vesk::exproot
