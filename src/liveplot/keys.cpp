// Keyboard actions of the window and its rotation sliders: stepping the shown
// pair's channels and forms, switching data sets, turning the angles in steps
// of 10 degrees; the slider slots store the angle of the shown pair.
#include "liveplot.h"

#include <cmath>

namespace vesk::liveplot {

namespace {

double pi() { return numpy().attr("pi").cast<double>(); }

// Steps member `which` (0 x, 1 y) of the shown pair through the channel names.
void move_channel(py::object self, py::object direction, int which) {
    py::object W = self.attr("snp")();
    py::object pair = W.attr("curr_xy");
    py::object xn = item(pair, 0);
    py::object yn = item(pair, 1);
    py::object names = W.attr("CN");
    py::object moved = which == 0 ? xn : yn;
    if (check(PySequence_Contains(names.ptr(), moved.ptr())) == 0) return;
    py::object i = names.attr("index")(moved);
    py::object n = py::int_(PyObject_Length(names.ptr()));
    py::object j = steal(PyNumber_Remainder(steal(PyNumber_Add(i.ptr(), direction.ptr())).ptr(), n.ptr()));
    py::object name = steal(PyObject_GetItem(names.ptr(), j.ptr()));
    W.attr("curr_xy") = which == 0 ? py::make_tuple(name, yn) : py::make_tuple(xn, name);
    self.attr("switch_to_last_option")();
}

// Selects the next display form of one axis and applies it.
void move_form(py::object self, int which) {
    py::object W = self.attr("snp")();
    py::object fidxs = W.attr("fidxs")();
    py::object k = steal(PyNumber_Remainder(
        steal(PyNumber_Add(item(fidxs, which).ptr(), py::int_(1).ptr())).ptr(),
        py::int_(5).ptr()));
    self.attr(which == 0 ? "fx" : "fy").attr("setCurrentIndex")(k);
    py::object name = steal(PyObject_GetItem(W.attr("forms_keys").ptr(), k.ptr()));
    self.attr(which == 0 ? "fxOnChanged" : "fyOnChanged")(name);
}

// Moves a rotation slider by `step` positions, wrapping within 0..3599.
void turn(py::object self, const char *slider, long step) {
    py::object s = self.attr(slider);
    long v = s.attr("value")().cast<long>();
    s.attr("setValue")(((v + step) % 3600 + 3600) % 3600);
}

void angle_slot(py::object self, py::object v, const char *setter) {
    self.attr("snp")().attr(setter)(slider_angle(v));
    self.attr("update_xyfm")();
    self.attr("updatePlot")(true);
}

}  // namespace

double slider_angle(py::handle position) {
    double v = PyFloat_AsDouble(position.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return (2.0 * pi() * v) / 3600.0;
}

long slider_position(py::handle angle) {
    double r = PyFloat_AsDouble(angle.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double p = std::nearbyint(r * 3600.0 / (2.0 * pi()));
    if (!std::isfinite(p)) raise(PyExc_ValueError, "cannot show the angle " + to_repr(angle) + " on a slider");
    if (p > 1e9) p = 1e9;  // the slider clamps to its range anyway
    if (p < -1e9) p = -1e9;
    return static_cast<long>(p);
}

void def_channel_keys(py::handle cls) {
    def_method(cls, "move_y", [](py::object self, py::object direction) { move_channel(self, direction, 1); },
               py::arg("direction"));
    def_method(cls, "move_x", [](py::object self, py::object direction) { move_channel(self, direction, 0); },
               py::arg("direction"));
    def_method(cls, "move_x_up", [](py::object self) { self.attr("move_x")(1); });
    def_method(cls, "move_x_down", [](py::object self) { self.attr("move_x")(-1); });
    def_method(cls, "move_y_up", [](py::object self) { self.attr("move_y")(1); });
    def_method(cls, "move_y_down", [](py::object self) { self.attr("move_y")(-1); });
    def_method(cls, "move_fx", [](py::object self) { move_form(self, 0); });
    def_method(cls, "move_fy", [](py::object self) { move_form(self, 1); });
}

void def_angle_keys(py::handle cls) {
    def_method(cls, "rxminus", [](py::object self) { turn(self, "angX", -100); });
    def_method(cls, "rxplus", [](py::object self) { turn(self, "angX", 100); });
    def_method(cls, "ryminus", [](py::object self) { turn(self, "angY", -100); });
    def_method(cls, "ryplus", [](py::object self) { turn(self, "angY", 100); });

    // Qt key code -> method of the class, called with the window
    const std::pair<long, const char *> table[] = {
        {87, "move_y_down"},       {16777235, "move_y_down"}, {83, "move_y_up"},   {16777237, "move_y_up"},
        {65, "move_x_down"},       {16777234, "move_x_down"}, {68, "move_x_up"},   {16777236, "move_x_up"},
        {80, "point_click"},       {84, "trace_click"},       {82, "move_fx"},     {86, "move_fy"},
        {81, "rxminus"},           {90, "ryminus"},           {69, "rxplus"},      {67, "ryplus"},
    };
    py::dict actions;
    for (const auto &entry : table) actions[py::int_(entry.first)] = cls.attr(entry.second);
    py::setattr(cls, "actions", actions);

    // Qt calls this for every key press: errors are printed, never passed on.
    def_method(cls, "keyPressEvent", [](py::object self, py::object event) {
        qt_edge([&] {
            py::object action = self.attr("actions").attr("get")(event.attr("key")());
            if (!action.is_none()) action(self);
        });
    }, py::arg("event"));
}

void def_angle_slots(py::handle cls) {
    def_method(cls, "XangOnChanged", [](py::object self, py::object v) { angle_slot(self, v, "setrx"); },
               py::arg("v"));
    def_method(cls, "YangOnChanged", [](py::object self, py::object v) { angle_slot(self, v, "setry"); },
               py::arg("v"));
}

}  // namespace vesk::liveplot
