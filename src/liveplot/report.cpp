// The tick's one-line report of a dropped message.
#include "liveplot.h"

namespace vesk::liveplot {

// Builds one line from the place, the exception's type name without its module and its text, then
// hands it to vprint.
void report_error(const std::string &where, py::error_already_set &err) {
    std::string kind = reinterpret_cast<PyTypeObject *>(err.type().ptr())->tp_name;
    std::string text;
    try {
        text = to_str(err.value());
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        text = "<error text unavailable>";
    }
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    // A tp_name such as "queue.Empty" becomes "Empty"; "ValueError" has no dot and stays whole.
    const size_t dot = kind.rfind('.');
    if (dot != std::string::npos) kind = kind.substr(dot + 1);
    vprint(py::str(where + ": " + kind + (text.empty() ? "" : ": " + text)));
}

}  // namespace vesk::liveplot
