// SelectionBundle: one mode's seven controls (pair text, two display forms,
// log and link boxes), put into the bar's grid row and taken out again with
// their state kept.
#include "tunebar.h"

#include <utility>

namespace vesk::tunebar {

namespace {
// the controls in their order and their grid columns
const std::pair<const char *, int> kCells[] = {{"stx", 3},  {"fx", 5},  {"fy", 7},    {"lx", 10},
                                               {"ly", 11}, {"linkx", 12}, {"linky", 13}};
}  // namespace

void register_bundle(py::module_ &m) {
    py::object cls = make_class("SelectionBundle", kModule);

    def_method(cls, "__init__", [](py::object self) {
        self.attr("stx") = global("LineEdit")();
        self.attr("fx") = global("FMTCombo")();
        self.attr("fy") = global("FMTCombo")();
        py::object check_box = global("QtWidgets").attr("QCheckBox");
        self.attr("lx") = check_box("logX");
        self.attr("ly") = check_box("logY");
        self.attr("linkx") = check_box("lnkX");
        self.attr("linky") = check_box("lnkY");
    });

    def_method(cls, "connect", [](py::object self, py::object w, py::object u, py::object z) {
        self.attr("stx").attr("connect")(w);
        self.attr("fx").attr("connect")(u);
        self.attr("fy").attr("connect")(u);
        self.attr("lx").attr("toggled").attr("connect")(make_slot(u));
        self.attr("ly").attr("toggled").attr("connect")(make_slot(u));
        self.attr("linkx").attr("toggled").attr("connect")(make_slot(z));
        self.attr("linky").attr("toggled").attr("connect")(make_slot(z));
    }, py::arg("w"), py::arg("u"), py::arg("z"));

    def_method(cls, "a2l", [](py::object self, py::object layout) {
        for (const auto &cell : kCells) layout.attr("addWidget")(self.attr(cell.first), 0, cell.second);
    }, py::arg("layout"));

    // a control without parent leaves the grid; the bundle keeps it alive
    def_method(cls, "rm4l", [](py::object self) {
        for (const auto &cell : kCells) self.attr(cell.first).attr("setParent")(py::none());
    });

    m.add_object("SelectionBundle", cls);
}

}  // namespace vesk::tunebar
