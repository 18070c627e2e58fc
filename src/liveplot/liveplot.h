// Vesk.Utils.liveplot: the real-time measurement window `RTP`, its data sets
// `SNAP` with their display forms, and the message classes that feed it.
#pragma once

#include "vesk/core.h"

namespace vesk::liveplot {

namespace py = pybind11;

constexpr const char *kModule = "Vesk.Utils.liveplot";

// The module as sys.modules holds it now: names are looked up on it when used.
inline py::object this_module() { return loaded_module(kModule); }
inline py::object numpy() { return loaded_module("numpy"); }

// len(o), raising the interpreter's error for an object without a length.
inline Py_ssize_t size_of(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// o[k] of a sequence.
inline py::object item(py::handle seq, Py_ssize_t k) { return steal(PySequence_GetItem(seq.ptr(), k)); }

// messages.cpp: Clear, PRoll, CN, Angle, Points, Traces
void register_messages(py::module_ &m);
// forms.cpp: the table of display forms (name -> function of data and angle)
py::dict make_forms();
// snap.cpp: the data set class SNAP
void register_snap(py::module_ &m);
// window.cpp: the window class RTP; its methods come from the files below
void register_window(py::module_ &m);
// docs.cpp: one-line documentation, for help()
void register_docs(py::module_ &m);

// Methods of RTP, one group per concern, added in the class's declaration order.
void def_channel_keys(py::handle cls);   // keys.cpp: move_y .. move_fy
void def_angle_keys(py::handle cls);     // keys.cpp: rxminus .. keyPressEvent, actions
void def_selection(py::handle cls);      // selection.cpp: RadioClick .. fyOnChanged
void def_angle_slots(py::handle cls);    // keys.cpp: XangOnChanged, YangOnChanged
void def_handling(py::handle cls);       // handling.cpp: update, clear_plot, updatePlot

// A new pen for the curve of history layer `layer` (0 the newest), from the
// window's class tables `colors` and `widths`.
py::object layer_pen(py::handle self, int layer);

// Prints "<where>: <error type>: <error text>" on one line for the error
// being handled (the tick's report of a dropped message).
void report_error(const std::string &where, py::error_already_set &err);

// Rotation sliders count tenths of a degree (3600 a full turn).
double slider_angle(py::handle position);  // radians of a slider position
long slider_position(py::handle angle);    // nearest position of an angle

}  // namespace vesk::liveplot
