// One-line documentation of the module's classes and methods, for help().
#include "servers.h"

namespace vesk::servers {

// Has to run after the other register functions, because the entries refer to classes and methods
// which those add to m.
void register_docs(py::module_ &m) {
    python_signatures(m);  // functions made without the core helpers
    // A key is a class name, or class and method joined by a dot, and must follow a rename in the
    // registering code. The loading methods stand under Server alone, since ServerRoot inherits
    // them; the port failure told for Server.load comes from check_port_free, which acts on a
    // ServerRoot only.
    document(m, {
        {"Phony", "Do-nothing stand-in for a driver: every read gives None, every write is ignored."},
        {"Server", "A node of the driver tree: routes device keys to the drivers and sub-nodes it holds."},
        {"Server.setitem", "Coroutine that performs node[ks_] = v when awaited."},
        {"Server.load", "Build the driver of one parsed driver description into this node; its name, or -1 when skipped. On a ServerRoot that is not serving yet, a taken port fails first (ZMQError naming the port)."},
        {"Server.load_file", "Load one driver description file into this node."},
        {"Server.load_dir", "Load a directory of driver descriptions, one sub-node per sub-directory."},
        {"Server.reload", "Rebuild the driver `w` of this node from its description file."},
        {"ServerRoot", "Instrument server on TCP port `port_`: the top node of the driver tree and its request loop."},
        {"ServerRoot.stop", "Make the request loop end before the next request."},
        {"ServerRoot.main", "Serve GET and SET requests on every interface at `port` until stopped (blocks); "
                            "Ctrl-C ends it with one line."},
    });
}

}  // namespace vesk::servers
