// Vesk.Base.exproot: the experiment object `Root` and the layers under it
// (key paths, aliases, sweep values, references, evaluation order, run engine).
// The module binds its names in a fixed order; each concern lives in its own file.
#include "exproot.h"

using namespace vesk::exproot;

VESK_MODULE(exproot, m) {
    // imported names
    m.add_object("Iterable", py::module_::import("collections.abc").attr("Iterable"));
    for (const char *name : {"threading", "pickle", "time", "os", "regex"})
        m.add_object(name, py::module_::import(name));
    m.add_object("np", py::module_::import("numpy"));
    m.add_object("tqdm", py::module_::import("tqdm").attr("tqdm"));
    py::module_ cm = py::module_::import("Vesk.Utils.common");
    m.add_object("cm", cm);
    cm.attr("rl")(cm);
    py::module_ jsonfile = py::module_::import("Vesk.Utils.jsonfile");
    m.add_object("jsonfile", jsonfile);
    cm.attr("rl")(jsonfile);
    py::module_ datafile = py::module_::import("Vesk.Utils.datafile");
    m.add_object("datafile", datafile);
    cm.attr("rl")(datafile);
    m.add_object("zmq", py::module_::import("zmq"));
    m.add_object("mp", py::module_::import("multiprocessing"));
    // What a run imports on its way is imported now, never at a first run: an
    // import that a Ctrl-C cuts short leaves a package half made (its modules
    // loaded, their names missing from it) for every later run. A run watches
    // its request socket with ZeroMQ's monitor (which brings asyncio), its
    // progress bar takes a multiprocessing lock and the terminal's size, and
    // the run file's name lists are read through the ASCII codec.
    for (const char *name : {"zmq.utils.monitor", "multiprocessing.synchronize", "multiprocessing.resource_tracker",
                             "multiprocessing.spawn", "termios"})
        py::module_::import(name);
    py::module_::import("codecs").attr("lookup")("ascii");
    try {
        m.attr("mp").attr("set_start_method")("spawn");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // a start method chosen before stays in force
    }

    m.attr("PAUSE_TIME") = 1;
    register_run_helpers(m);
    register_climax(m);
    register_sweep_types(m);
    register_sweep_constructors(m);
    register_patterns(m);
    register_path_text(m);
    register_inconsistent(m);
    register_walkers(m);
    register_ref_scan(m);
    register_expand_settings(m);
    register_iev(m);
    register_planning(m);
    register_aliases(m);
    register_global_refs(m);
    register_popn(m);
    register_run_key(m);

    py::object root = vesk::make_class("Root", kModule);
    register_root_methods_head(m, root);
    register_run_methods_gen(m, root);
    register_root_methods_load(m, root);
    register_run_methods_main(m, root);
    register_root_methods_tail(m, root);
    remember_own_methods(root);
    m.add_object("Root", root);
    register_docs(m);
}
