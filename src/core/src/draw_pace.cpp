// The bounds a thinned curve reports to its view: those of every point it
// holds (see report_bounds_of_all_points in draw_pace.h), and the finite range
// of a curve's values.
#include "vesk/draw_pace.h"

namespace vesk {

bool finite_range(py::handle values, bool log, double &low, double &high) {
    py::object np = loaded_module("numpy");
    py::object a = np.attr("ascontiguousarray")(values, np.attr("float64"));
    Py_buffer view;
    if (PyObject_GetBuffer(a.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw py::error_already_set();
    const double *d = static_cast<const double *>(view.buf);
    const Py_ssize_t n = view.len / static_cast<Py_ssize_t>(sizeof(double));
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = d[i];
        if (log) {
            if (!(v > 0)) continue;
            v = std::log10(v);
        }
        if (!std::isfinite(v)) continue;
        if (!any) {
            low = high = v;
            any = true;
        } else {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    }
    PyBuffer_Release(&view);
    return any;
}

namespace {

constexpr const char *kKeptBounds = "__all_points_bounds__";

py::object range_or_none(bool found, double low, double high) {
    if (!found) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(low, high);
}

// Whether `curve` draws its data as held, thinned at most: none of
// pyqtgraph's transforms of the data (spectrum, derivative, phase map).
bool draws_data_as_held(py::handle opts) {
    for (const char *mode : {"fftMode", "derivativeMode", "phasemapMode"})
        if (truthy(py::object(opts[mode]))) return false;
    return true;
}

// The bounds along axis `ax` of all points of a thinned `curve`, worked out
// once per data set and log mode; an empty object where pyqtgraph's own
// answer holds.
py::object all_points_bounds(py::handle curve, py::handle ax, py::handle frac, py::handle ortho) {
    py::object opts = curve.attr("opts");
    if (!truthy(py::object(opts["autoDownsample"])) || !ortho.is_none() || !draws_data_as_held(opts))
        return py::object();
    if (!PyLong_CheckExact(ax.ptr()) || PyFloat_AsDouble(frac.ptr()) < 1.0) {
        PyErr_Clear();
        return py::object();
    }
    const long axis = PyLong_AsLong(ax.ptr());
    if (axis != 0 && axis != 1) return py::object();
    if (!truthy(curve.attr("curve").attr("isVisible")()) && !truthy(curve.attr("scatter").attr("isVisible")()))
        return py::make_tuple(py::none(), py::none());
    py::object x = curve.attr("xData"), y = curve.attr("yData");
    if (x.is_none() || y.is_none()) return py::make_tuple(py::none(), py::none());
    py::object log = opts["logMode"];
    const bool logx = truthy(py::object(log[py::int_(0)])), logy = truthy(py::object(log[py::int_(1)]));

    py::object kept = py::getattr(curve, kKeptBounds, py::none());
    if (PyTuple_Check(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 6) {
        py::tuple k = py::reinterpret_borrow<py::tuple>(kept);
        if (k[0].ptr() == x.ptr() && k[1].ptr() == y.ptr() && truthy(k[2]) == logx && truthy(k[3]) == logy)
            return k[4 + axis];
    }
    double lo = 0, hi = 0;
    const bool xfound = finite_range(x, logx, lo, hi);
    py::object xb = range_or_none(xfound, lo, hi);
    const bool yfound = finite_range(y, logy, lo, hi);
    py::object yb = range_or_none(yfound, lo, hi);
    curve.attr(kKeptBounds) = py::make_tuple(x, y, logx, logy, xb, yb);
    return axis == 0 ? xb : yb;
}

}  // namespace

void report_bounds_of_all_points(py::handle curve) {
    py::object own = py::getattr(curve, "__dict__", py::none());
    if (!PyDict_Check(own.ptr()) || PyDict_GetItemString(own.ptr(), "dataBounds")) return;
    py::cpp_function bounds(
        [](py::object self, py::object ax, py::object frac, py::object ortho) -> py::object {
            try {
                py::object found = all_points_bounds(self, ax, frac, ortho);
                if (found) return found;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;  // pyqtgraph's own answer, below
            }
            return py::type::handle_of(self).attr("dataBounds")(self, ax, frac, ortho);
        },
        py::name("dataBounds"), py::arg("self"), py::arg("ax"), py::arg("frac") = 1.0,
        py::arg("orthoRange") = py::none());
    curve.attr("dataBounds") = loaded_module("types").attr("MethodType")(bounds, curve);
}

}  // namespace vesk
