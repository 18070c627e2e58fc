// Printing the member tree of a run file (or of any nested mapping), one line
// per member and per leaf, indented by depth.
#include "datafile.h"

#include <functional>

namespace py = pybind11;

namespace vesk::datafile {

namespace {

bool is_container(py::handle w) {
    int has = PyObject_HasAttrString(w.ptr(), "keys");  // a failing lookup counts as no
    return has == 1;
}

void print_node(py::module_ &self, py::handle w, py::handle depth) {
    RecursionGuard guard(" while printing a run file tree");
    py::object indent = py::object(self.attr("TABS")) * py::reinterpret_borrow<py::object>(depth);
    py::object print = py::module_::import("builtins").attr("print");
    if (!is_container(w)) {
        print(indent, w);
        return;
    }
    py::object recurse = self.attr("print_tree_rec");
    for (py::handle item : w.attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object member = item[py::int_(1)];
        py::object line = py::reinterpret_steal<py::object>(PyNumber_Add(indent.ptr(), name.ptr()));
        if (!line) throw py::error_already_set();
        print(line + py::str(":"));
        recurse(member, py::reinterpret_borrow<py::object>(depth) + py::int_(1));
    }
}

}  // namespace

void register_tree(py::module_ &m) {
    def_function(m, "print_tree", [](py::object fn) {
        check_exact_str(fn, "fn");
        py::module_ self = self_module();
        with_run_file(fn, "r", [&](py::object &f) { self.attr("print_tree_rec")(f); });
    }, py::arg("fn"));

    def_function(m, "print_tree_rec", [](py::object w, py::object idt) {
        check_exact_int(idt, "idt");
        py::module_ self = self_module();
        print_node(self, w, idt);
    }, py::arg("w"), py::arg("idt") = 0);
}

}  // namespace vesk::datafile
