// Reading a settings file: the whole text is read and the file closed, then
// the interpreter's json module parses it (member order kept, NaN and the
// infinities accepted).
#include "vesk/core.h"

namespace vesk::jsonfile {
namespace py = pybind11;

namespace {

// The file's whole text in the platform's default encoding; the file is closed
// on every path before the text is handed on.
py::object read_text(py::handle fpath) {
    // A path only: an integer would be taken as a descriptor the caller owns
    // (and closed here), so it is refused like any other unusable path.
    py::object path = py::module_::import("os").attr("fspath")(fpath);
    py::object file = py::module_::import("io").attr("open")(path, "r");
    py::object text;
    try {
        text = file.attr("read")();
    } catch (py::error_already_set &) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
            // the read error is the one reported
        }
        throw;
    }
    file.attr("close")();
    return text;
}

py::object read(py::object fpath) {
    return with_context_fn(
        [&] { return format("during reading loading file : \"{}\"\n", {to_str(fpath)}); },
        [&] {
            py::object text = read_text(fpath);
            return py::module_::import("json").attr("loads")(text);
        });
}

}  // namespace

void register_reading(py::module_ &m) {
    def_function(m, "read", &read, py::arg("fpath"));
}

}  // namespace vesk::jsonfile
