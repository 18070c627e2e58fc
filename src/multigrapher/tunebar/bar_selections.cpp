// AdjustmentBar: what the window reads on its refresh tick: the channel
// pairs, display forms, log settings, link settings, and the change flags
// that only the bar raises and only the window lowers.
#include "tunebar.h"

namespace vesk::tunebar {

namespace {
// The current mode's selection bundle and history data box.
bool points_mode(py::object &self) { return py::object(self.attr("mode")).equal(py::str("P")); }
py::object current_bundle(py::object &self) { return self.attr(points_mode(self) ? "ps" : "ts"); }
py::object current_box(py::object &self) { return self.attr(points_mode(self) ? "pdb" : "tdb"); }

bool same_pairs(py::handle a, py::handle b) {
    if (py::len(a) != py::len(b)) return false;
    for (size_t i = 0, n = py::len(a); i < n; ++i) {
        py::object p = a[py::int_(i)], q = b[py::int_(i)];
        for (int k = 0; k < 2; ++k)
            if (!py::object(p[py::int_(k)]).equal(py::object(q[py::int_(k)]))) return false;
    }
    return true;
}
}  // namespace

void register_bar_selections(py::handle bar) {
    def_method(bar, "set_instruments", [](py::object self, py::object rt, py::object pdb, py::object tdb) {
        self.attr("rt") = rt;
        self.attr("pdb") = pdb;
        self.attr("tdb") = tdb;
        self.attr("AR").attr("clicked").attr("connect")(make_slot(rt.attr("all_enable_auto_range")));
        self.attr("CR").attr("clicked").attr("connect")(qt_slot(self, "CR_action"));
    }, py::arg("rt_"), py::arg("pdb_"), py::arg("tdb_"));

    // a raise not yet consumed by the window survives any later call
    def_method(bar, "textEdited", [](py::object self) {
        py::object bundle = current_bundle(self);
        py::object box = current_box(self);
        py::object pairs = global("xy_pair_from_match")(bundle.attr("stx").attr("text")(), box.attr("CN"));
        if (!same_pairs(pairs, self.attr("xypairs"))) self.attr("xypairs_dirty") = true;
        self.attr("xypairs") = pairs;
    });

    def_method(bar, "generateXYFM", [](py::object self) {
        py::object bundle = current_bundle(self);
        self.attr("fx") = bundle.attr("fx").attr("currentText")();
        self.attr("fy") = bundle.attr("fy").attr("currentText")();
        self.attr("lx") = bundle.attr("lx").attr("isChecked")();
        self.attr("ly") = bundle.attr("ly").attr("isChecked")();
        self.attr("xyfm_dirty") = true;
    });

    def_method(bar, "refresh_comb", [](py::object self) {
        py::object box = current_box(self);
        self.attr("generateXYFM")();
        self.attr("textEdited")();
        self.attr("ytxt_lb").attr("setToolTip")(py::str(box.attr("CN")));
    });

    def_method(bar, "lnk", [](py::object self) {
        py::object bundle = current_bundle(self);
        return py::make_tuple(bundle.attr("linkx").attr("isChecked")(), bundle.attr("linky").attr("isChecked")());
    });

    def_method(bar, "link_edited", [](py::object self) {
        vprint("LinkEdited");
        self.attr("link_dirty") = true;
    });

    def_method(bar, "CR_action", [](py::object self) { self.attr("CR_flag") = true; });
}

}  // namespace vesk::tunebar
