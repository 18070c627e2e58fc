// TraceDataBox: every shot (one trace per channel) becomes generation 0 and
// pushes the older ones back.
#include "boxes.h"

namespace vesk::boxes {

void register_trace_box(py::module_ &m) {
    py::object cls = make_class("TraceDataBox", kModule);
    add_shared_methods(cls, "TraceDataBox");

    def_method(cls, "__init_box__", [](py::object self) {
        py::object nroll = global("Nroll");
        py::list box;
        for (py::handle i : py::module_::import("builtins").attr("range")(nroll)) {
            (void)i;
            box.append(py::list());
        }
        self.attr("box") = box;
    });

    // the shot itself is stored, not a copy
    def_method(cls, "at", [](py::object self, py::object ts) {
        self.attr("dirty") = true;
        checked_members(self, ts, "TraceDataBox", "at");
        self.attr("box") = pushed_back(ts, self.attr("box"));
    }, py::arg("ts"));

    def_method(cls, "get_data", [](py::object self, py::object n, py::object xnm, py::object ynm) {
        py::object g = self.attr("box")[n];
        py::object cn = self.attr("CN");
        py::object ix = cn.attr("index")(xnm);
        py::object iy = cn.attr("index")(ynm);
        if (py::len(g) == 0) return py::make_tuple(py::list(), py::list());
        return py::make_tuple(g[ix], g[iy]);
    }, py::arg("n"), py::arg("xnm"), py::arg("ynm"));

    m.add_object("TraceDataBox", cls);
}

}  // namespace vesk::boxes
