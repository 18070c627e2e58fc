// What a thinned curve draws: the points it holds reduced to what shows at
// the screen's resolution, for x values in any order and of any spacing
// (see ScreenThinning in draw_pace.h).
//
// The line. The points are taken in their order, in runs of consecutive
// finite points whose x lie within one device pixel of each other: the
// segments of such a run lie in a strip one pixel wide, between the run's
// lowest and highest y, and its first point, its lowest, its highest and its
// last (in their order) draw that strip to the pixel. The segments between
// runs join a last point to the next first point, both kept, so they are
// drawn as they were. A non-finite point breaks the line: the first of each
// run of them is kept, so the break stays. Consecutive points beyond the
// view's left or right edge (by more than any pen reaches) are one run each
// side: none of their segments shows, and the segments entering the view
// from them are kept. So a curve costs at most four points per pixel column
// of the view, whether its x rise evenly, spread over decades, go up and
// down, stay constant or jitter as measured values do.
//
// The symbols. The symbols of a curve with a symbol on every point are drawn
// at one point per device pixel they are centred on (within the view and the
// reach of a symbol around it): they cover what all of them covered, to the
// pixel. Where they crowd so that more than eight per pixel column of the
// view would be drawn (a band of noise), they are drawn one per cell of two
// or more pixels, up to half their size: the symbols overlap there, and the
// edge of the band they cover moves by at most half a cell. They are kept
// apart from the points of the line, which keeps its four points per pixel
// column.
//
// Every kept point is one the curve holds, so zooming in draws the points
// again in full: at a pixel finer than their spacing every point is a run
// of its own.
#include "vesk/draw_pace.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// The value of the curve's downsampling method that hands its drawing to
// this reduction; pyqtgraph's own reduction knows no such method, so the
// display data it passes on are the data held (mapped to the log axes).
constexpr const char *kPixelMethod = "pixels";
constexpr const char *kKeptDisplay = "__thinned_display__";

// How far beyond the view's left or right edge a segment may start and still
// show: more than half the widest pen a window draws with.
constexpr double kLineReach = 16;
// The size taken for symbols whose size is no number (sizes given per point).
constexpr double kUnknownSymbolSize = 64;
// The symbols a curve draws per device pixel column of its view, at most,
// unless they are drawn one per pixel of a cell half their size.
constexpr double kSymbolsPerColumn = 8;
// The largest grid of device pixels whose symbols are reduced; a larger one
// keeps every symbol.
constexpr double kLargestGrid = 64e6;

struct Frame {
    double x0, y0;      // the view's lower left, in the data's units
    double sx, sy;      // device pixels per unit along x and y
    double width, height;  // the view in device pixels
    double symbol_reach;   // device pixels a symbol reaches beyond its centre; < 0 without symbols
};

// Which side of the view a pixel column lies on: -1 left, 1 right, 0 within
// reach of the view.
int side_of(double px, double width) {
    if (px < -kLineReach) return -1;
    if (px > width + kLineReach) return 1;
    return 0;
}

void keep_line(const double *x, const double *y, Py_ssize_t n, const Frame &f, std::vector<uint8_t> &keep) {
    Py_ssize_t i = 0;
    while (i < n) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
            keep[i] = 1;
            while (i < n && !(std::isfinite(x[i]) && std::isfinite(y[i]))) ++i;
            continue;
        }
        const Py_ssize_t first = i;
        double lo = (x[i] - f.x0) * f.sx, hi = lo;
        const int side = side_of(lo, f.width);
        Py_ssize_t low = i, high = i;
        for (++i; i < n && std::isfinite(x[i]) && std::isfinite(y[i]); ++i) {
            const double px = (x[i] - f.x0) * f.sx;
            if (side != 0) {
                if (side_of(px, f.width) != side) break;
            } else {
                const double l = std::min(lo, px), h = std::max(hi, px);
                if (h - l > 1) break;
                lo = l;
                hi = h;
            }
            if (y[i] < y[low]) low = i;
            if (y[i] > y[high]) high = i;
        }
        keep[first] = keep[low] = keep[high] = keep[i - 1] = 1;
    }
}

