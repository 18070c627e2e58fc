// Vesk.Utils.multigrapher.multiview: the scrollable multi-plot window. It
// takes every public name of its sibling modules, in the order palette,
// boxes, tunebar, grapher, inbox, and then defines `MainWindow`.
#include "multiview.h"

using namespace vesk::multiview;

VESK_MODULE(multiview, m) {
    for (const char *sibling : {"palette", "boxes", "tunebar", "grapher", "inbox"})
        vesk::import_all(m, (std::string("Vesk.Utils.multigrapher.") + sibling).c_str());
    vesk::import_common(m);
    register_window(m);
    register_grid(m);
    register_linking(m);
    register_refresh(m);
    register_docs(m);
}
