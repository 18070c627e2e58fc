// Controls that remember one change callback and call it themselves when the
// program changes them (Qt signals only user changes).
#include "tunebar.h"

namespace vesk::tunebar {

namespace {
void call_change_callable(py::object &self) {
    py::object callback = self.attr("on_change_callable");
    if (!callback.is_none()) callback();
}
}  // namespace

void register_controls(py::module_ &m) {
    py::object combo = make_class("Combo", py::make_tuple(m.attr("QComboBox")), py::dict(), kModule);
    py::handle combo_cls = combo;
    def_method(combo, "__init__", [combo_cls](py::object self) {
        base_of(combo_cls, self).attr("__init__")();
        self.attr("on_change_callable") = py::none();
    });
    // `activated` in its form that carries the chosen item's text
    def_method(combo, "connect", [](py::object self, py::object w) {
        self.attr("on_change_callable") = w;
        py::object str_type = py::module_::import("builtins").attr("str");
        self.attr("activated")[str_type].attr("connect")(make_slot(w));
    }, py::arg("w"));
    def_method(combo, "set_idx", [](py::object self, py::object idx) {
        self.attr("setCurrentIndex")(idx);
        call_change_callable(self);
    }, py::arg("idx"));
    m.add_object("Combo", combo);

    py::object fmt = make_class("FMTCombo", py::make_tuple(combo), py::dict(), kModule);
    py::handle fmt_cls = fmt;
    def_method(fmt, "__init__", [fmt_cls](py::object self) {
        base_of(fmt_cls, self).attr("__init__")();
        for (const char *form : {"mag", "phase", "real", "imag"}) self.attr("addItem")(form);
    });
    m.add_object("FMTCombo", fmt);

    // no construction of its own; a field never connected has no callback
    py::dict edit_ns;
    edit_ns["on_change_callable"] = py::none();
    py::object edit = make_class("LineEdit", py::make_tuple(m.attr("QLineEdit")), edit_ns, kModule);
    def_method(edit, "connect", [](py::object self, py::object w) {
        self.attr("on_change_callable") = w;
        self.attr("editingFinished").attr("connect")(make_slot(w));
    }, py::arg("w"));
    def_method(edit, "set_text", [](py::object self, py::object w) {
        self.attr("setText")(w);
        call_change_callable(self);
    }, py::arg("w"));
    m.add_object("LineEdit", edit);
}

}  // namespace vesk::tunebar
