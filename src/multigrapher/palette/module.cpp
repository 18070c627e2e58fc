// Vesk.Utils.multigrapher.palette: what the multi-plot modules share: the look
// of every generation (count, colours, pen widths, symbol sizes, drawing
// order), the display forms, the style sheet, four list and text helpers and
// the library handles. The other multi-plot modules copy all its public names.
#include "palette.h"

using namespace vesk::palette;

VESK_MODULE(palette, m) {
    register_imports(m);
    register_tables(m);
    register_lists(m);
    register_order(m);
    register_docs(m);
}
