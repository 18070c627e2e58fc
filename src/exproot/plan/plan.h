// Run planning: evaluation-tree nodes, reference marking, ordering and sweep
// layering, in the C++ forms the experiment object and the run engine call
// directly.
#pragma once
#include "keypaths/keypaths.h"
#include "refs/refs.h"

namespace vesk::exproot {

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

}  // namespace vesk::exproot
