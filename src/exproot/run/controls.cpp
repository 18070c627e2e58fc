// Run controls: stop, pause and unpause a run, switch the roll markers and the
// plot device, and add trace or point channels. They set attributes that the
// loops and the sweep-point generator look at once per point.
#include "run/run.h"

namespace vesk::exproot {

namespace {

bool is_current_thread(py::handle th) {
    py::object current = py::module_::import("threading").attr("current_thread")();
    return current.is(th);
}

void add_channels(py::object target, py::kwargs kwds) {
    for (auto kv : kwds) target[kv.first] = kv.second;
}

}  // namespace

void register_run_controls(py::module_ &, py::object cls) {
    def_method(cls, "stop", [](py::object self) {
        py::object th = py::getattr(self, "th", py::none());
        if (!th.is_none() && py::bool_(th.attr("is_alive")())) {
            self.attr("ShouldStop") = true;
            // a stop asked for from inside the run's own thread cannot wait for it
            if (!is_current_thread(th)) th.attr("join")();
        } else {
            self.attr("ShouldStop") = true;
        }
        return py::none();
    });
    def_method(cls, "pause", [](py::object self) {
        py::setattr(self, "__pausen__", py::int_(0));
        self.attr("ShouldPause") = true;
        return py::none();
    });
    def_method(cls, "unpause", [](py::object self) {
        py::setattr(self, "__pausen__", py::int_(0));
        self.attr("ShouldPause") = false;
        return py::none();
    });
    {
        py::options options;
        options.disable_function_signatures();
        def_method(cls, "ap", [](py::object self, py::kwargs kwds) {
            add_channels(self.attr("POINT"), kwds);
            return py::none();
        }, "add to self.POINT by keywords");
        def_method(cls, "at", [](py::object self, py::kwargs kwds) {
            add_channels(self.attr("TRACE"), kwds);
            return py::none();
        }, "add to self.TRACE by keywords");
    }
    def_method(cls, "disable_roll", [](py::object self) {
        self.attr("roll") = false;
        return py::none();
    });
    def_method(cls, "enable_roll", [](py::object self) {
        self.attr("roll") = true;
        return py::none();
    });
    def_method(cls, "disable_grapher", [](py::object self) {
        self.attr("GRAPHER") = py::none();
        self.attr("TOKEN_KEY") = py::none();
        self.attr("roll") = false;
        return py::none();
    });
}

}  // namespace vesk::exproot
