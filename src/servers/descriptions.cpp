// Building the driver tree from driver descriptions (JSON objects naming the
// driver's module and class, its constructor arguments and initial writes),
// one file at a time or a directory with one sub-node per sub-directory.
#include "servers.h"

namespace vesk::servers {

namespace {

// load tests these in this order and names the first one missing; a description with PHONY true
// needs only NAME.
const char *const kRequired[] = {"NAME", "MODULE", "CLASS", "CREATE_INIT", "ACTUAL_INIT"};

py::object read_description(py::handle path) {
    return py::module_::import("Vesk.Utils.jsonfile").attr("read")(path);
}

void print_loaded(py::handle path) {
    server_print(to_str(path) + " has been sucessfully loaded semantics objects");
}

// A child name must be reachable by keys and must not shadow the node.
void check_child_name(py::handle node, py::handle name) {
    if (reserved_child_name(node, name))
        raise(PyExc_Exception, "driver name \"" + to_str(name) +
                                   "\" is reserved by the server node");
}

py::object load(py::object self, py::object d, py::object path) {
    check_port_free(self);
    // Python equality, so a 0 also skips the driver, while a missing key means connect. Tested
    // before PHONY, so CONNECT false wins when both are set.
    if (d.contains("CONNECT") && py::object(d["CONNECT"]).equal(py::bool_(false))) return py::int_(-1);

    if (d.contains("PHONY") && py::object(d["PHONY"]).equal(py::bool_(true))) {
        py::object name = d["NAME"];
        check_child_name(self, name);
        py::setattr(self, name, py::module_::import(kModule).attr("Phony")());
        return name;
    }

    // Checked before the class is looked up, so an incomplete description leaves the node and an
    // earlier child of that name untouched.
    for (const char *key : kRequired) {
        if (!d.contains(key)) {
            std::string where = to_str(path).empty() ? "" : " in '" + to_str(path) + "'";
            raise(PyExc_Exception, std::string("driver description") + where +
                                       " lacks the key \"" + key + "\"");
        }
    }

    py::object name = d["NAME"];
    check_child_name(self, name);
    py::object cls = py::module_::import("Vesk.Utils.common")
                         .attr("get_class")(d["MODULE"], d["CLASS"]);
    // PySequence_Tuple gives a new reference, owned here; null means a Python error is already
    // set, which is thrown on.
    py::object args = py::reinterpret_steal<py::object>(PySequence_Tuple(d["CREATE_INIT"].ptr()));
    if (!args) throw py::error_already_set();
    py::object driver = cls(*args);
    py::setattr(self, name, driver);  // releases a previous child of that name

    py::object dash = py::module_::import("Vesk.Utils.common").attr("dash");
    py::object prefix = dash(name);
    // The writes go through the node's __setitem__, which splits off the child's name and hands
    // the rest to the driver, so the driver must be attached first. One that raises stops the rest
    // and leaves the driver attached.
    for (py::handle item : d["ACTUAL_INIT"].attr("items")()) {
        py::object k = item[py::int_(0)];
        py::object v = item[py::int_(1)];
        py::object routed = dash(prefix) + k;
        self[routed] = v;
    }
    return name;
}

void load_file(py::object self, py::object path) {
    check_port_free(self);  // before the guard: the error is the port's alone
    with_context_fn([&] { return " -ROOT- reading file '" + to_str(path) + "'\n"; }, [&] {
        py::object d = read_description(path);
        py::object name = self.attr("load")(d, "");
        // Reached only when load has not raised, so a failed load leaves the earlier record as it
        // was. reload looks the path up here by child name.
        self.attr("subs")[name] = path;
        print_loaded(path);
    });
}

void load_dir(py::object self, py::object path) {
    check_port_free(self);  // sub-directories are loaded into sub-nodes: checked here
    py::module_ os = py::module_::import("os");
    // Sorting fixes the build order, but as text: "10-a" comes before "2-b".
    py::list names = py::module_::import("builtins").attr("sorted")(os.attr("listdir")(path));
    py::object os_slash = py::module_::import("Vesk.Utils.common").attr("os_slash");
    for (py::handle entry : names) {
        py::str f = py::reinterpret_borrow<py::str>(entry);
        if (f.attr("startswith")(".").cast<bool>()) continue;
        py::object tgt = os_slash(path) + f;
        if (os.attr("path").attr("isfile")(tgt).cast<bool>() &&
            f.attr("endswith")("json").cast<bool>()) {
            with_context_fn([&] { return " -ROOT- reading file '" + to_str(f) + "'\n"; }, [&] {
                py::object d = read_description(tgt);
                py::object name = self.attr("load")(d, tgt);
                self.attr("subs")[name] = tgt;
                print_loaded(tgt);
            });
        } else if (os.attr("path").attr("isdir")(tgt).cast<bool>()) {
            with_context_fn([&] { return " -ROOT- reading directory '" + to_str(f) + "'\n"; }, [&] {
                // Only the part after the last "-" names the node, so "02-left-arm" becomes "arm".
                // Of two directories ending alike, the later in sorted order replaces the earlier
                // node.
                py::object name = f.attr("rsplit")("-", 1)[py::int_(-1)];
                // Needed besides the checks in __setitem__, which would let a node replace the
                // field "port".
                check_child_name(self, name);
                py::object node = py::module_::import(kModule).attr("Server")("branch");
                self[name] = node;
                node.attr("load_dir")(tgt);
            });
        }
    }
}

// If reading or building fails once the child is None, it stays None, but subs keeps the path, so
// reload can be called again.
void reload(py::object self, py::object w) {
    py::object subs = self.attr("subs");
    if (!subs.contains(w)) {
        server_print(w, "not in the server");
        return;
    }
    server_print("reloading ", w);
    py::setattr(self, w, py::none());  // the old driver lets go of its link first
    py::object tgt = subs[w];
    self.attr("load")(read_description(tgt), tgt);
}

}  // namespace

// register_server calls this on Server, and ServerRoot inherits the methods. They call load
// through self, so an override in a subclass takes effect.
void add_loading(py::object cls) {
    def_method(cls, "load", &load, py::arg("d"), py::arg("path"));
    def_method(cls, "load_file", &load_file, py::arg("path"));
    def_method(cls, "load_dir", &load_dir, py::arg("path"));
    def_method(cls, "reload", &reload, py::arg("w"));
}

}  // namespace vesk::servers
