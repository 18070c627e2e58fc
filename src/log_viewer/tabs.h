// Pieces shared by the two quick-plot tabs.
#pragma once

#include "viewer.h"

namespace vesk::log_viewer {

// Refills `list` with the texts of `values`, the first one made current as
// soon as it is added.
void fill_list(py::object list, py::object values);

// A single-letter shortcut of `tab` whose activation calls `method` of it.
py::object letter_shortcut(py::object tab, const char *letter, const char *method);

// A push button of `tab` whose click calls `method` of it.
py::object tab_button(py::object tab, const char *text, const char *method);

// Adds the feeding family set_logs/set_vols/set_cns to a tab class; each
// fills the list held in the attribute given here.
void def_feeders(py::object cls, const char *logs, const char *vols, const char *cns);

}  // namespace vesk::log_viewer
