// Optimisation hooks: Root.setup_opt prepares one run record for a whole
// optimisation; Root.opt_function2 (the objective to hand to a minimiser)
// and Root.opt_function put the parameters into the placeholders, run the
// sweep once in the caller's thread without a progress bar and return what
// the handler makes of the measured data.
#include "run/run.h"

namespace vesk::exproot {

namespace {

// The placeholders and the handler exist only once setup_opt has run.
void require_setup(py::object self, const char *caller) {
    if (!py::hasattr(self, "opts") || !py::hasattr(self, "data_handle_function"))
        raise(PyExc_RuntimeError, std::string(caller) + " - setup_opt must be called before the objective function");
}

void set_placeholders(py::object self, py::object arg) {
    for (py::handle o : self.attr("opts").attr("values")())
        o.attr("optv") = arg[o.attr("idx")];
}

// A call starts from an empty chunk: what a failed call left there was
// written or recovered by it, or was a half-measured point.
void empty_chunk(py::object self) { self.attr("CHUNK") = empl(self.attr("lcm").cast<Py_ssize_t>()); }

// The run file of the optimisation, as setup_opt's run start left it (its
// path, device and inode), is kept on the object: every objective call first
// checks that the file at DATA_FILE is still that file, so that no call
// makes a run anew in a file that was deleted or replaced in the meantime.
void remember_run_file(py::object self) {
    py::object file = self.attr("DATA_FILE");
    py::object st = py::module_::import("os").attr("stat")(file);
    self.attr("_opt_run_file") = py::make_tuple(file, st.attr("st_dev"), st.attr("st_ino"));
}

void require_run_file(py::object self) {
    py::object kept = py::getattr(self, "_opt_run_file", py::none());
    if (!PyTuple_CheckExact(kept.ptr()) || PyTuple_GET_SIZE(kept.ptr()) != 3) return;
    py::object file = self.attr("DATA_FILE");
    if (!py::object(kept[py::int_(0)]).equal(file)) return;  // a later run start chose another file
    py::object st;
    try {
        st = py::module_::import("os").attr("stat")(file);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError)) throw;
        run_detail::run_file_deleted(self, file);
    }
    if (!py::object(st.attr("st_dev")).equal(kept[py::int_(1)]) || !py::object(st.attr("st_ino")).equal(kept[py::int_(2)]))
        run_detail::run_file_replaced(self, file);
}

// The progress replacement as the module holds it now (a script may rebind it).
py::object quiet_bar() { return exproot_module().attr("quiet_bar_replace"); }

constexpr const char *kSetupDoc =
    "Prepare an optimisation run.\n"
    "\n"
    "Choose chooses the save directory as in run ([A]append [N]new  [C]cover [X]abort).\n"
    "data_handle_function is the handler of every objective call: opt_function2 calls it with\n"
    "the experiment object itself, opt_function with DATA. DATA maps every channel name (trace\n"
    "channels, point channels, computed-only channels and \"_iter_n\") to the list of that\n"
    "channel's values at every point of the call; the handler returns the objective value.\n"
    "All calls after one setup_opt append to the same run record.";

constexpr const char *kOpt2Doc =
    "Objective function to hand to a minimiser.\n"
    "\n"
    "arg is the parameter sequence: each optimisation placeholder takes arg[idx]. The call\n"
    "counter _iter_n goes up by one, the sweep runs once (the whole sequence on the first call\n"
    "after setup_opt, its sweep-dependent part afterwards) and the result of\n"
    "data_handle_function(root) is returned; the handler reads the call's data from root.DATA.";

constexpr const char *kOptDoc =
    "Objective function of the sweep-dependent part.\n"
    "\n"
    "arg is the parameter sequence: each optimisation placeholder takes arg[idx]. The sweep runs\n"
    "once from dynstart and the result of data_handle_function(DATA) is returned, DATA mapping\n"
    "every channel name to the list of its values at every point of the call.";

}  // namespace

void register_run_opt(py::module_ &, py::object cls) {
    py::options options;
    options.disable_function_signatures();
    py::object zero = py::cpp_function([](py::object) { return 0; }, py::name("<lambda>"), py::arg("x"));

    def_method(cls, "setup_opt", [](py::object self, py::object Choose, py::object handler) {
        py::object globals = self.attr("globals");
        globals["_iter_n"] = 0;
        self.attr("POINT")["_iter_n"] = "_iter_n";
        if (!truthy(self.attr("initiate_run")(Choose))) return py::none();
        self.attr("Temp") = py::dict();
        self.attr("stack") = py::list();
        self.attr("CHUNK") = empl(self.attr("lcm").cast<Py_ssize_t>());
        self.attr("cz") = self.attr("chunk_size")();
        self.attr("ShouldStop") = false;
        self.attr("opts") = self.attr("get_opts")();
        self.attr("data_handle_function") = handler;
        self.attr("dirty") = true;
        remember_run_file(self);
        return py::none();
    }, py::arg("Choose") = "A", py::arg("data_handle_function") = zero, kSetupDoc);

    def_method(cls, "set_iter_zero", [](py::object self) {
        self.attr("globals")["_iter_n"] = 0;
        return py::none();
    }, "Set the call counter _iter_n of the optimisation back to 0.");

    def_method(cls, "opt_function", [](py::object self, py::object arg) {
        require_setup(self, "opt_function");
        set_placeholders(self, arg);
        require_run_file(self);
        empty_chunk(self);
        py::object data = self.attr("run_action")(self.attr("dynstart"), true, quiet_bar());
        return self.attr("data_handle_function")(data);
    }, py::arg("arg"), kOptDoc);

    def_method(cls, "opt_function2", [](py::object self, py::object arg) {
        require_setup(self, "opt_function2");
        py::object globals = self.attr("globals");
        globals["_iter_n"] = py::object(globals["_iter_n"]) + py::int_(1);
        set_placeholders(self, arg);
        py::object start = truthy(self.attr("dirty")) ? py::object(py::int_(0)) : self.attr("dynstart");
        require_run_file(self);
        empty_chunk(self);
        self.attr("run_action")(start, true, quiet_bar());
        self.attr("roll") = false;
        self.attr("dirty") = false;
        return self.attr("data_handle_function")(self);
    }, py::arg("arg"), kOpt2Doc);
}

}  // namespace vesk::exproot
