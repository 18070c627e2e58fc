// Pieces shared by the two quick-plot tabs.
#pragma once

#include "viewer.h"

namespace vesk::log_viewer {

// The buttons "clear", "run" and "add" in row 5 of the tab's grid and the
// letter keys a, c, r and d, each wired to its handler.
void add_buttons(py::object tab);

// Adds the feeding family set_logs/set_vols/set_cns to a tab class; each
// fills the list held in the attribute given here.
void def_feeders(py::object cls, const char *logs, const char *vols, const char *cns);

}  // namespace vesk::log_viewer
