/*
 * Builds the Python module: imported modules become its attributes, then the classes and, last,
 * their documentation are registered.
 */
#include "servers.h"

namespace py = pybind11;

VESK_MODULE(servers, m) {
    py::module_ cm = py::module_::import("Vesk.Utils.common");
    cm.attr("rl")(cm);
    m.attr("cm") = cm;
    py::module_ jsonfile = py::module_::import("Vesk.Utils.jsonfile");
    cm.attr("rl")(jsonfile);
    m.attr("jsonfile") = jsonfile;
    m.attr("os") = py::module_::import("os");
    m.attr("zmq") = py::module_::import("zmq");
    m.attr("np") = py::module_::import("numpy");
    m.attr("mp") = py::module_::import("multiprocessing");
    vesk::request_spawn_start_method();

    vesk::servers::register_phony(m);
    vesk::servers::register_server(m);
    // The base class is read from m as Server, so register_server must have run.
    vesk::servers::register_server_root(m);
    vesk::servers::register_docs(m);
}
