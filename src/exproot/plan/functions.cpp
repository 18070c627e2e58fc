// Module bindings of run planning: node wrapping, path predicates, reference
// marking, Kahn ordering, sweep layering, flattening and position lookup.
#include "plan/plan.h"

namespace vesk::exproot {

// The lambdas take owned objects, which keeps each argument alive while the planning function
// works on it through a plain handle.
void register_planning(py::module_ &m) {
    using py::arg;
    using O = py::object;
    def_function(m, "isiev", [](O v) { return isiev(v); }, arg("v"));
    def_function(m, "toiev", [](O w) { return toiev(w); }, arg("w"));
    def_function(m, "is_outer_ref_list", [](O cur, O ref) { return is_outer_ref_list(cur, ref); },
                 arg("cur"), arg("ref"));
    def_function(m, "is_outer_ref_str", [](O cur, O ref) { return is_outer_ref_str(cur, ref); },
                 arg("cur"), arg("ref"));
    def_function(m, "is_self_ref_str", [](O cur_, O ref_) { return is_self_ref_str(cur_, ref_); },
                 arg("cur_"), arg("ref_"));
    def_function(m, "is_brother_ref_str", [](O cur, O ref) { return is_brother_ref_str(cur, ref); },
                 arg("cur"), arg("ref"));
    def_function(m, "brother_ref_str", [](O cur, O ref) { return brother_ref_str(cur, ref); },
                 arg("cur"), arg("ref"));
    def_function(m, "handle_refs", [](O cur_, O refs) { return handle_refs(cur_, refs); },
                 arg("cur_"), arg("refs"));
    // Returns a pair: the resolved references that leave the parent of `cur`, and whether its
    // subtree holds a sweep value. It also rewrites text leaves in place and records the edges, so
    // it must run before any ordering.
    def_function(m, "mark_ref_rec", [](O root, O cur, O path) { return mark_ref_rec(root, cur, path); },
                 arg("root"), arg("cur"), arg("path"));
    // An entry ("a", "b") makes b wait for a; an entry with a path that does not exist in the tree
    // is skipped.
    def_function(m, "mark_ref_extra", [](O root, O exos) { mark_ref_extra(root, exos); },
                 arg("root"), arg("exos"));
    def_function(m, "clear_ref_kiev", [](O kiev) { clear_ref_kiev(kiev); }, arg("kiev"));
    // Builds the run edges from `iRefI` alone and drops names that are not keys of `kiev`, which
    // lets part of a level be ordered by itself.
    def_function(m, "load_ref_kiev", [](O kiev) { load_ref_kiev(kiev); }, arg("kiev"));
    def_function(m, "clear_ref_liev", [](O liev) { clear_ref_liev(liev); }, arg("liev"));
    // Unlike the dictionary form, this copies both recorded edge lists as they stand, without
    // checking the names.
    def_function(m, "load_ref_liev", [](O liev) { load_ref_liev(liev); }, arg("liev"));
    def_function(m, "topo_KAHN_dict_iev", [](O kiev) { return topo_KAHN_dict_iev(kiev); }, arg("kiev"));
    def_function(m, "topo_KAHN_list_iev", [](O liev) { return topo_KAHN_list_iev(liev); }, arg("liev"));
    // A dictionary node gets a reordered dictionary as its `v`; a list keeps its element order and
    // gets the evaluation order as indices in `order`.
    def_function(m, "topo_KAHN", [](O iev) { topo_KAHN(iev); }, arg("iev"));
    def_function(m, "clear_vol_dict", [](O kiev) { clear_vol_dict(kiev); }, arg("kiev"));
    def_function(m, "set_vol_dict", [](O kiev) { set_vol_dict(kiev); }, arg("kiev"));
    def_function(m, "mark_vol_dict", [](O kiev) { mark_vol_dict(kiev); }, arg("kiev"));
    def_function(m, "topo_VOL_split", [](O kiev) { return topo_VOL_split(kiev); }, arg("kiev"));
    def_function(m, "topo_VOL_dict", [](O kiev_) { return topo_VOL_dict(kiev_); }, arg("kiev_"));
    def_function(m, "get_vols_iev", [](O cur, O subStr, O w) { return get_vols_iev(cur, subStr, w); },
                 arg("cur"), arg("subStr") = py::str(""), arg("w") = py::str("vol"));
    def_function(m, "get_vols_kiev", [](O kiev, O w) { return get_vols_kiev(kiev, w); },
                 arg("kiev"), arg("w") = py::str("vol"));
    // one position table shared by every call that omits CK
    def_function(m, "dfs_create_list", [](O cur, O L, O path, O CK) { dfs_create_list(cur, L, path, CK); },
                 arg("cur"), arg("L"), arg("path") = py::str(""), arg("CK") = py::dict());
    def_function(m, "locate_cab", [](O CK, O idx) { return locate_cab(CK, idx); }, arg("CK"), arg("idx"));
}

}  // namespace vesk::exproot
