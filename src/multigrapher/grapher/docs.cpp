// One-line documentation of the plot widget and its methods, for help().
#include "grapher.h"

namespace vesk::grapher {

void register_docs(py::module_ &m) {
    document(m, {
        {"PW", "Plot of one channel pair of the multi-plot window, with view keys and middle-button copy."},
        {"PW.set_X_label", "Name the X channel: stored as `xname` and shown as \"X:<name>\"."},
        {"PW.set_Y_label", "Name the Y channel: stored as `yname` and shown as \"Y:<name>\"."},
        {"PW.ar", "Fit the view once to the data of all curves."},
        {"PW.ear", "Switch automatic ranging of both axes back on."},
        {"PW.event", "Qt's event dispatch, through the base class."},
        {"PW.viewportEvent", "Qt's viewport event dispatch, through the base class."},
        {"PW.keyPressEvent", "View keys and range selection on, then the base class's handler."},
        {"PW.keyReleaseEvent", "View keys and range selection off, then the base class's handler."},
        {"PW.mousePressEvent", "Middle button: start of a copied range; other buttons: the base class's handler."},
        {"PW.mouseReleaseEvent", "Middle button: end of the range, copied to the clipboard; other buttons: the base class's handler."},
        {"PW.mouseDoubleClickEvent", "The base class's handler."},
    });
}

}  // namespace vesk::grapher
