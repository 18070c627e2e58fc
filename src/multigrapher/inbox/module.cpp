// Vesk.Utils.multigrapher.inbox: takes the plot commands of the multi-plot
// window from its queue and hands them to the history boxes and the bar.
#include "inbox.h"

VESK_MODULE(inbox, m) {
    vesk::import_all(m, "Vesk.Utils.multigrapher.palette");
    vesk::import_common(m);
    vesk::inbox::register_queue_handler(m);
    vesk::inbox::register_docs(m);
}
