// One-line documentation of the window and its methods, for help().
#include "multiview.h"

namespace vesk::multiview {

// Pairs dotted Python names with their help texts and hands the whole table to document() in one
// call. The keys are plain strings that the compiler cannot check against the class, so a renamed
// method needs its key changed here as well, and `reshufle` has to stay spelled as callers use it.
void register_docs(py::module_ &m) {
    // Some texts state behaviour, such as the column limits of 1 and 10 or the four column keys,
    // so a change to those has to be repeated here.
    document(m, {
        {"MainWindow", "Multi-plot window: one plot per channel pair in a scrolling grid, under the adjustment bar."},
        {"MainWindow.init_boxes", "Create the data boxes and the queue reader over `fifo`, and wire the bar to them."},
        {"MainWindow.all_enable_auto_range", "Switch automatic ranging back on in every plot."},
        {"MainWindow.all_auto_range", "Fit every plot once to its data."},
        {"MainWindow.add_pw", "Add a new plot to the plot list and return it."},
        {"MainWindow.gen_pws", "Add a labelled plot for each (x name, y name) pair of `xy_pairs`, then link the axes."},
        {"MainWindow.clear_pw", "Detach and forget every plot."},
        {"MainWindow.reshufle", "Lay the plots out again over `ncol` columns."},
        {"MainWindow.del_pw", "Detach the plot at position `i_` and lay out the rest."},
        {"MainWindow.rem_pw", "Detach the plot `w` and lay out the rest."},
        {"MainWindow.set_ncol", "Set the number of grid columns, held within 1 to 10."},
        {"MainWindow.keyPressEvent", "Column keys: \"-\" or \"_\" one column fewer, \"+\" or \"=\" one more."},
        {"MainWindow.do_link", "Link the plots' axes as the bar's link boxes say."},
        {"MainWindow.update", "Timer tick: read the queue and refresh plots, layout and links as the flags say."},
    });
}

}  // namespace vesk::multiview
