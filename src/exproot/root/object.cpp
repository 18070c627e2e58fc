// Construction of `Root` (run attributes, settings tree, alias and macro
// tables, expression namespace) and key access to its settings tree.
#include "root/root.h"

namespace vesk::exproot::rootparts {

namespace {

// The run attributes with their defaults, in table order; containers are new
// for every object.
py::list run_attribute_table() {
    py::list table;
    auto add = [&](const char *name, py::object dflt) {
        py::list pair;
        pair.append(py::str(name));
        pair.append(dflt);
        table.append(pair);
    };
    add("SAVE_PATH", py::str(""));
    add("DATA_FILE", py::str(""));
    add("LOG_KEY", py::str(""));
    add("SAVE_PATH_MAJ", py::str(""));
    add("SAVE_PATH_MNR", py::str(""));
    add("SETTING_PATH", py::str(""));
    add("DIR_TO_SAVE", py::list());
    add("FILE_TO_SAVE", py::list());
    add("ACTIONS", py::list());
    add("POINT", py::dict());
    add("TRACE", py::dict());
    add("GRAPHER", py::none());
    add("TOKEN_KEY", py::str("ROLL"));
    add("DELAY", py::int_(0));
    add("LASTDO", py::list());
    add("CHUNK_SIZE", py::int_(50));
    return table;
}

// `method` (an attribute of `self`) bound to `proxy` in place of `self`
// when it is a method bound to `self`; else `method` itself.
py::object bound_to(py::object method, py::handle self, py::handle proxy) {
    if (!PyMethod_Check(method.ptr()) || PyMethod_GET_SELF(method.ptr()) != self.ptr()) return method;
    return steal(PyMethod_New(PyMethod_GET_FUNCTION(method.ptr()), proxy.ptr()));
}

// The text of a key as its caller passed it, for context lines.
std::string key_text(py::handle ks_) { return to_str(ks_); }

}  // namespace

void register_root_object_init(py::object cls) {
    def_method(cls, "__init__", [](py::object self, py::object addr, py::object timeout) {
        self.attr("__run_attr__") = run_attribute_table();
        self.attr("addr") = addr;
        self.attr("TIMEOUT") = timeout;
        self.attr("connect")();

        py::object mod = exproot_module();
        mod.attr("cm").attr("dict2attr")(self, self.attr("__run_attr__"), py::dict());

        self.attr("base") = py::dict();
        self.attr("defs") = mod.attr("MDICT")();
        self.attr("exos") = py::list();
        self.attr("vb") = py::dict();
        self.attr("cabage") = py::dict();

        // the namespace refers to the object through a weak proxy, and binds
        // the two requests to that proxy: the object and its namespace form
        // no reference cycle, so a dropped object is finalised at once (its
        // socket and context closed) instead of by a later cycle collection
        py::object proxy = py::reinterpret_steal<py::object>(PyWeakref_NewProxy(self.ptr(), nullptr));
        if (!proxy) throw py::error_already_set();
        py::dict g;
        g["np"] = mod.attr("np");
        g["root"] = proxy;
        g["self"] = proxy;
        g["w_method"] = bound_to(self.attr("wmethod"), self, proxy);
        g["q_method"] = bound_to(self.attr("qmethod"), self, proxy);
        g["gkstr"] = mod.attr("get_key_str");
        self.attr("globals") = g;

        self.attr("fresh") = true;
        self.attr("roll") = true;
        self.attr("MACROS") = py::dict();
        self.attr("dirty") = true;
        self.attr("BEF") = py::list();
        self.attr("AHEAD") = py::list();
        self.attr("AFF") = py::list();
        self.attr("KFM") = py::dict();
    }, py::arg("addr"), py::arg("TIMEOUT") = 6666);

    def_method(cls, "ctx", [](py::object self, py::args args, py::kwargs kwds) {
        refuse_positional("ctx", args);
        self.attr("globals").attr("update")(kwds);
    });
}

void register_root_object_keys(py::object cls) {
    def_method(cls, "keys", [](py::object self) -> py::list {
        if (PyObject_HasAttrString(self.ptr(), "s") == 1) return py::list(self.attr("s"));
        return py::list(self.attr("base"));
    });

    def_method(cls, "__setitem__", [](py::object self, py::object ks_, py::object v) {
        with_context_fn(
            [&] { return format("Root-__setitem__ key : \"{}\"\n", {key_text(ks_)}); },
            [&] {
                py::object once = self.attr("map")(ks_);
                py::object twice = self.attr("map")(once);
                exproot_module().attr("on_set_key_str")(self.attr("base"), twice, v);
            });
    }, py::arg("ks_"), py::arg("v"));

    def_method(cls, "map", [](py::object self, py::object k_) {
        return self.attr("defs").attr("_map_")(k_);
    }, py::arg("k_"));

    def_method(cls, "set", [](py::object self, py::object ks_, py::object v) {
        with_context_fn([&] { return format("Root-set key : \"{}\"\n", {key_text(ks_)}); },
                        [&] { exproot_module().attr("set_key_str")(self.attr("base"), ks_, v); });
    }, py::arg("ks_"), py::arg("v"));

    def_method(cls, "__getitem__", [](py::object self, py::object ks_) {
        return with_context_fn([&] { return format("Root-getting key : \"{}\"\n", {key_text(ks_)}); },
                               [&] { return exproot_module().attr("get_key_str")(self.attr("base"), ks_); });
    }, py::arg("ks_"));
}

void register_root_object_keep(py::object cls) {
    def_method(cls, "keep", [](py::object self, py::args args, py::kwargs d) {
        refuse_positional("keep", args);
        self.attr("globals").attr("update")(d);
    });
}

void register_root_object_am(py::object cls) {
    def_method(cls, "am", [](py::object self, py::args args, py::kwargs kwds) {
        refuse_positional("am", args);
        self.attr("MACROS").attr("update")(kwds);
    });
}

}  // namespace vesk::exproot::rootparts
