// AdjustmentBar: its widgets and one-row grid, and the switch between the
// points and the traces mode, which swaps the selection bundles.
#include "tunebar.h"

namespace vesk::tunebar {

namespace {
// The labels go into columns 2, 4 and 6, directly left of the bundle's inputs in 3, 5 and 7, so
// right alignment keeps each text next to its input.
py::object right_aligned_label(const char *text) {
    py::object label = global("QLabel")(text);
    label.attr("setAlignment")(global("Qt").attr("AlignRight"));
    return label;
}

py::object small_button(const char *text, const char *tooltip) {
    py::object button = global("QPushButton")(text);
    button.attr("setMaximumWidth")(30);
    button.attr("setToolTip")(tooltip);
    return button;
}

// Builds the bar in points mode. The handlers connected here are looked up on the instance, so
// register_bar_selections must have added its methods to the class before a bar is created. The
// data boxes are not known yet: set_instruments supplies them, and a mode switch or edit before
// that call finds no box to read.
void init_bar(py::handle cls, py::object self) {
    base_of(cls, self).attr("__init__")();
    self.attr("mode") = "P";
    self.attr("setStyleSheet")(global("style"));

    // checked before it is connected: no mode switch while the bundles are missing
    py::object pb = global("QRadioButton")("Points");
    self.attr("pb") = pb;
    pb.attr("setChecked")(true);
    // toggled fires for the button that goes off as well as for the one that goes on, so each
    // handler checks its own button first.
    pb.attr("toggled").attr("connect")(qt_slot(self, "p_toggle"));
    py::object tb = global("QRadioButton")("Traces");
    self.attr("tb") = tb;
    tb.attr("toggled").attr("connect")(qt_slot(self, "t_toggle"));

    self.attr("ytxt_lb") = right_aligned_label("(X,Y)");
    self.attr("fx_lb") = right_aligned_label("fx");
    self.attr("fy_lb") = right_aligned_label("fy");

    // Both bundles report to the same three handlers, which read whichever bundle belongs to the
    // current mode.
    py::object bundle = global("SelectionBundle");
    py::object points = bundle();
    points.attr("connect")(self.attr("textEdited"), self.attr("generateXYFM"), self.attr("link_edited"));
    py::object traces = bundle();
    traces.attr("connect")(self.attr("textEdited"), self.attr("generateXYFM"), self.attr("link_edited"));
    self.attr("ps") = points;
    self.attr("ts") = traces;

    self.attr("xypairs") = py::list();
    // The flags start raised so that the first reader takes the initial state as a change. fx and
    // fy stay None until generateXYFM first runs.
    self.attr("xypairs_dirty") = true;
    self.attr("fx") = py::none();
    self.attr("fy") = py::none();
    self.attr("xyfm_dirty") = true;
    self.attr("link_dirty") = true;
    self.attr("lx") = false;
    self.attr("ly") = false;

    // the attribute `layout` hides QWidget.layout(); the grid is only reached through it
    py::object grid = global("QtWidgets").attr("QGridLayout")();
    grid.attr("setContentsMargins")(0, 0, 0, 0);
    self.attr("layout") = grid;
    self.attr("setLayout")(grid);
    // The bar's own widgets leave columns 3, 5, 7 and 10 to 13 free for the current bundle.
    grid.attr("addWidget")(pb, 0, 0);
    grid.attr("addWidget")(tb, 0, 1);
    grid.attr("addWidget")(self.attr("ytxt_lb"), 0, 2);
    grid.attr("addWidget")(self.attr("fx_lb"), 0, 4);
    grid.attr("addWidget")(self.attr("fy_lb"), 0, 6);

    // Both buttons stay unconnected until set_instruments, since AR calls a method of the window
    // passed there.
    self.attr("AR") = small_button("AR", "Auto Range");
    self.attr("CR") = small_button("CLR", "Clearing History Plots");
    self.attr("CR_flag") = false;
    grid.attr("addWidget")(self.attr("AR"), 0, 8);
    grid.attr("addWidget")(self.attr("CR"), 0, 9);

    // Comes last because it needs mode, both bundles and the grid; with mode P it places the
    // points bundle.
    self.attr("refresh_layout")();
}
}  // namespace

py::object make_adjustment_bar(py::module_ &m) {
    py::object cls = make_class("AdjustmentBar", py::make_tuple(m.attr("QWidget")), py::dict(), kModule);
    // A plain handle holds no reference, so the class does not keep itself alive through its own
    // __init__.
    py::handle c = cls;
    def_method(cls, "__init__", [c](py::object self) { init_bar(c, self); });

    // the outgoing bundle leaves before the incoming one comes in
    def_method(cls, "refresh_layout", [](py::object self) {
        py::object mode = self.attr("mode");
        // Both bundles use the same grid cells, so only one may be in the grid at a time. A mode
        // other than P or T leaves the grid as it is.
        if (mode.equal(py::str("P"))) {
            self.attr("ts").attr("rm4l")();
            self.attr("ps").attr("a2l")(self.attr("layout"));
        } else if (mode.equal(py::str("T"))) {
            self.attr("ps").attr("rm4l")();
            self.attr("ts").attr("a2l")(self.attr("layout"));
        }
    });

    def_method(cls, "p_toggle", [](py::object self) {
        if (truthy(self.attr("pb").attr("isChecked")())) self.attr("RadioClick")();
    });
    def_method(cls, "t_toggle", [](py::object self) {
        if (truthy(self.attr("tb").attr("isChecked")())) self.attr("RadioClick")();
    });

    // Choosing Traces turns pb off, which p_toggle ignores, and tb on, which leads here once and
    // sets mode to T. If neither button is checked, the mode stays.
    def_method(cls, "RadioClick", [](py::object self) {
        if (truthy(self.attr("pb").attr("isChecked")()))
            self.attr("mode") = "P";
        else if (truthy(self.attr("tb").attr("isChecked")()))
            self.attr("mode") = "T";
        self.attr("refresh_layout")();
        // Needs the new mode already set, since it picks the bundle and data box by it: the pair
        // text is parsed again against that box's channel names, and xyfm_dirty is raised even if
        // the forms are equal.
        self.attr("refresh_comb")();
    });
    return cls;
}

}  // namespace vesk::tunebar
