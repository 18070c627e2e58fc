// Choosing what the window shows: the data set (radio buttons), the channel
// pair (X and Y boxes) and the pair's display forms (fx and fy boxes), kept in
// step with the shown data set's current pair and its settings.
#include "liveplot.h"

namespace vesk::liveplot {

namespace {

// The current pair of the shown data set becomes (x, y) with one member
// replaced by the chosen text; then the boxes, sliders and plot follow.
void choose_channel(py::object self, py::object text, int which) {
    py::object W = self.attr("snp")();
    py::object pair = W.attr("curr_xy");
    W.attr("curr_xy") = which == 0 ? py::make_tuple(text, item(pair, 1)) : py::make_tuple(item(pair, 0), text);
    self.attr("update_xyfm")();
    self.attr("updatePlot")(true);
}

void choose_form(py::object self, py::object text, const char *setter) {
    self.attr("snp")().attr(setter)(text);
    self.attr("update_xyfm")();
    self.attr("updatePlot")(true);
}

}  // namespace

void def_selection(py::handle cls) {
    def_method(cls, "RadioClick", [](py::object self) {
        if (truthy(self.attr("pb").attr("isChecked")()))
            self.attr("mode") = "P";
        else if (truthy(self.attr("tb").attr("isChecked")()))
            self.attr("mode") = "T";
        self.attr("update_comb")();
        self.attr("switch_to_last_option")();
    });

    // Refills the X and Y boxes with the shown data set's channel names.
    def_method(cls, "update_comb", [](py::object self) {
        py::object W = self.attr("snp")();
        py::object xcb = self.attr("xcb"), ycb = self.attr("ycb");
        xcb.attr("clear")();
        ycb.attr("clear")();
        for (py::handle name : W.attr("CN")) {
            xcb.attr("addItem")(name);
            ycb.attr("addItem")(name);
        }
        xcb.attr("adjustSize")();
        ycb.attr("adjustSize")();
    });

    // Settles the shown data set's pair, selects it in the boxes, shows its
    // settings and redraws.
    def_method(cls, "switch_to_last_option", [](py::object self) {
        py::object W = self.attr("snp")();
        py::object idxs = W.attr("update_curr")();
        py::object idx = item(idxs, 0), idy = item(idxs, 1);
        if (!idx.is_none()) self.attr("xcb").attr("setCurrentIndex")(idx);
        if (!idy.is_none()) self.attr("ycb").attr("setCurrentIndex")(idy);
        self.attr("update_xyfm")();
        self.attr("updatePlot")(true);
    });

    // Shows the current pair's forms and angles. A slider that moves here
    // runs its angle slot at once, nested in this call.
    def_method(cls, "update_xyfm", [](py::object self) {
        py::object s = self.attr("snp")().attr("fidxs")();
        self.attr("fx").attr("setCurrentIndex")(item(s, 0));
        self.attr("fy").attr("setCurrentIndex")(item(s, 1));
        self.attr("angX").attr("setValue")(slider_position(item(s, 2)));
        self.attr("angY").attr("setValue")(slider_position(item(s, 3)));
    });

    def_method(cls, "xcbOnChanged", [](py::object self, py::object text) { choose_channel(self, text, 0); },
               py::arg("text"));
    def_method(cls, "ycbOnChanged", [](py::object self, py::object text) { choose_channel(self, text, 1); },
               py::arg("text"));
    def_method(cls, "fxOnChanged", [](py::object self, py::object text) {
        choose_form(self, text, "setfx");
        vprint("12");
    }, py::arg("text"));
    def_method(cls, "fyOnChanged", [](py::object self, py::object text) { choose_form(self, text, "setfy"); },
               py::arg("text"));
}

}  // namespace vesk::liveplot