// Keeps one symbol per cell of `cell` device pixels they are centred on;
// gives how many. False when the grid is too large to keep a bit per cell.
bool keep_symbols_per_cell(const double *x, const double *y, Py_ssize_t n, const Frame &f, double cell,
                           std::vector<uint8_t> &keep, Py_ssize_t &kept) {
    const double sx = f.sx / cell, sy = f.sy / cell, reach = std::ceil(f.symbol_reach / cell);
    const double cols = std::ceil(f.width / cell) + 2 * reach + 1, rows = std::ceil(f.height / cell) + 2 * reach + 1;
    if (!(cols * rows <= kLargestGrid)) return false;
    const Py_ssize_t ncols = static_cast<Py_ssize_t>(cols);
    std::vector<bool> taken(static_cast<size_t>(cols * rows));
    std::fill(keep.begin(), keep.end(), 0);
    kept = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double cx = std::floor((x[i] - f.x0) * sx) + reach, cy = std::floor((y[i] - f.y0) * sy) + reach;
        if (!(cx >= 0 && cx < cols && cy >= 0 && cy < rows)) continue;  // unseen, or not finite
        const size_t at = static_cast<size_t>(static_cast<Py_ssize_t>(cy) * ncols + static_cast<Py_ssize_t>(cx));
        if (taken[at]) continue;
        taken[at] = true;
        keep[i] = 1;
        ++kept;
    }
    return true;
}

// Keeps the symbols of the points: one per device pixel they are centred on,
// or, where more than kSymbolsPerColumn per pixel column of the view would be
// drawn (a band of crowded symbols), one per cell of a few pixels, at most
// half a symbol wide. Returns false when every symbol is to be kept.
bool keep_symbols(const double *x, const double *y, Py_ssize_t n, const Frame &f, std::vector<uint8_t> &keep) {
    const double widest = std::max(1.0, std::floor(f.symbol_reach - 1));  // half the symbol's size
    const double most = kSymbolsPerColumn * f.width;
    Py_ssize_t kept = 0;
    for (double cell = 1;; ++cell) {
        if (!keep_symbols_per_cell(x, y, n, f, cell, keep, kept)) return false;
        if (kept <= most || cell >= widest) return true;
    }
}

// A C-contiguous float64 array of `values` (no copy when it is one already).
py::object as_doubles(py::handle np, py::handle values) {
    return np.attr("ascontiguousarray")(values, np.attr("float64"));
}

struct Doubles {
    Py_buffer view{};
    explicit Doubles(py::handle a, int flags = PyBUF_C_CONTIGUOUS) {
        if (PyObject_GetBuffer(a.ptr(), &view, flags) < 0) throw py::error_already_set();
    }
    ~Doubles() { PyBuffer_Release(&view); }
    Doubles(const Doubles &) = delete;
    Doubles &operator=(const Doubles &) = delete;
    double *data() const { return static_cast<double *>(view.buf); }
    Py_ssize_t size() const { return view.len / static_cast<Py_ssize_t>(sizeof(double)); }
};

py::object gathered(py::handle np, const double *from, const std::vector<uint8_t> &keep, Py_ssize_t kept) {
    py::object out = np.attr("empty")(kept, np.attr("float64"));
    Doubles to(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    double *d = to.data();
    for (size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) *d++ = from[i];
    return out;
}

double number_or(py::handle v, double otherwise) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) return otherwise;
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return otherwise;
    }
    return std::isfinite(d) && d >= 0 ? d : otherwise;
}

