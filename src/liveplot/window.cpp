// RTP: the window class, a real subclass of QWidget. Constructing it makes only
// its two data sets; `run` creates the application, builds the widgets
// (`initGui`), starts the 50 ms timer and runs the event loop.
#include "liveplot.h"

#include "vesk/paint_buffers.h"

namespace vesk::liveplot {

namespace {

// the `str` overload of a signal that has several (QComboBox.activated)
py::handle text_type() { return reinterpret_cast<PyObject *>(&PyUnicode_Type); }

py::object rgb(int r, int g, int b) { return py::make_tuple(r, g, b); }

// Per-layer drawing tables, layer 0 (newest) first.
py::dict layer_tables() {
    py::dict ns;
    ns["colors"] = py::list(py::make_tuple(rgb(200, 0, 0), rgb(55, 100, 180), rgb(40, 80, 150), rgb(30, 50, 110),
                                           rgb(25, 40, 70), rgb(25, 30, 50), rgb(25, 30, 40)));
    ns["widths"] = py::list(py::make_tuple(3, 2, 2, 2, 1, 1, 1));
    ns["SymSize"] = py::list(py::make_tuple(7, 0, 0, 0, 0, 0, 0));
    return ns;
}

py::object right_label(py::object QtW, py::object Qt, const char *text) {
    py::object label = QtW.attr("QLabel")(text);
    label.attr("setAlignment")(Qt.attr("AlignRight"));
    return label;
}

py::object combo(py::object self, py::object QtW, const char *slot) {
    py::object box = QtW.attr("QComboBox")();
    box.attr("activated")[text_type()].attr("connect")(qt_slot(self, slot, 1));
    return box;
}

py::object slider(py::object self, py::object QtW, py::object orientation, const char *slot) {
    py::object s = QtW.attr("QSlider")(orientation);
    s.attr("setMinimum")(0);
    s.attr("setMaximum")(3600);
    s.attr("valueChanged").attr("connect")(qt_slot(self, slot, 1));
    return s;
}

void init_gui(py::object self) {
    py::object mod = this_module();
    py::object QtW = mod.attr("QtWidgets"), Qt = mod.attr("Qt"), pg = mod.attr("pg");
    QtW.attr("QWidget").attr("__init__")(self);
    self.attr("setStyleSheet")(mod.attr("style"));

    py::object pb = QtW.attr("QRadioButton")("Points");
    self.attr("pb") = pb;
    pb.attr("setChecked")(true);
    pb.attr("toggled").attr("connect")(qt_slot(self, "RadioClick", 0));
    py::object tb = QtW.attr("QRadioButton")("Traces");
    self.attr("tb") = tb;
    tb.attr("toggled").attr("connect")(qt_slot(self, "RadioClick", 0));

    self.attr("xcb_lb") = right_label(QtW, Qt, "X");
    self.attr("xcb") = combo(self, QtW, "xcbOnChanged");
    self.attr("ycb_lb") = right_label(QtW, Qt, "Y");
    self.attr("ycb") = combo(self, QtW, "ycbOnChanged");
    self.attr("fx_lb") = right_label(QtW, Qt, "fx");
    self.attr("fy_lb") = right_label(QtW, Qt, "fy");

    py::object names = mod.attr("SNAP").attr("forms_keys");
    for (const char *which : {"fx", "fy"}) {
        py::object box = QtW.attr("QComboBox")();
        self.attr(which) = box;
        for (py::handle name : names) box.attr("addItem")(name);
        box.attr("activated")[text_type()].attr("connect")(
            qt_slot(self, std::string(which) == "fx" ? "fxOnChanged" : "fyOnChanged", 1));
    }

    self.attr("angX_lb") = right_label(QtW, Qt, "RX");
    self.attr("angX") = slider(self, QtW, Qt.attr("Horizontal"), "XangOnChanged");
    self.attr("angY_lb") = right_label(QtW, Qt, "RY");
    self.attr("angY") = slider(self, QtW, Qt.attr("Vertical"), "YangOnChanged");

    py::object plt = pg.attr("PlotWidget")();
    self.attr("plt") = plt;
    plt.attr("showGrid")(py::arg("x") = true, py::arg("y") = true);

    // oldest layer first: later curves lie on top, the newest above all
    py::dict plots;
    self.attr("plots") = plots;
    py::object sizes = self.attr("SymSize");
    for (int i = 6; i >= 0; --i) {
        py::object pen = layer_pen(self, i);
        // The symbol's pen and brush are Qt objects made once: pyqtgraph keeps
        // one picture of a symbol per pen and brush object it is given, and
        // makes a new brush from a colour at every setData, so a colour here
        // would add a picture at every redraw, for as long as the window runs.
        py::object sym_pen = pg.attr("mkPen")(py::arg("color") = rgb(255, 0, 0), py::arg("width") = 0);
        py::object sym_brush = pg.attr("mkBrush")(rgb(255, 0, 0));
        py::object size = sizes[py::int_(i)];
        py::object curve = plt.attr("plot")(py::list(), py::list(), py::arg("pen") = pen,
                                            py::arg("symbolBrush") = sym_brush, py::arg("symbolPen") = sym_pen,
                                            py::arg("symbolSize") = size);
        // a layer whose symbols have no size draws none: without a symbol its
        // curve keeps no scatter of points to refill at every redraw
        if (!truthy(size)) curve.attr("setSymbol")(py::none());
        plots[py::int_(i)] = curve;
    }
    keep_paint_buffers(plots.attr("values")(), kModule);
    plt.attr("repaint")();

    py::object grid = QtW.attr("QGridLayout")();
    self.attr("layout") = grid;
    QtW.attr("QWidget").attr("setLayout")(self, grid);
    struct Cell {
        const char *name;
        int row, col;
    };
    const Cell cells[] = {{"pb", 0, 0},     {"tb", 0, 1},      {"xcb_lb", 0, 2}, {"xcb", 0, 3},
                          {"ycb_lb", 0, 4}, {"ycb", 0, 5},     {"fx_lb", 0, 6},  {"fx", 0, 7},
                          {"fy_lb", 0, 8},  {"fy", 0, 9},      {"angX_lb", 0, 10}, {"angX", 0, 11},
                          {"angY_lb", 2, 12}, {"angY", 1, 12}};
    for (const Cell &c : cells) grid.attr("addWidget")(self.attr(c.name), c.row, c.col);
    grid.attr("addWidget")(plt, 1, 0, 2, 12);
}

void def_window_core(py::handle cls) {
    def_method(cls, "__init__", [](py::object self, py::object title_) {
        self.attr("title") = title_;
        py::object snap = this_module().attr("SNAP");
        self.attr("P") = snap();
        self.attr("T") = snap();
        self.attr("mode") = "P";
        self.attr("clear")();
    }, py::arg("title_") = "Real time measurement");

    def_method(cls, "clear", [](py::object self) {
        self.attr("P").attr("clear")();
        self.attr("T").attr("clear")();
    });

    // The shown data set, by mode "P" or "T".
    def_method(cls, "snp", [](py::object self) -> py::object {
        py::object mode = self.attr("mode");
        if (mode.equal(py::str("P"))) return self.attr("P");
        if (mode.equal(py::str("T"))) return self.attr("T");
        vprint("========internal error========");
        return py::none();
    });

    def_method(cls, "initGui", [](py::object self) { init_gui(self); });
}

void def_clicks(py::handle cls) {
    def_method(cls, "point_click", [](py::object self) { self.attr("pb").attr("click")(); });
    def_method(cls, "trace_click", [](py::object self) { self.attr("tb").attr("click")(); });
}

void def_run(py::handle cls) {
    def_method(cls, "run", [](py::object self, py::object fifo_) {
        self.attr("fifo") = fifo_;
        py::object mod = this_module();
        // held here until the event loop has returned
        py::object app = mod.attr("QtWidgets").attr("QApplication")(py::list());
        self.attr("initGui")();
        self.attr("show")();
        py::object timer = mod.attr("QtCore").attr("QTimer")();
        self.attr("timer") = timer;
        timer.attr("timeout").attr("connect")(qt_slot(self, "update", 0));
        timer.attr("start")(50);
        app.attr("exec_")();
    }, py::arg("fifo_"));
}

}  // namespace

py::object layer_pen(py::handle self, int layer) {
    py::object i = py::int_(layer);
    return this_module().attr("pg").attr("mkPen")(py::arg("color") = self.attr("colors")[i],
                                                  py::arg("width") = self.attr("widths")[i]);
}

void register_window(py::module_ &m) {
    py::object base = m.attr("QtWidgets").attr("QWidget");
    py::object cls = make_class("RTP", py::make_tuple(base), layer_tables(), kModule);
    // methods in the order the class declares them
    def_window_core(cls);
    def_channel_keys(cls);
    def_clicks(cls);
    def_angle_keys(cls);
    def_selection(cls);
    def_angle_slots(cls);
    def_handling(cls);
    def_run(cls);
    m.add_object("RTP", cls);
}

}  // namespace vesk::liveplot
