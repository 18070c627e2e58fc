// Vesk.Utils.multigrapher.inbox: takes the plot commands of the multi-plot
// window from its queue and hands them to the history boxes and the bar.
#include "inbox.h"

VESK_MODULE(inbox, m) {
    vesk::import_all(m, "Vesk.Utils.multigrapher.palette");
    pybind11::module_ cm = pybind11::module_::import("Vesk.Utils.common");
    m.add_object("cm", cm, /*overwrite=*/true);
    cm.attr("rl")(cm);
    vesk::inbox::register_queue_handler(m);
    vesk::inbox::register_docs(m);
}
