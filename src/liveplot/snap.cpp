// SNAP: one plotted data set of the window. Channel names, seven history
// layers (D[0] the newest, where frames enter), the current channel pair and
// per-pair display settings (forms and angles) that survive name changes.
#include "liveplot.h"

namespace vesk::liveplot {

namespace {

// A list of `n` distinct empty lists: one layer without values.
py::list empty_layer(Py_ssize_t n) {
    py::list layer(n);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(layer.ptr(), i, steal(PyList_New(0)).release().ptr());
    return layer;
}

bool contains(py::handle seq, py::handle value) { return check(PySequence_Contains(seq.ptr(), value.ptr())) == 1; }

// Settles one member of the current pair (see update_curr).
py::object settle_name(py::object given, py::object current, py::handle names, Py_ssize_t fallback) {
    if (!given.is_none()) return given;
    if (contains(names, current)) return current;
    Py_ssize_t n = size_of(names);
    if (n == 0) return py::none();
    return item(names, std::min(fallback, n - 1));
}

py::object position_in(py::handle names, py::handle name) {
    if (!contains(names, name)) return py::none();
    return names.attr("index")(name);
}

void set_record_field(py::object self, const char *key, py::object value) {
    self.attr("check")();
    py::object rec = self.attr("xyfm")[self.attr("curr_xy")];
    rec[key] = value;
}

}  // namespace

void register_snap(py::module_ &m) {
    py::dict ns;
    py::dict forms = make_forms();
    ns["forms"] = forms;
    ns["forms_keys"] = py::list(forms);
    py::object cls = make_class("SNAP", py::tuple(), ns, kModule);

    def_method(cls, "__init__", [](py::object self) {
        self.attr("depth") = 7;
        self.attr("CN") = py::list();
        self.attr("lCN") = 0;
        self.attr("xyfm") = py::dict();
        self.attr("curr_xy") = py::make_tuple(py::none(), py::none());
        self.attr("clear")();
    });

    def_method(cls, "clear", [](py::object self) { self.attr("initD")(); });

    def_method(cls, "setCN", [](py::object self, py::object lst_) {
        if (py::object(self.attr("CN")).equal(lst_)) return;
        py::object names = lst_.attr("copy")();
        self.attr("CN") = names;
        self.attr("lCN") = size_of(names);
        self.attr("initD")();
    }, py::arg("lst_"));

    def_method(cls, "initD", [](py::object self) {
        Py_ssize_t depth = self.attr("depth").cast<Py_ssize_t>();
        Py_ssize_t n = self.attr("lCN").cast<Py_ssize_t>();
        py::list D(depth);
        for (Py_ssize_t k = 0; k < depth; ++k) PyList_SET_ITEM(D.ptr(), k, empty_layer(n).release().ptr());
        self.attr("D") = D;
    });

    // One point frame: each value goes to the end of its channel in D[0].
    def_method(cls, "up", [](py::object self, py::object P) {
        if (assertions_enabled()) vassert(py::object(self.attr("lCN")).equal(py::int_(size_of(P))));
        py::object layer = self.attr("D")[py::int_(0)];
        Py_ssize_t n = size_of(layer);
        py::object ndarray = numpy().attr("ndarray");
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object entry = item(layer, i);
            if (PyList_CheckExact(entry.ptr())) {
                check(PyList_Append(entry.ptr(), item(P, i).ptr()));
            } else if (Py_TYPE(entry.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr())) {
                py::object grown = numpy().attr("append")(entry, item(P, i));
                check(PySequence_SetItem(layer.ptr(), i, grown.ptr()));
            }
        }
    }, py::arg("P"));

