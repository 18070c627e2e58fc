// Vesk.Utils.multigrapher.boxes: the history data boxes of the multi-plot
// window, which keep the newest six generations of point and trace data per
// channel.
#include "boxes.h"

using namespace vesk::boxes;

VESK_MODULE(boxes, m) {
    vesk::import_all(m, "Vesk.Utils.multigrapher.palette");
    vesk::import_common(m);

    register_point_box(m);
    register_trace_box(m);
    register_docs(m);
}
