// Channel names, construction and the data checks that both boxes share.
#include "boxes.h"

namespace vesk::boxes {

namespace {
[[noreturn]] void refuse(py::handle self, py::handle data, const char *box, const char *op,
                         const std::string &what) {
    raise_assertion(std::string("-") + box + "\n-" + op + "\n-" + what + "\nthe CN : " +
                    to_str(self.attr("CN")) + "\ngiven data : " + to_str(data));
}
}  // namespace

py::list checked_members(py::handle self, py::handle data, const char *box, const char *op) {
    Py_ssize_t n = PyObject_Size(data.ptr());
    if (n < 0) {
        py::error_already_set err;
        if (!err.matches(PyExc_TypeError)) throw err;
        refuse(self, data, box, op, "Data has no length (" + type_name(data) + ")");
    }
    Py_ssize_t nc = PyObject_Size(self.attr("CN").ptr());
    if (nc < 0) throw py::error_already_set();
    if (n != nc) refuse(self, data, box, op, "Length Must be same");
    // a sequence whose iteration disagrees with its length is refused the same way
    py::list members;
    for (py::handle item : data) members.append(item);
    if (static_cast<Py_ssize_t>(members.size()) != nc) refuse(self, data, box, op, "Length Must be same");
    return members;
}

py::list pushed_back(py::handle newest, py::handle box) {
    py::list out;
    out.append(newest);
    py::list old(py::reinterpret_borrow<py::object>(box));
    for (size_t i = 0; i + 1 < old.size(); ++i) out.append(old[i]);
    return out;
}

void add_shared_methods(py::handle cls, const char *label) {
    def_method(cls, "__init__", [](py::object self) {
        self.attr("__re_init__")();
        self.attr("__init_box__")();
        self.attr("dirty") = true;
    });

    def_method(cls, "__re_init__", [](py::object self, py::object names) {
        py::object cn = global("once_str_list")(names);
        self.attr("CN") = cn;
        self.attr("nc") = py::len(cn);
    }, py::arg("_CN_") = py::tuple());

    // unchanged names keep the history; other names clear it
    def_method(cls, "set_CN", [](py::object self, py::object names) {
        py::object cn = global("once_str_list")(names);
        bool same = truthy(global("check_same")(cn, self.attr("CN")));
        self.attr("__re_init__")(cn);
        if (!same) self.attr("__init_box__")();
    }, py::arg("_cn_"));

    std::string text(label);
    def_method(cls, "show_info", [text](py::object self) {
        vprint(text);
        vprint(self.attr("CN"));
    });
}

}  // namespace vesk::boxes
