// Vesk.Utils.jsonfile: reading JSON settings files with their selection keys
// and macros, and writing settings trees as tab-indented JSON text.
#include "vesk/core.h"

namespace py = pybind11;

// one registration function per concern, each in its own file
namespace vesk::jsonfile {
void register_reading(py::module_ &m);  // read
void register_muxing(py::module_ &m);   // mux_dict, mux_act, pre_mux_keys, mux_key
void register_dumps(py::module_ &m);    // dumps
void register_saving(py::module_ &m);   // write
void register_writers(py::module_ &m);  // dumpNone ... dumpDict, DFUNC, DBOOL
}  // namespace vesk::jsonfile

using namespace vesk::jsonfile;

VESK_MODULE(jsonfile, m) {
    m.add_object("json", py::module_::import("json"));
    m.add_object("os", py::module_::import("os"));
    py::module_ cm = py::module_::import("Vesk.Utils.common");
    m.add_object("cm", cm);
    cm.attr("rl")(cm);

    register_reading(m);
    register_muxing(m);
    register_dumps(m);
    register_saving(m);
    register_writers(m);
}
