// Internal declarations of Vesk.Utils.multigrapher.boxes.
#pragma once

#include "vesk/core.h"

namespace vesk::boxes {
namespace py = pybind11;

inline constexpr const char *kModule = "Vesk.Utils.multigrapher.boxes";

// A module-level name of this module as it stands now (the names copied
// from palette included).
inline py::object global(const char *name) { return loaded_module(kModule).attr(name); }

// Members that both boxes share: the constructor, __re_init__, set_CN and
// show_info (which prints `label`).
void add_shared_methods(py::handle cls, const char *label);

// The members of `data` as a list, refused with an AssertionError whose text
// begins with "-<box>\n-<op>\n" unless `data` has a length and exactly as
// many members as the box has channel names.
py::list checked_members(py::handle self, py::handle data, const char *box, const char *op);

// The previous generations but the oldest, behind `newest`.
py::list pushed_back(py::handle newest, py::handle box);

void register_point_box(py::module_ &m);  // PointDataBox
void register_trace_box(py::module_ &m);  // TraceDataBox
void register_docs(py::module_ &m);       // one-line documentation, for help()
}  // namespace vesk::boxes
