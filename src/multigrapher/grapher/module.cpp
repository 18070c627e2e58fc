// Vesk.Utils.multigrapher.grapher: PW, one plot of the multi-plot window: a
// channel pair drawn as one curve per generation in the window's colours,
// with view keys and the middle-button copy of x positions to the clipboard.
#include "grapher.h"

using namespace vesk::grapher;

VESK_MODULE(grapher, m) {
    vesk::import_all(m, "Vesk.Utils.multigrapher.palette");
    register_clipboard(m);
    vesk::import_common(m);

    py::object pw = make_plot_widget_class(m);
    register_event_handlers(pw);
    register_destructor(pw);
    m.add_object("PW", pw);
    register_docs(m);
}
