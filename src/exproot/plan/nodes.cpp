// Evaluation-tree nodes. Planning wraps the settings tree into a parallel tree
// of IEV nodes (one per dictionary, list and leaf) and keeps everything it
// learns about a setting on its node: dependency edges, flags, list order,
// global path. Only `v` exists from construction; every other attribute is
// absent until first assigned.
#include "plan/plan.h"

namespace vesk::exproot {

namespace {

// Appends `ref` to the list attribute `name` unless it is already there; the
// list is created on first use.
void add_unique(py::handle self, const char *name, py::handle ref) {
    if (!has_attr(self, name)) py::setattr(self, name, py::list());
    py::object l = self.attr(name);
    if (!l.contains(ref)) l.attr("append")(ref);
}

void clear_if_present(py::handle self, const char *name) {
    if (has_attr(self, name)) self.attr(name).attr("clear")();
}

void copy_if_present(py::handle self, const char *from, const char *to) {
    if (!has_attr(self, from)) return;
    // a new list, never the same one (py::list of a list would share it)
    PyObject *copy = PySequence_List(self.attr(from).ptr());
    if (!copy) throw py::error_already_set();
    py::setattr(self, to, py::reinterpret_steal<py::object>(copy));
}

py::object toiev_with(py::handle cls, py::handle w) {
    if (is_exact_list(w)) {
        RecursionGuard guard(" while wrapping a settings tree");
        py::list out;
        for (py::handle x : w) out.append(toiev_with(cls, x));
        return cls(out);
    }
    if (is_exact_dict(w)) {
        RecursionGuard guard(" while wrapping a settings tree");
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(w)) out[item.first] = toiev_with(cls, item.second);
        return cls(out);
    }
    return cls(w);
}

}  // namespace

py::object iev_class() { return exproot_module().attr("IEV"); }
py::object iev_hook() { return iev_class().attr("gv"); }

bool isiev(py::handle v) {
    py::object r = py::module_::import("Vesk.Utils.common").attr("isit")(v, "IEV");
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

py::object toiev(py::handle w) { return toiev_with(iev_class(), w); }

void register_iev(py::module_ &m) {
    py::dict ns;
    ns["__maj_type__"] = "IEV";
    py::object cls = make_class("IEV", py::tuple(), ns, kModule);

    def_method(cls, "__init__", [](py::object self, py::object v_) { self.attr("v") = v_; }, py::arg("v_"));
    def_method(cls, "clear_nxt", [](py::object self) { self.attr("_nxt_") = py::none(); });
    def_method(cls, "set_nxt", [](py::object self, py::object nv) { self.attr("_nxt_") = nv; }, py::arg("nv"));
    def_method(cls, "get_nxt", [](py::object self) -> py::object { return self.attr("_nxt_"); });
    def_method(cls, "__del__", [](py::object) {});
    def_method(cls, "gv", [](py::object self) -> py::object { return self.attr("v"); });
    def_method(cls, "__getitem__", [](py::object self, py::object k) {
        return walk_get_str(self, k, iev_hook());
    }, py::arg("k"));
    def_method(cls, "add_iRefI", [](py::object self, py::object ref) { add_unique(self, "iRefI", ref); },
               py::arg("ref"));
    def_method(cls, "add_iRefO", [](py::object self, py::object ref) { add_unique(self, "iRefO", ref); },
               py::arg("ref"));
    def_method(cls, "add_rRefI", [](py::object self, py::object ref) { add_unique(self, "rRefI", ref); },
               py::arg("ref"));
    def_method(cls, "add_rRefO", [](py::object self, py::object ref) { add_unique(self, "rRefO", ref); },
               py::arg("ref"));
    def_method(cls, "init_ref_reset", [](py::object self) {
        clear_if_present(self, "iRefI");
        clear_if_present(self, "iRefO");
    });
    def_method(cls, "run_ref_clear", [](py::object self) {
        clear_if_present(self, "rRefI");
        clear_if_present(self, "rRefO");
    });
    def_method(cls, "load_ref", [](py::object self) {
        copy_if_present(self, "iRefI", "rRefI");
        copy_if_present(self, "iRefO", "rRefO");
    });
    def_method(cls, "has", [](py::object self, py::object w) {
        return py::module_::import("builtins").attr("hasattr")(self, w);
    }, py::arg("w"));

    m.add_object("IEV", cls);
}

}  // namespace vesk::exproot
