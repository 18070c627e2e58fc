// Pieces shared by the two quick-plot tabs.
#pragma once

#include "viewer.h"

namespace vesk::log_viewer {

// The start of a tab's construction: the QWidget base, the grid `layout`
// installed, no `executer` yet, and `vll_idx`, the grid column of the first
// index list.
void init_tab(py::object tab, int vll_idx);

// The code box `code`, a plain-text editor without line wrap, in row 2 of the
// tab's grid over its first `span` columns.
void add_code_box(py::object tab, int span);

// The buttons "clear", "run" and "add" in row 5 of the tab's grid and the
// letter keys a, c, r and d, each wired to its handler.
void add_buttons(py::object tab);

// Adds the feeding family set_logs/set_vols/set_cns to a tab class; each
// fills the list held in the attribute given here.
void def_feeders(py::object cls, const char *logs, const char *vols, const char *cns);

}  // namespace vesk::log_viewer
