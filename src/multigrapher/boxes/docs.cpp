// One-line documentation of the module's classes and methods, for help().
#include "boxes.h"

namespace vesk::boxes {

void register_docs(py::module_ &m) {
    document(m, {
        {"PointDataBox", "History of the point channels: one value list per channel in each of Nroll generations."},
        {"PointDataBox.set_CN", "Set the channel names; the history is emptied only when the names change."},
        {"PointDataBox.show_info", "Print \"PointDataBox\" and the channel names."},
        {"PointDataBox.ap", "Append one point, a value per channel in channel order, to the newest generation."},
        {"PointDataBox.get_data", "(X values, Y values) of channels `xnm` and `ynm` in generation `n` (0 newest)."},
        {"TraceDataBox", "History of the trace channels: one shot of traces in each of Nroll generations."},
        {"TraceDataBox.set_CN", "Set the channel names; the history is emptied only when the names change."},
        {"TraceDataBox.show_info", "Print \"TraceDataBox\" and the channel names."},
        {"TraceDataBox.at", "Store one shot, a trace per channel in channel order, as the newest generation."},
        {"TraceDataBox.get_data", "(X samples, Y samples) of channels `xnm` and `ynm` in generation `n` (0 newest)."},
    });
}

}  // namespace vesk::boxes
