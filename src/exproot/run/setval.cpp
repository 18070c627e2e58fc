// Sending a point's settings: Root.set_val sends every instrument key of a
// point (grouped settings unpacked, selective ones only when flagged) in one
// SET request and records every key in the run snapshot `Temp`;
// Root.set_single does the same for one key.
#include "keypaths/keypaths.h"
#include "root/root.h"
#include "run/run.h"

namespace vesk::exproot {

namespace {

// First character test and mark removal of a key, as k[0] == "!" and k[1:].
bool has_mark(py::handle k) { return keypaths_detail::first_char_is(k, '!'); }

// Strips exactly one character whatever it is, so callers test has_mark first: "!a" gives "a", and
// "!!a" gives "!a".
py::object unmarked(py::handle k) {
    if (PyUnicode_Check(k.ptr())) {
        PyObject *s = PyUnicode_Substring(k.ptr(), 1, PyUnicode_GET_LENGTH(k.ptr()));
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }
    // A key that is not a str is sliced through its own indexing, so its type decides what the
    // remainder looks like.
    py::object sl = steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
    return py::reinterpret_borrow<py::object>(k)[sl];
}

using run_detail::set_item;

// With expanded settings {"!a": 1, "b": 2} the request carries {"a": 1}, while `Temp` gains both
// "!a" and "b", marks kept.
py::object set_val(py::handle self_h, py::handle st, const run_detail::RootMethod &wbash, py::handle sel_act) {
    static PyObject *const st_ex_name = kept_name("st_ex"), *const sent_name = kept_name("L"),
                           *const temp_name = kept_name("Temp");
    py::object self = py::reinterpret_borrow<py::object>(self_h);
    py::dict st_ex;
    // The dict is attached to the object while still empty and filled in place afterwards, so the
    // attribute and the local are the same dict.
    set_attr(self, st_ex_name, st_ex);
    expand_settings(st, st_ex);
    py::dict sent;
    set_attr(self, sent_name, sent);
    py::object temp;
    PyObject *k, *v;
    // a snapshot of the items: keys and values stay alive while Temp is written
    py::list items = py::reinterpret_borrow<py::list>(steal(PyDict_Items(st_ex.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);
        k = PyTuple_GET_ITEM(item, 0);
        v = PyTuple_GET_ITEM(item, 1);
        py::handle key(k), value(v);
        if (has_mark(key)) {
            int sel = PyObject_IsInstance(v, sel_act.ptr());
            if (sel < 0) throw py::error_already_set();
            if (sel) {
                py::object flag = value.attr("flag");
                // The flag is compared with True by equality, not by truthiness: 1 counts as set,
                // 2 does not.
                int on = PyObject_RichCompareBool(flag.ptr(), Py_True, Py_EQ);
                if (on < 0) throw py::error_already_set();
                // Only the inner value goes out; `Temp` below still records the whole selective
                // object, whether or not it was flagged.
                if (on) set_item(sent, unmarked(key), value.attr("v"));
            } else {
                set_item(sent, unmarked(key), value);
            }
        }
        // Fetched once, at the first key, so settings that expand to nothing never touch `Temp`.
        if (!temp) temp = get_attr(self, temp_name);
        set_item(temp, key, value);
    }
    // Called even when nothing was collected. `Temp` is already updated here, so an error from the
    // request or its check leaves the new values recorded.
    py::object reply = wbash(sent);
    check_engine_reply(self, reply, sent);
    return py::none();
}

// Looks up the request method and the selective type on each call; SetVal keeps both between
// points.
py::object set_val(py::object self, py::object st) {
    return set_val(self, st, run_detail::RootMethod(self, "wbash", &root_wbash),
                   run_detail::common_module().attr("SEL_ACT"));
}

}  // namespace

py::object run_set_val(py::handle self, py::handle st) {
    return set_val(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(st));
}

namespace run_detail {

SetVal::SetVal(py::handle self)
    : self_(py::reinterpret_borrow<py::object>(self)), method_(self, "set_val", &run_set_val) {
    // On this path the other two members stay unset, which holds because operator() reads them
    // only when direct() is true.
    if (!method_.direct()) return;
    wbash_ = RootMethod(self, "wbash", &root_wbash);
    sel_act_ = common_module().attr("SEL_ACT");
}

void SetVal::operator()(py::handle st) const {
    if (method_.direct())
        exproot::set_val(self_, st, wbash_, sel_act_);
    else
        method_(st);
}

}  // namespace run_detail

void register_run_set_val(py::module_ &, py::object cls) {
    def_method(cls, "set_val", [](py::object self, py::object st) { return set_val(self, st); },
               py::arg("st"));
    // Unlike set_val, the value is sent as given, with no unpacking and no flag test, and `Temp`
    // is written only after the reply check has passed.
    def_method(cls, "set_single", [](py::object self, py::object k, py::object v) {
        if (has_mark(k)) {
            py::object key = unmarked(k);
            py::object reply = run_detail::RootMethod(self, "wmethod", &root_wmethod)(key, v);
            py::dict request;
            request[key] = v;
            check_engine_reply(self, reply, request);
        }
        set_item(self.attr("Temp"), k, v);
        return py::none();
    }, py::arg("k"), py::arg("v"));
}

}  // namespace vesk::exproot
