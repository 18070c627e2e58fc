// PW: construction with one curve per generation, channel labels and ranging.
#include "grapher.h"

#include "vesk/paint_buffers.h"

namespace vesk::grapher {

namespace {
void init_plot_widget(py::handle cls, py::object self, py::object rt, py::object min_h) {
    self.attr("rt") = rt;
    self.attr("xname") = py::str("");
    self.attr("yname") = py::str("");
    base_of(cls, self).attr("__init__")();
    self.attr("setMinimumHeight")(min_h);
    self.attr("showGrid")(py::arg("x") = true, py::arg("y") = true);
    self.attr("setBackground")(global("COL_UNSEL"));
    self.attr("plotItem").attr("vb").attr("autoRange")();

    py::object QLabel = global("QLabel");
    py::object xl = QLabel(self);
    self.attr("XLabel") = xl;
    xl.attr("setText")("X:");
    xl.attr("move")(0, 5);
    py::object yl = QLabel(self);
    self.attr("YLabel") = yl;
    yl.attr("setText")("Y:");
    yl.attr("move")(0, 35);

    py::dict plots;
    self.attr("plots") = plots;
    self.attr("clippos1") = 0;
    self.attr("clippos2") = 0;
    self.attr("range_select") = false;

    // oldest generation first: the newest curve is added last and drawn on top.
    // connect="finite" leaves non-finite points out of the line: pyqtgraph
    // fails at every paint of a wide line whose points are all non-finite
    // when it has not been told so.
    py::object widths = global("widths");
    py::object sym_size = global("SymSize");
    for (py::handle g : global("ridx")) {
        py::object color = self.attr("rt").attr("clr")[g];
        py::dict pen;
        pen["color"] = color;
        pen["width"] = widths[g];
        py::dict symbol_pen;
        symbol_pen["width"] = 0;
        symbol_pen["color"] = color;
        py::dict style;
        style["pen"] = pen;
        style["symbolBrush"] = color;
        style["symbolPen"] = symbol_pen;
        style["symbolSize"] = sym_size[g];
        style["connect"] = "finite";
        // a symbol of size 0 shows nothing, yet pyqtgraph would lay out a
        // spot for every point of the curve at each redraw (most of the cost
        // of redrawing older generations): such a curve gets no symbol
        if (!truthy(sym_size[g])) style["symbol"] = py::none();
        py::object curve = self.attr("plot")(py::list(), py::list(), **style);
        keep_symbol_style(curve);
        plots[g] = curve;
    }
    keep_paint_buffers(plots.attr("values")(), kModule);
    self.attr("update")();
}
}  // namespace

py::object make_plot_widget_class(py::module_ &m) {
    py::object cls = make_class("PW", py::make_tuple(m.attr("pg").attr("PlotWidget")), py::dict(), kModule);
    py::handle c = cls;  // the class lives as long as its methods

    def_method(cls, "__init__", [c](py::object self, py::object rt, py::object min_h) {
        init_plot_widget(c, self, rt, min_h);
    }, py::arg("rt_") = py::none(), py::arg("_min_h_") = 300);

    def_method(cls, "set_X_label", [](py::object self, py::object w) {
        self.attr("xname") = w;
        self.attr("XLabel").attr("setText")(py::str("X:") + py::str(w));
    }, py::arg("w"));

    def_method(cls, "set_Y_label", [](py::object self, py::object w) {
        self.attr("yname") = w;
        self.attr("YLabel").attr("setText")(py::str("Y:") + py::str(w));
    }, py::arg("w"));

    def_method(cls, "ar", [](py::object self) { self.attr("plotItem").attr("vb").attr("autoRange")(); });
    def_method(cls, "ear", [](py::object self) { self.attr("plotItem").attr("vb").attr("enableAutoRange")(); });
    return cls;
}

void register_destructor(py::handle cls) {
    // runs whenever the wrapper goes, interpreter exit included: never raises
    def_method(cls, "__del__", [](py::object) {
        try {
            qt_edge([] { vprint("Deletated"); });
        } catch (...) {
        }
        PyErr_Clear();
    });
}

}  // namespace vesk::grapher
