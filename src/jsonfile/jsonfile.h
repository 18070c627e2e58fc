// Vesk.Utils.jsonfile: the registration functions of its concerns, called by
// module.cpp in binding order, and the helpers the concerns share.
#pragma once
#include "vesk/core.h"

#include <functional>
#include <initializer_list>

namespace vesk::jsonfile {
namespace py = pybind11;

// support.cpp
// tmpl.format(*args), as the interpreter fills a message.
py::str fill(const char *tmpl, std::initializer_list<py::handle> args);
// The interpreter's text for an object's type: "<class 'int'>".
py::str type_text(py::handle obj);

// writer.cpp: the text of a tree, as `dumps` makes it
py::object dumps_text(py::handle target, py::handle idt);

void register_reading(py::module_ &m);  // read
void register_muxing(py::module_ &m);   // mux_dict, mux_act, pre_mux_keys, mux_key
void register_dumps(py::module_ &m);    // dumps
void register_saving(py::module_ &m);   // write
void register_writers(py::module_ &m);  // dumpNone ... dumpDict, DFUNC, DBOOL
void register_docs(py::module_ &m);     // last: documentation for help()

}  // namespace vesk::jsonfile
