// Vesk.Utils.jsonfile: reading JSON settings files with their selection keys
// and macros, and writing settings trees as tab-indented JSON text.
#include "jsonfile.h"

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
    register_docs(m);
}