// The device pixels of one pixel of the widget that shows `curve`.
double pixel_ratio(py::handle curve) {
    try {
        py::object widget = curve.attr("getViewWidget")();
        if (!widget.is_none()) {
            const double r = widget.attr("devicePixelRatioF")().cast<double>();
            if (std::isfinite(r) && r > 0) return r;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return 1;
}

// The frame the curve is drawn in; false when it cannot be known (no view,
// a view without size or range): the data are then drawn as they are.
bool frame_of(py::handle curve, py::handle opts, Frame &f, py::tuple &key) {
    py::object view = curve.attr("getViewBox")();
    if (view.is_none()) return false;
    py::object range = view.attr("viewRange")();
    const double x0 = range[py::int_(0)][py::int_(0)].cast<double>(), x1 = range[py::int_(0)][py::int_(1)].cast<double>();
    const double y0 = range[py::int_(1)][py::int_(0)].cast<double>(), y1 = range[py::int_(1)][py::int_(1)].cast<double>();
    const double ratio = pixel_ratio(curve);
    const double width = view.attr("width")().cast<double>() * ratio, height = view.attr("height")().cast<double>() * ratio;
    if (!(width >= 1 && height >= 1 && x1 > x0 && y1 > y0) || !std::isfinite(x1 - x0) || !std::isfinite(y1 - y0))
        return false;
    f = Frame{x0, y0, width / (x1 - x0), height / (y1 - y0), width, height, -1};
    if (!py::object(opts["symbol"]).is_none()) {
        // pyqtgraph sizes symbols in pixels unless told otherwise
        if (!truthy(opts.attr("get")("pxMode", true))) return false;
        f.symbol_reach = number_or(opts["symbolSize"], kUnknownSymbolSize) * ratio / 2 + 1;
    }
    key = py::make_tuple(x0, x1, y0, y1, width, height, f.symbol_reach);
    return true;
}

Py_ssize_t count_kept(const std::vector<uint8_t> &keep) {
    Py_ssize_t count = 0;
    for (uint8_t k : keep) count += k;
    return count;
}

// The display data of a thinned curve, from `shown`, the data pyqtgraph
// would display (a PlotDataset): the points of the line (`shown` itself when
// none is left out), and, when the curve has symbols, a tuple (x, y) of the
// points the symbols are drawn at (None where they are those of the line).
std::pair<py::object, py::object> thin_display(py::handle curve, py::object shown) {
    std::pair<py::object, py::object> drawn{shown, py::none()};
    py::object opts = curve.attr("opts");
    if (shown.is_none() || !thinned_to_pixels(opts)) return drawn;
    py::object xs = shown.attr("x"), ys = shown.attr("y");
    if (xs.is_none() || ys.is_none()) return drawn;
    const Py_ssize_t n = PyObject_Length(xs.ptr());
    if (n < 0) throw py::error_already_set();
    if (n < kThinFrom || PyObject_Length(ys.ptr()) != n) return drawn;  // a step curve has one x more
    Frame f{};
    py::tuple key;
    if (!frame_of(curve, opts, f, key)) return drawn;

    py::object kept = py::getattr(curve, kKeptDisplay, py::none());
    if (PyTuple_Check(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 5) {
        py::tuple k = py::reinterpret_borrow<py::tuple>(kept);
        if (k[0].ptr() == xs.ptr() && k[1].ptr() == ys.ptr() && py::object(k[2]).equal(key)) return {k[3], k[4]};
    }
    py::object np = loaded_module("numpy");
    py::object xa = as_doubles(np, xs), ya = as_doubles(np, ys);
    Doubles xd(xa), yd(ya);
    std::vector<uint8_t> keep(static_cast<size_t>(n));
    keep_line(xd.data(), yd.data(), n, f, keep);
    const Py_ssize_t count = count_kept(keep);
    if (count < n) {
        drawn.first = shown.attr("__class__")(gathered(np, xd.data(), keep, count), gathered(np, yd.data(), keep, count));
        drawn.first.attr("containsNonfinite") = shown.attr("containsNonfinite");
    }
    if (f.symbol_reach >= 0) {
        std::fill(keep.begin(), keep.end(), 0);
        if (keep_symbols(xd.data(), yd.data(), n, f, keep)) {
            const Py_ssize_t symbols = count_kept(keep);
            drawn.second = py::make_tuple(gathered(np, xd.data(), keep, symbols), gathered(np, yd.data(), keep, symbols));
        } else {
            drawn.second = py::make_tuple(xs, ys);
        }
    }
    curve.attr(kKeptDisplay) = py::make_tuple(xs, ys, key, drawn.first, drawn.second);
    return drawn;
}

// The symbols of a thinned curve. pyqtgraph hands its scatter the points of
// the line (`setData(x=..., y=...)` from `updateItems`); when those are the
// points of a thinned line, the scatter draws the points kept for its
// symbols instead. Installed on the curve's scatter once, as an attribute of
// the instance; the points to draw are noted on it at every display of the
// curve's data.
constexpr const char *kSymbolsOf = "__thinned_symbols__";

void draw_symbols_kept(py::handle scatter) {
    py::object own = py::getattr(scatter, "__dict__", py::none());
    if (!PyDict_Check(own.ptr()) || PyDict_GetItemString(own.ptr(), "setData")) return;
    py::cpp_function set_data(
        [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
            py::object noted = py::getattr(self, kSymbolsOf, py::none());
            if (PyTuple_Check(noted.ptr()) && PyTuple_GET_SIZE(noted.ptr()) == 3 && kwargs.contains("x") &&
                py::object(kwargs["x"]).ptr() == PyTuple_GET_ITEM(noted.ptr(), 0)) {
                kwargs["x"] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(noted.ptr(), 1));
                kwargs["y"] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(noted.ptr(), 2));
            }
            return py::type::handle_of(self).attr("setData")(self, *args, **kwargs);
        },
        py::name("setData"));
    scatter.attr("setData") = loaded_module("types").attr("MethodType")(set_data, scatter);
}

}  // namespace

