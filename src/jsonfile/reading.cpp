// Reading a settings file: the whole text is read and the file closed, a
// leading byte-order mark dropped, then the interpreter's json module parses
// it (member order kept, NaN and the infinities accepted).
#include "jsonfile.h"

#include <functional>

namespace vesk::jsonfile {
namespace py = pybind11;

namespace {

// The file's whole text in the platform's default encoding; the file is closed
// on every path before the text is handed on. A byte-order mark at the start
// (as Notepad and PowerShell write UTF-8 files) is no part of the settings.
py::object read_text(py::handle fpath) {
    // A path only: an integer would be taken as a descriptor the caller owns
    // (and closed here), so it is refused like any other unusable path.
    py::object path = py::module_::import("os").attr("fspath")(fpath);
    py::object file = py::module_::import("io").attr("open")(path, "r");
    py::object text = closing(file, [&] { return file.attr("read")(); });
    return text.attr("removeprefix")(py::str("\ufeff"));
}

py::object parse(py::handle fpath) {
    py::object text = read_text(fpath);
    return py::module_::import("json").attr("loads")(text);
}

py::object read(py::object fpath) {
    // every Exception (RecursionError of a deeply nested text included) is
    // reported with the file's name
    return with_context_fn([&] { return fill("during reading loading file : \"{}\"\n", {fpath}); },
                           [&] { return parse(fpath); });
}

}  // namespace

void register_reading(py::module_ &m) {
    def_function(m, "read", &read, py::arg("fpath"));
}

}  // namespace vesk::jsonfile
