// Internal declarations of Vesk.Utils.multigrapher.grapher.
#pragma once

#include "vesk/core.h"

namespace vesk::grapher {
namespace py = pybind11;

inline constexpr const char *kModule = "Vesk.Utils.multigrapher.grapher";

// A module-level name of this module as it stands now (palette's names,
// `hasCliper` and `pc` included).
inline py::object global(const char *name) { return loaded_module(kModule).attr(name); }

void register_clipboard(py::module_ &m);                     // hasCliper, pc
py::object make_plot_widget_class(py::module_ &m);           // PW with its constructor, labels, ranging
void keep_symbol_style(py::handle curve);                    // symbol_style.cpp: its pen and brush made once
void register_event_handlers(py::handle cls);                // keys, middle-button copy
void register_destructor(py::handle cls);                    // __del__
void register_docs(py::module_ &m);                          // one-line documentation, for help()
}  // namespace vesk::grapher