void draw_at_screen_resolution(py::handle curve) {
    py::object own = py::getattr(curve, "__dict__", py::none());
    if (!PyDict_Check(own.ptr()) || PyDict_GetItemString(own.ptr(), "_getDisplayDataset")) return;
    py::object scatter = py::getattr(curve, "scatter", py::none());
    if (!scatter.is_none()) draw_symbols_kept(scatter);
    py::cpp_function display(
        [](py::object self) -> py::object {
            py::object shown = py::type::handle_of(self).attr("_getDisplayDataset")(self);
            std::pair<py::object, py::object> drawn{shown, py::none()};
            try {
                drawn = thin_display(self, shown);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;  // drawn as pyqtgraph would
            }
            py::object scatter = py::getattr(self, "scatter", py::none());
            if (!scatter.is_none()) {
                py::object line_x = drawn.first.is_none() ? py::none() : py::object(drawn.first.attr("x"));
                scatter.attr(kSymbolsOf) = drawn.second.is_none()
                                               ? py::object(py::none())
                                               : py::object(py::make_tuple(line_x, drawn.second[py::int_(0)],
                                                                           drawn.second[py::int_(1)]));
            }
            return drawn.first;
        },
        py::name("_getDisplayDataset"), py::arg("self"));
    curve.attr("_getDisplayDataset") = loaded_module("types").attr("MethodType")(display, curve);
}

void thin_to_pixels(py::handle curve, bool on) {
    if (on) {
        report_bounds_of_all_points(curve);
        draw_at_screen_resolution(curve);
        curve.attr("setDownsampling")(py::arg("auto") = true, py::arg("method") = kPixelMethod);
    } else {
        curve.attr("setDownsampling")(py::arg("ds") = 1, py::arg("auto") = false);
    }
}

bool thinned_to_pixels(py::handle opts) {
    return truthy(py::object(opts["autoDownsample"])) &&
           py::object(opts["downsampleMethod"]).equal(py::str(kPixelMethod));
}

}  // namespace vesk
