// One-line documentation of the queue reader, for help().
#include "inbox.h"

namespace vesk::inbox {

// Called last in the module's setup, once register_queue_handler has added QueueHandler to `m`.
// The keys repeat the names given there to def_method, so renaming a method means changing its key
// too.
void register_docs(py::module_ &m) {
    document(m, {
        {"QueueHandler", "Reader of the multi-plot window's command queue."},
        {"QueueHandler.set_instruments", "Keep the window, its bar, the command queue and both data boxes."},
        {"QueueHandler.update", "Take items from the command queue into the data boxes and the bar until it is empty or `budget` seconds are spent."},
        {"QueueHandler.show_info", "Print the class name and channel names of both data boxes."},
    });
}

}  // namespace vesk::inbox
