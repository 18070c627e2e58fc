// PW's answers to keys and the mouse: "f" fits the view, "a" asks for
// auto-pan, "r" held turns range selection on; the middle button picks x
// positions and copies them to the clipboard.
//
// When Qt delivers the event, an error inside a handler is printed and the
// base class still gets the event where it gets it at all: an exception
// escaping to Qt would end the process. Qt delivers every event of the widget
// through event() and every mouse event of its viewport through
// viewportEvent(); both mark the widget as being dispatched to, and a handler
// called directly from Python outside such a delivery raises as usual.
#include "grapher.h"

#include <unordered_map>

namespace vesk::grapher {

namespace {
constexpr int kMiddleButton = 4;

// Widgets whose event() or viewportEvent() is running, with the nesting depth.
std::unordered_map<const PyObject *, int> &dispatching() {
    static std::unordered_map<const PyObject *, int> depth;
    return depth;
}

class Delivery {
public:
    explicit Delivery(const py::object &widget) : key_(widget.ptr()) { ++dispatching()[key_]; }
    ~Delivery() {
        auto it = dispatching().find(key_);
        if (it != dispatching().end() && --it->second <= 0) dispatching().erase(it);
    }
    Delivery(const Delivery &) = delete;
    Delivery &operator=(const Delivery &) = delete;

private:
    const PyObject *key_;
};

bool delivered_by_qt(const py::object &widget) { return dispatching().count(widget.ptr()) > 0; }

// Runs one step of a handler: guarded when Qt delivers the event, plain when
// Python calls the handler itself.
template <typename F>
void step(const py::object &self, F &&f) {
    if (delivered_by_qt(self))
        qt_edge(std::forward<F>(f));
    else
        f();
}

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

bool is_middle(py::object &self, py::object &ev) {
    bool middle = false;
    step(self, [&] { middle = py::int_(ev.attr("button")()).cast<long>() == kMiddleButton; });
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
    step(self, [&] { base_of(cls, self).attr(handler)(ev); });
}

// event() and viewportEvent(): the base class's, inside a delivery mark
py::object deliver(py::handle cls, py::object &self, const char *method, py::object &ev) {
    Delivery delivery(self);
    py::object handled = py::bool_(false);
    qt_edge([&] { handled = base_of(cls, self).attr(method)(ev); });
    return handled;
}
}  // namespace

void register_event_handlers(py::handle cls) {
    def_method(cls, "event", [cls](py::object self, py::object ev) {
        return deliver(cls, self, "event", ev);
    }, py::arg("ev"));
    def_method(cls, "viewportEvent", [cls](py::object self, py::object ev) {
        return deliver(cls, self, "viewportEvent", ev);
    }, py::arg("ev"));

    def_method(cls, "keyPressEvent", [cls](py::object self, py::object ev) {
        step(self, [&] { view_keys(self, ev, true); });
        call_base(cls, self, "keyPressEvent", ev);
    }, py::arg("ev"));

    def_method(cls, "keyReleaseEvent", [cls](py::object self, py::object ev) {
        step(self, [&] { view_keys(self, ev, false); });
        call_base(cls, self, "keyReleaseEvent", ev);
    }, py::arg("ev"));

    def_method(cls, "mousePressEvent", [cls](py::object self, py::object ev) {
        if (!is_middle(self, ev)) return call_base(cls, self, "mousePressEvent", ev);
        step(self, [&] {
            vprint(ev.attr("flags")());
            if (!truthy(global("hasCliper"))) return;
            vprint("Mouse is pressed");
            self.attr("clippos1") = view_x(self, ev);
        });
    }, py::arg("ev"));

    def_method(cls, "mouseReleaseEvent", [cls](py::object self, py::object ev) {
        if (!is_middle(self, ev)) return call_base(cls, self, "mouseReleaseEvent", ev);
        step(self, [&] {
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
