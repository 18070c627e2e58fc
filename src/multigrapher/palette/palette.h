// Internal declarations of Vesk.Utils.multigrapher.palette.
#pragma once

#include "vesk/core.h"

namespace vesk::palette {
namespace py = pybind11;

inline constexpr const char *kModule = "Vesk.Utils.multigrapher.palette";

void register_imports(py::module_ &m);    // cm (reloaded twice), multiprocessing, Fore, re, Qt, pg, np
void register_tables(py::module_ &m);     // style, Nroll, forms, COL_UNSEL, palette_colors, widths, SymSize
void register_lists(py::module_ &m);      // once_str_list, check_same, n_card, de_space
void register_order(py::module_ &m);      // ridx
void register_docs(py::module_ &m);       // one-line documentation, for help()
py::object make_forms();                  // the display forms, in their order
}  // namespace vesk::palette
