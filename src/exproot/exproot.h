// Registration entry points of the exproot module's concerns, called by
// module.cpp in the order the module binds its names.
#pragma once
#include "vesk/core.h"

namespace vesk::exproot {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Base.exproot";

// The module object as sys.modules holds it now, so that names a script
// rebinds on the module are the ones read.
inline py::object exproot_module() { return loaded_module(kModule); }

// Keeps Root's methods as the module made them, so that the engine can tell
// its own methods from replacements (called once Root is complete).
void remember_own_methods(py::handle root);

// settings tree and key paths
void register_sweep_types(py::module_ &m);         // opt, vol
void register_sweep_constructors(py::module_ &m);  // vlin, vspn, vstp
void register_path_text(py::module_ &m);           // do_nums, spk, clix, ... nodot
void register_inconsistent(py::module_ &m);        // InConsistentException
void register_walkers(py::module_ &m);             // incost_exception ... have_local_key_str
void register_expand_settings(py::module_ &m);     // expand_settings
void register_aliases(py::module_ &m);             // DICT, MDICT
void register_run_key(py::module_ &m);             // RK

// references and evaluation order
void register_patterns(py::module_ &m);     // nums, words, ref1..ref5, brrrt, nreps
void register_climax(py::module_ &m);       // shift_climax, climax_check
void register_ref_scan(py::module_ &m);     // ref_str, get_refs, get_refs_mach, _resolve_path_
void register_iev(py::module_ &m);          // IEV
void register_planning(py::module_ &m);     // isiev ... locate_cab
void register_global_refs(py::module_ &m);  // to_global_ref_str/_dict/_list

// experiment object: methods of Root in class-body order
void register_root_methods_head(py::module_ &m, py::object cls);  // __init__ ... get_opts
void register_root_methods_load(py::module_ &m, py::object cls);  // dict_to_root_rec, load, load_dir, am
void register_root_methods_tail(py::module_ &m, py::object cls);  // __del__

// run engine
void register_run_helpers(py::module_ &m);                  // empl, empd, quiet_bar_replace
void register_popn(py::module_ &m);                         // popn
void register_run_methods_gen(py::module_ &m, py::object cls);   // total, gen, gen_rec
void register_run_methods_main(py::module_ &m, py::object cls);  // chunk_size ... run_action_ahead2

// documentation for help(), bound last
void register_docs(py::module_ &m);

}  // namespace vesk::exproot
