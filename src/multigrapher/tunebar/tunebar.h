// Internal declarations of Vesk.Utils.multigrapher.tunebar.
#pragma once

#include "vesk/core.h"

namespace vesk::tunebar {
namespace py = pybind11;

inline constexpr const char *kModule = "Vesk.Utils.multigrapher.tunebar";

// A module-level name of this module as it stands now (palette's names
// included). Not for use while the module initialises.
inline py::object global(const char *name) { return loaded_module(kModule).attr(name); }

void register_parser(py::module_ &m);        // re_bras, get_matches, xy_pair_from_match
void register_controls(py::module_ &m);      // Combo, FMTCombo, LineEdit
void register_bundle(py::module_ &m);        // SelectionBundle
py::object make_adjustment_bar(py::module_ &m);  // AdjustmentBar: construction, grid, mode
void register_bar_selections(py::handle bar);    // AdjustmentBar: pairs, forms, flags
void register_docs(py::module_ &m);              // one-line documentation, for help()
}  // namespace vesk::tunebar
