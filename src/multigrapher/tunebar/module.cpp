// Vesk.Utils.multigrapher.tunebar: the adjustment bar of the multi-plot
// window: the pair-text parser, the per-mode selection bundles and their
// controls, and the bar that turns the user's choices into channel pairs,
// display forms, log and link settings and change flags.
#include "tunebar.h"

using namespace vesk::tunebar;

VESK_MODULE(tunebar, m) {
    vesk::import_all(m, "Vesk.Utils.multigrapher.palette");
    vesk::import_common(m);

    register_parser(m);
    register_controls(m);
    register_bundle(m);
    py::object bar = make_adjustment_bar(m);
    register_bar_selections(bar);
    m.add_object("AdjustmentBar", bar);
    register_docs(m);
}
