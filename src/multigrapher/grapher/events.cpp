// PW's answers to keys and the mouse: "f" fits the view, "a" asks for
// auto-pan, "r" held turns range selection on; the middle button picks x
// positions and copies them to the clipboard. Qt calls these handlers, so an
// error inside is printed and the base class still gets the event where it
// gets it at all.
#include "grapher.h"

namespace vesk::grapher {

namespace {
constexpr int kMiddleButton = 4;

bool is_one_of(const py::object &text, const char *lower, const char *upper) {
    return py::str(text).equal(py::str(lower)) || py::str(text).equal(py::str(upper));
}

// The keys of both key handlers; `range_on` is what "r" sets range_select to.
void view_keys(py::object &self, py::object &ev, bool range_on) {
    py::object text = ev.attr("text")();
    if (!PyUnicode_Check(text.ptr())) return;
    py::object vb = self.attr("plotItem").attr("vb");
    if (is_one_of(text, "f", "F")) vb.attr("autoRange")();
    if (is_one_of(text, "a", "A")) vb.attr("setAutoPan")();
    if (is_one_of(text, "r", "R")) self.attr("range_select") = range_on;
}

bool is_middle(py::object &ev) {
    bool middle = false;
    qt_edge([&] { middle = py::int_(ev.attr("button")()).cast<long>() == kMiddleButton; });
    return middle;
}

py::object view_x(py::object &self, py::object &ev) {
    return self.attr("plotItem").attr("vb").attr("mapSceneToView")(ev.attr("pos")()).attr("x")();
}

// A clipboard that cannot be reached (no display, no xclip) costs this copy
// only: the failure is printed in one line.
void copy_to_clipboard(py::object value) {
    try {
        global("pc").attr("copy")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        vprint(py::str("Copy to the clipboard failed: ") + py::str(e.value()));
    }
}

void call_base(py::handle cls, py::object &self, const char *handler, py::object &ev) {
    qt_edge([&] { base_of(cls, self).attr(handler)(ev); });
}
}  // namespace

void register_event_handlers(py::handle cls) {
    def_method(cls, "keyPressEvent", [cls](py::object self, py::object ev) {
        qt_edge([&] { view_keys(self, ev, true); });
        call_base(cls, self, "keyPressEvent", ev);
    }, py::arg("ev"));

    def_method(cls, "keyReleaseEvent", [cls](py::object self, py::object ev) {
        qt_edge([&] { view_keys(self, ev, false); });
        call_base(cls, self, "keyReleaseEvent", ev);
    }, py::arg("ev"));

    def_method(cls, "mousePressEvent", [cls](py::object self, py::object ev) {
        if (!is_middle(ev)) return call_base(cls, self, "mousePressEvent", ev);
        qt_edge([&] {
            vprint(ev.attr("flags")());
            if (!truthy(global("hasCliper"))) return;
            vprint("Mouse is pressed");
            self.attr("clippos1") = view_x(self, ev);
        });
    }, py::arg("ev"));

    def_method(cls, "mouseReleaseEvent", [cls](py::object self, py::object ev) {
        if (!is_middle(ev)) return call_base(cls, self, "mouseReleaseEvent", ev);
        qt_edge([&] {
            if (!truthy(global("hasCliper"))) return;
            vprint("Mouse is released");
            self.attr("clippos2") = view_x(self, ev);
            if (truthy(self.attr("range_select")))
                copy_to_clipboard(py::str(self.attr("clippos1")) + py::str(",") + py::str(self.attr("clippos2")));
            else
                copy_to_clipboard(self.attr("clippos2"));
        });
    }, py::arg("ev"));

    def_method(cls, "mouseDoubleClickEvent", [cls](py::object self, py::object ev) {
        call_base(cls, self, "mouseDoubleClickEvent", ev);
    }, py::arg("ev"));
}

}  // namespace vesk::grapher
