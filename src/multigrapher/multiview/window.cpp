// MainWindow: construction (colour table, scroll area with its grid, docked
// adjustment bar, 250 ms refresh timer), the hand-over of the queue through
// init_boxes, and the two auto-range operations.
#include "multiview.h"

namespace vesk::multiview {

namespace {

// The column count must reach the grid formulas as a whole number of at
// least 1; a plot height must be a whole number of pixels.
py::object whole_number(py::handle value, const char *what) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        raise(PyExc_TypeError, std::string(what) + " must be a whole number, got " + type_name(value));
    PyObject *n = PyNumber_Index(value.ptr());
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

py::object column_count(py::handle value) {
    py::object n = whole_number(value, "the column count");
    if (py::int_(1) > n)
        raise(PyExc_ValueError, "the column count must be at least 1, got " + to_repr(n));
    return n;
}

// Entry i of the colour table: the caller's colour while there is one (three
// integers, stored as given), else the palette's. Every index prints the
// palette's entry first.
py::list colour_table(py::handle palette_colors, py::handle given_colors) {
    Py_ssize_t n = PyObject_Length(given_colors.ptr());
    if (n < 0) throw py::error_already_set();
    py::list clr;
    for (Py_ssize_t i = 0; i < 6; ++i) {
        py::object c = palette_colors[py::int_(i)];
        vprint(py::int_(i), c);
        if (i < n) {
            py::object e = given_colors[py::int_(i)];
            const char *message = "please input 3 int as a tuple to express one color";
            vassert(py::len(e) == 3, message);
            for (int k = 0; k < 3 && assertions_enabled(); ++k)
                vassert(PyLong_Check(py::object(e[py::int_(k)]).ptr()), message);
            clr.append(e);
        } else {
            clr.append(c);
        }
    }
    vprint(clr);
    return clr;
}

void report_tick(py::error_already_set &err, const std::string &) { report("refresh: ", err); }

}  // namespace

void register_window(py::module_ &m) {
    py::object base = m.attr("QMainWindow");
    py::object cls = make_class("MainWindow", py::make_tuple(base), py::dict(), kModule);

    // the default colour list is one object, shared by every call
    def_method(cls, "__init__", [](py::object self, py::object _NCol_, py::object _min_h_, py::object given_colors) {
        py::object m = mod();
        m.attr("QMainWindow").attr("__init__")(self);
        self.attr("setStyleSheet")(m.attr("style"));

        self.attr("ncol") = column_count(_NCol_);
        self.attr("ncol_flag") = false;
        self.attr("minh") = whole_number(_min_h_, "the minimum plot height");
        self.attr("pws") = py::list();
        self.attr("clr") = colour_table(m.attr("palette_colors"), given_colors);

        self.attr("setMinimumHeight")(500);
        self.attr("setMinimumWidth")(700);

        py::object QtWidgets = m.attr("QtWidgets");
        py::object Qt = m.attr("Qt");
        py::object scroll = m.attr("QScrollArea")();
        self.attr("scroll") = scroll;
        py::object widget = m.attr("QWidget")();
        self.attr("widget") = widget;
        py::object layout = QtWidgets.attr("QGridLayout")();
        self.attr("layout") = layout;
        widget.attr("setLayout")(layout);

        scroll.attr("setVerticalScrollBarPolicy")(Qt.attr("ScrollBarAlwaysOn"));
        scroll.attr("setHorizontalScrollBarPolicy")(Qt.attr("ScrollBarAlwaysOff"));
        scroll.attr("setWidgetResizable")(true);
        scroll.attr("setWidget")(widget);
        self.attr("setCentralWidget")(scroll);

        py::object ab = m.attr("AdjustmentBar")();
        self.attr("ab") = ab;

        py::object QDockWidget = QtWidgets.attr("QDockWidget");
        py::object dock = QDockWidget(self);
        self.attr("dock") = dock;
        dock.attr("setAllowedAreas")(Qt.attr("TopDockWidgetArea") | Qt.attr("BottomDockWidgetArea"));
        self.attr("addDockWidget")(Qt.attr("TopDockWidgetArea"), dock);
        dock.attr("setFloating")(false);
        dock.attr("setWidget")(ab);
        dock.attr("setFeatures")(QDockWidget.attr("DockWidgetMovable"));

        self.attr("setWindowTitle")("Scroll multi view");
        self.attr("show")();
        self.attr("new_pws_flag") = true;

        // The timer is the window's child, so it ends with the window, and
        // its slot holds the window weakly, so a dropped window is freed with
        // its timer. An error of a tick is printed in one red line and the
        // window goes on; `update` called from a script raises as usual.
        py::object tick = qt_slot(self, "update", 0, report_tick);
        py::object timer = m.attr("QtCore").attr("QTimer")(self);
        self.attr("timer") = timer;
        timer.attr("timeout").attr("connect")(tick);
        timer.attr("start")(250);
    }, py::arg("_NCol_") = 3, py::arg("_min_h_") = 350, py::arg("given_colors") = py::list());

    def_method(cls, "init_boxes", [](py::object self, py::object fifo) {
        py::object m = mod();
        self.attr("t") = m.attr("TraceDataBox")();
        self.attr("p") = m.attr("PointDataBox")();
        self.attr("q") = m.attr("QueueHandler")();
        py::object ab = self.attr("ab");
        self.attr("q").attr("set_instruments")(self, ab, fifo, self.attr("p"), self.attr("t"));
        ab.attr("set_instruments")(self, self.attr("p"), self.attr("t"));
        ab.attr("pb").attr("setChecked")(true);
    }, py::arg("fifo"));

    // Also the slot of the bar's "AR" button, which hands it the button's
    // checked state: called that way an error is printed, not raised. The
    // plots of the pair list still to be made follow their data too, once
    // fitted to it.
    def_method(cls, "all_enable_auto_range", [](py::object self, py::args from_signal) {
        auto run = [&] {
            for (py::handle pw : py::list(self.attr("pws"))) pw.attr("ear")();
            py::object owed = py::getattr(self, kPairsOwed, py::none());
            if (PyList_Check(owed.ptr()) && PyList_GET_SIZE(owed.ptr()) > 0) self.attr(kFollowOwed) = true;
        };
        if (from_signal.size() == 0) return run();
        qt_edge(run);
    });

    def_method(cls, "all_auto_range", [](py::object self) {
        for (py::handle pw : py::list(self.attr("pws"))) pw.attr("ar")();
    });

    m.add_object("MainWindow", cls);
}

}  // namespace vesk::multiview
