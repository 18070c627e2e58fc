// Paint buffers of the window's curves that are made again only to grow.
//
// pyqtgraph 0.13 paints a solid line wider than a pixel from an array of
// QLineF, and a curve's symbols from an array of pixmap fragments, each a
// sip.array that it makes anew whenever the number of segments or symbols
// changes: at every paint of a growing curve. PyQt5's sip keeps about a
// hundred bytes of every sip.array made (their data are freed), so a window
// that draws a growing curve twenty times a second grew by some 200 kB a
// minute, for as long as it ran. Each curve therefore gets buffers that are
// made again only when a paint needs more rows than they hold (then twice as
// many), never smaller: once the window's layers have been as long as they
// get, painting makes no array at all. The rows past what a paint needs draw
// nothing new: a line segment repeats the last one, over itself, and a
// symbol's fragment is fully transparent. A pyqtgraph without these buffer
// classes keeps its own.
#include "liveplot.h"

namespace vesk::liveplot {

namespace {

constexpr Py_ssize_t kFewestRows = 256;

// Rows of a buffer that holds `size`: a power of two, kFewestRows at least.
Py_ssize_t rows_for(Py_ssize_t size) {
    Py_ssize_t rows = kFewestRows;
    while (rows < size) rows *= 2;
    return rows;
}

Py_ssize_t index_of(py::handle size) { return steal(PyNumber_Index(size.ptr())).cast<Py_ssize_t>(); }

// The buffer's rows (self.arr, a numpy view of self.objs) hold `size`, made
// larger when they do not; notes `size` as the rows used.
void hold_rows(py::handle self, Py_ssize_t size) {
    if (size > size_of(self.attr("arr"))) self.attr("alloc")(rows_for(size));
    self.attr("used") = size;
}

py::object first_rows(py::handle self, Py_ssize_t size) {
    return self.attr("arr")[py::slice(py::int_(0), py::int_(size), py::none())];
}

py::object pyqtgraph_class(const char *module, const char *name) {
    py::object mod = py::module_::import(module);
    return py::getattr(mod, name, py::none());
}

// LineSegments (pyqtgraph.graphicsItems.PlotCurveItem) that keeps its rows.
py::object spare_segments_class(py::object base) {
    py::object cls = make_class("SpareLineSegments", py::make_tuple(base), py::dict(), kModule);
    // the segments' array and the first `size` rows for pyqtgraph to fill
    def_method(cls, "get", [](py::object self, py::object size) {
        const Py_ssize_t n = index_of(size);
        hold_rows(self, n);
        return py::make_tuple(self.attr("objs"), first_rows(self, n));
    }, py::arg("size"));
    // the rows past those filled repeat the last segment
    def_method(cls, "arrayToLineSegments", [base](py::object self, py::args args, py::kwargs kwargs) {
        self.attr("used") = 0;
        py::object made = base.attr("arrayToLineSegments")(self, *args, **kwargs);
        const Py_ssize_t n = self.attr("used").cast<Py_ssize_t>();
        if (n > 0) {
            py::object arr = self.attr("arr");
            py::object last = arr[py::int_(n - 1)];
            arr[py::slice(py::int_(n), py::none(), py::none())] = last;
        }
        return made;
    });
    return cls;
}

// PixmapFragments (pyqtgraph.graphicsItems.ScatterPlotItem) that keeps its rows.
py::object spare_fragments_class(py::object base) {
    constexpr int kOpacity = 9;  // column of a fragment's opacity
    py::object cls = make_class("SparePixmapFragments", py::make_tuple(base), py::dict(), kModule);
    def_method(cls, "array", [](py::object self, py::object size) {
        const Py_ssize_t n = index_of(size);
        hold_rows(self, n);
        py::object arr = self.attr("arr");
        arr[py::make_tuple(py::slice(py::int_(n), py::none(), py::none()), py::int_(kOpacity))] = 0.0;
        return first_rows(self, n);
    }, py::arg("size"));
    def_method(cls, "draw", [base](py::object self, py::object painter, py::object pixmap) {
        if (truthy(py::getattr(self, "used", py::int_(0)))) base.attr("draw")(self, painter, pixmap);
    }, py::arg("painter"), py::arg("pixmap"));
    return cls;
}

}  // namespace

void keep_paint_buffers(py::handle curves) {
    py::object segments = pyqtgraph_class("pyqtgraph.graphicsItems.PlotCurveItem", "LineSegments");
    py::object fragments = pyqtgraph_class("pyqtgraph.graphicsItems.ScatterPlotItem", "PixmapFragments");
    py::object spare_segments = segments.is_none() ? py::none() : spare_segments_class(segments);
    py::object spare_fragments = fragments.is_none() ? py::none() : spare_fragments_class(fragments);
    for (py::handle curve : curves) {
        py::object line = py::getattr(curve, "curve", py::none());
        py::object scatter = py::getattr(curve, "scatter", py::none());
        if (!spare_segments.is_none() && !line.is_none()) line.attr("_lineSegments") = spare_segments();
        if (!spare_fragments.is_none() && !scatter.is_none() && py::hasattr(scatter, "_pixmapFragments"))
            scatter.attr("_pixmapFragments") = spare_fragments();
    }
}

}  // namespace vesk::liveplot