    // One trace frame: a new layer whose entries are arrays of the traces.
    def_method(cls, "ut", [](py::object self, py::object T) {
        if (assertions_enabled()) vassert(py::object(self.attr("lCN")).equal(py::int_(size_of(T))));
        self.attr("roll")();
        py::object layer = self.attr("D")[py::int_(0)];
        Py_ssize_t n = size_of(layer);
        py::object array = numpy().attr("array");
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object trace = array(item(T, i));
            check(PySequence_SetItem(layer.ptr(), i, trace.ptr()));
        }
    }, py::arg("T"));

    // A new empty D[0]; the others move one place older, the oldest goes.
    def_method(cls, "roll", [](py::object self) {
        py::object D = self.attr("D");
        Py_ssize_t n = size_of(D);
        py::list rolled;
        rolled.append(empty_layer(self.attr("lCN").cast<Py_ssize_t>()));
        for (Py_ssize_t k = 0; k + 1 < n; ++k) rolled.append(item(D, k));
        self.attr("D") = rolled;
    });

    def_method(cls, "tplt", [](py::object) {
        py::dict rec;
        rec["fx"] = "real";
        rec["fy"] = "mag";
        rec["rx"] = 0;
        rec["ry"] = 0;
        return rec;
    });

    def_method(cls, "check", [](py::object self) {
        py::object xyfm = self.attr("xyfm");
        py::object pair = self.attr("curr_xy");
        if (!contains(xyfm, pair)) xyfm[pair] = self.attr("tplt")();
    });

    def_method(cls, "setfx", [](py::object self, py::object w) { set_record_field(self, "fx", w); }, py::arg("w"));
    def_method(cls, "setfy", [](py::object self, py::object w) { set_record_field(self, "fy", w); }, py::arg("w"));
    def_method(cls, "setrx", [](py::object self, py::object w) { set_record_field(self, "rx", w); }, py::arg("w"));
    def_method(cls, "setry", [](py::object self, py::object w) { set_record_field(self, "ry", w); }, py::arg("w"));

    def_method(cls, "getf", [](py::object self) {
        self.attr("check")();
        return py::object(self.attr("xyfm")[self.attr("curr_xy")]);
    });

    def_method(cls, "fidxs", [](py::object self) {
        py::object rec = self.attr("getf")();
        py::object keys = self.attr("forms_keys");
        return py::make_tuple(keys.attr("index")(rec["fx"]), keys.attr("index")(rec["fy"]), rec["rx"], rec["ry"]);
    });

    def_method(cls, "didx", [](py::object self, py::object name) { return self.attr("CN").attr("index")(name); },
               py::arg("name"));

    // X and Y of layer i for the current pair, through its forms and angles.
    def_method(cls, "getData", [](py::object self, py::object i) {
        py::object pair = self.attr("curr_xy");
        py::object xn = item(pair, 0), yn = item(pair, 1);
        if (xn.is_none() || yn.is_none()) return py::make_tuple(py::list(), py::list());
        py::object rec = self.attr("getf")();
        py::object forms = self.attr("forms");
        py::object fx = forms[rec["fx"]], fy = forms[rec["fy"]];
        py::object D = self.attr("D");
        Py_ssize_t k = steal(PyNumber_Index(i.ptr())).cast<Py_ssize_t>();
        if (k < 0 || k >= size_of(D)) raise(PyExc_IndexError, "list index out of range");
        py::object layer = item(D, k);
        py::object X = fx(layer[self.attr("didx")(xn)], rec["rx"]);
        py::object Y = fy(layer[self.attr("didx")(yn)], rec["ry"]);
        return py::make_tuple(X, Y);
    }, py::arg("i"));

    // Keeps current names that are still channels; a missing X falls back to
    // the first channel, a missing Y to the second (the first if alone).
    def_method(cls, "update_curr", [](py::object self, py::object xn, py::object yn) {
        py::object names = self.attr("CN");
        py::object pair = self.attr("curr_xy");
        py::object x = settle_name(xn, item(pair, 0), names, 0);
        py::object y = settle_name(yn, item(pair, 1), names, 1);
        self.attr("curr_xy") = py::make_tuple(x, y);
        return py::make_tuple(position_in(names, x), position_in(names, y));
    }, py::arg("xn") = py::none(), py::arg("yn") = py::none());

    m.add_object("SNAP", cls);
}

}  // namespace vesk::liveplot
