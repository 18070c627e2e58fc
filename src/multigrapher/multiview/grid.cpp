// The plot grid: creating, placing, removing and moving the plots, and the
// column count with its keys. Plot k sits in row k // ncol + 1, column
// k % ncol of the window's grid layout; row 0 stays empty.
#include "multiview.h"

namespace vesk::multiview {

namespace {

void detach(py::handle widget) { widget.attr("setParent")(py::none()); }

void place(py::handle self, py::handle pw, Py_ssize_t idx) {
    auto cell = grid_cell(idx, self.attr("ncol"));
    self.attr("layout").attr("addWidget")(pw, cell.first, cell.second);
}

py::list plots(py::handle self) { return self.attr("pws"); }

}  // namespace

void register_grid(py::module_ &m) {
    py::object cls = m.attr("MainWindow");

    def_method(cls, "add_pw", [](py::object self) {
        py::list pws = plots(self);
        Py_ssize_t n = static_cast<Py_ssize_t>(pws.size());
        py::object pw = mod().attr("PW")(self, self.attr("minh"));
        pws.append(pw);
        place(self, pw, n);
        return pw;
    });

    def_method(cls, "gen_pws", [](py::object self, py::object xy_pairs) {
        for (py::handle pair : xy_pairs) {
            auto names = unpack_pair(pair);
            py::object pw = self.attr("add_pw")();
            pw.attr("set_X_label")(names.first);
            pw.attr("set_Y_label")(names.second);
        }
        self.attr("do_link")();
    }, py::arg("xy_pairs"));

    // Every plot leaves the grid before it is detached; the list object
    // itself is emptied, so the window holds no plot afterwards.
    def_method(cls, "clear_pw", [](py::object self) {
        py::list pws = plots(self);
        py::object layout = self.attr("layout");
        Py_ssize_t n = static_cast<Py_ssize_t>(pws.size());
        for (Py_ssize_t i = 0; i < n; ++i) {
            layout.attr("removeWidget")(pws[i]);
            detach(pws[i]);
        }
        pws.attr("clear")();
    });

    def_method(cls, "reshufle", [](py::object self) {
        py::list pws = plots(self);
        for (Py_ssize_t idx = 0; idx < static_cast<Py_ssize_t>(pws.size()); ++idx) {
            py::object pw = pws[idx];
            detach(pw);
            place(self, pw, idx);
        }
    });

    def_method(cls, "del_pw", [](py::object self, py::object i_) {
        PyObject *converted = PyNumber_Long(i_.ptr());
        if (!converted) throw py::error_already_set();
        py::object i = py::reinterpret_steal<py::object>(converted);
        py::list pws = plots(self);
        Py_ssize_t n = static_cast<Py_ssize_t>(pws.size());
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && k >= -n && k < n) {
            if (k < 0) k += n;
            detach(pws[static_cast<Py_ssize_t>(k)]);
            if (PySequence_DelItem(pws.ptr(), static_cast<Py_ssize_t>(k)) < 0) throw py::error_already_set();
        }
        self.attr("reshufle")();
    }, py::arg("i_") = -1);

    // A plot that is not one of the window's is refused before anything
    // changes.
    def_method(cls, "rem_pw", [](py::object self, py::object w) {
        py::list pws = plots(self);
        int found = PySequence_Contains(pws.ptr(), w.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) raise(PyExc_ValueError, "rem_pw: the widget is not one of the window's plots");
        detach(w);
        pws.attr("remove")(w);
        self.attr("reshufle")();
    }, py::arg("w"));

    def_method(cls, "set_ncol", [](py::object self, py::object w) {
        PyObject *converted = PyNumber_Long(w.ptr());
        if (!converted) throw py::error_already_set();
        py::object nc = py::reinterpret_steal<py::object>(converted);
        if (nc > py::int_(10)) nc = py::int_(10);
        if (py::int_(1) > nc) nc = py::int_(1);
        if (nc.not_equal(self.attr("ncol"))) {
            self.attr("ncol_flag") = true;
            self.attr("ncol") = nc;
        }
    }, py::arg("w"));

    // Qt's key handler: "-"/"_" one column fewer, "+"/"=" one more. The
    // event is never passed on. An error is printed, never raised into Qt.
    def_method(cls, "keyPressEvent", [](py::object self, py::object ev) {
        qt_edge([&] {
            std::string text = py::str(ev.attr("text")());
            if (text == "_" || text == "-")
                self.attr("set_ncol")(py::object(self.attr("ncol")) - py::int_(1));
            else if (text == "=" || text == "+")
                self.attr("set_ncol")(py::object(self.attr("ncol")) + py::int_(1));
        });
    }, py::arg("ev"));
}

}  // namespace vesk::multiview
