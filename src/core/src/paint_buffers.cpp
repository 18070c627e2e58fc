// Kept paint buffers of pyqtgraph curves (see paint_buffers.h).
#include "vesk/paint_buffers.h"

#include <algorithm>
#include <string>

namespace vesk {

namespace {

namespace kept_rows {

constexpr Py_ssize_t kFewest = 256;          // rows of the smallest buffer
constexpr Py_ssize_t kShrinkFactor = 8;      // a buffer this many times a paint's rows is made smaller

// Rows of a buffer that holds `n`: a power of two, kFewest at least.
Py_ssize_t capacity_for(Py_ssize_t n) {
    Py_ssize_t rows = kFewest;
    while (rows < n) rows *= 2;
    return rows;
}

Py_ssize_t index_of(py::handle size) { return steal(PyNumber_Index(size.ptr())).cast<Py_ssize_t>(); }

Py_ssize_t length_of(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// The float64 rows of a buffer (self.arr, a numpy view of self.objs), written in place.
class Rows {
public:
    explicit Rows(py::handle arr) {
        if (PyObject_GetBuffer(arr.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
            throw py::error_already_set();
        if (view_.ndim != 2 || !view_.format || std::string(view_.format) != "d") {
            PyBuffer_Release(&view_);
            raise(PyExc_TypeError, "a paint buffer holds rows of float64");
        }
    }
    ~Rows() { PyBuffer_Release(&view_); }
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;

    Py_ssize_t count() const { return view_.shape[0]; }
    Py_ssize_t width() const { return view_.shape[1]; }
    double *row(Py_ssize_t i) { return static_cast<double *>(view_.buf) + i * width(); }

    void clear() { std::fill(row(0), row(count()), 0.0); }

private:
    Py_buffer view_{};
};

// sip's array object (sip 12: sip.array), as far as the length is concerned.
struct SipArray {
    PyObject_HEAD
    void *data;
    const void *type;
    const char *format;
    size_t stride;
    Py_ssize_t len;
    int flags;
    PyObject *owner;
};

// `objs` as a SipArray, or nullptr when it is no sip.array of that size.
SipArray *as_sip_array(py::handle objs) {
    PyTypeObject *type = Py_TYPE(objs.ptr());
    if (std::string(type->tp_name) != "sip.array" || type->tp_basicsize != sizeof(SipArray)) return nullptr;
    return reinterpret_cast<SipArray *>(objs.ptr());
}

// Whether `objs`, a sip.array whose rows numpy sees as `arr`, is laid out as
// SipArray, and its length can be set: checked on an array made for the check.
bool length_settable(py::handle objs, py::handle arr) {
    SipArray *a = as_sip_array(objs);
    if (!a) return false;
    const Py_ssize_t made = length_of(objs);
    Rows rows(arr);
    if (made < 2 || a->data != rows.row(0) || a->len != made || rows.count() != made ||
        a->stride != static_cast<size_t>(rows.width()) * sizeof(double))
        return false;
    a->len = made - 1;
    const bool follows = length_of(objs) == made - 1;
    a->len = made;
    return follows;
}

// Makes the buffer `self` hold `n` rows (made again, cleared, when it holds
// fewer or far more), notes `n` as the rows used, and makes its sip.array
// report them.
void hold(py::handle self, Py_ssize_t n) {
    const Py_ssize_t rows = length_of(self.attr("arr"));
    if (n > rows || (rows > kFewest && n * kShrinkFactor < rows)) {
        self.attr("alloc")(capacity_for(n));
        Rows(self.attr("arr")).clear();
    }
    SipArray *objs = as_sip_array(self.attr("objs"));
    if (!objs) raise(PyExc_TypeError, "a kept paint buffer holds a sip.array");
    objs->len = std::min(n, length_of(self.attr("arr")));
    self.attr("used") = n;
}

py::object first_rows(py::handle self, Py_ssize_t n) {
    return self.attr("arr")[py::slice(py::int_(0), py::int_(n), py::none())];
}

// LineSegments (pyqtgraph.graphicsItems.PlotCurveItem) with kept rows.
py::object kept_segments_class(py::object base, const char *module) {
    py::object cls = make_class("KeptLineSegments", py::make_tuple(base), py::dict(), module);
    // the array Qt draws and the `size` rows for pyqtgraph to fill
    def_method(cls, "get", [](py::object self, py::object size) {
        const Py_ssize_t n = index_of(size);
        hold(self, n);
        return py::make_tuple(self.attr("objs"), first_rows(self, n));
    }, py::arg("size"));
    return cls;
}

// PixmapFragments (pyqtgraph.graphicsItems.ScatterPlotItem) with kept rows.
py::object kept_fragments_class(py::object base, const char *module) {
    py::object cls = make_class("KeptPixmapFragments", py::make_tuple(base), py::dict(), module);
    // the `size` rows for pyqtgraph to fill, which Qt draws
    def_method(cls, "array", [](py::object self, py::object size) {
        const Py_ssize_t n = index_of(size);
        hold(self, n);
        return first_rows(self, n);
    }, py::arg("size"));
    def_method(cls, "draw", [](py::object self, py::object painter, py::object pixmap) {
        if (truthy(py::getattr(self, "used", py::int_(0))))
            painter.attr("drawPixmapFragments")(self.attr("objs"), pixmap);
    }, py::arg("painter"), py::arg("pixmap"));
    return cls;
}

// The buffer class `name` of the pyqtgraph module, when its buffers are
// sip.arrays whose length can be set; None otherwise.
py::object sip_buffer_class(const char *module, const char *name) {
    py::object found = py::getattr(py::module_::import(module), name, py::none());
    if (found.is_none()) return found;
    py::object probe = found();
    if (!truthy(py::getattr(probe, "use_sip_array", py::bool_(false)))) return py::none();
    probe.attr("alloc")(3);
    return length_settable(probe.attr("objs"), probe.attr("arr")) ? found : py::none();
}

}  // namespace kept_rows

}  // namespace

void keep_paint_buffers(py::handle curves, const char *module) {
    using namespace kept_rows;
    py::object segments = sip_buffer_class("pyqtgraph.graphicsItems.PlotCurveItem", "LineSegments");
    py::object fragments = sip_buffer_class("pyqtgraph.graphicsItems.ScatterPlotItem", "PixmapFragments");
    py::object kept_segments = segments.is_none() ? py::none() : kept_segments_class(segments, module);
    py::object kept_fragments = fragments.is_none() ? py::none() : kept_fragments_class(fragments, module);
    for (py::handle curve : curves) {
        py::object line = py::getattr(curve, "curve", py::none());
        py::object scatter = py::getattr(curve, "scatter", py::none());
        if (!kept_segments.is_none() && !line.is_none()) line.attr("_lineSegments") = kept_segments();
        if (!kept_fragments.is_none() && !scatter.is_none() && has_attr(scatter, "_pixmapFragments"))
            scatter.attr("_pixmapFragments") = kept_fragments();
    }
}

}  // namespace vesk
