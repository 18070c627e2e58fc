// The alias table: `DICT`, a dict whose subscripts take dash paths ('a-b-c'
// walks nested levels), and `MDICT`, which translates the head of a key path
// through its aliases: plain replacements, "@name" indirections to another
// top-level alias, and nested sub-tables for the following dash parts.
#include "keypaths/keypaths.h"

#include <string>
#include <vector>

namespace vesk::exproot {


namespace {

constexpr const char *kHeadPattern = "^[-_0-9a-zA-Z]+|^![-_0-9a-zA-Z]+";

[[noreturn]] void raise_not_a_dict(py::handle level, const char *op) {
    raise(PyExc_TypeError, std::string("descriptor '") + op + "' for 'dict' objects doesn't apply to a '" +
                               type_name(level) + "' object");
}

// the dict's own read, without __missing__ or subclass overrides
py::object plain_read(py::handle level, py::handle key) {
    if (!PyDict_Check(level.ptr())) raise_not_a_dict(level, "__getitem__");
    return keypaths_detail::dict_read(level, key);
}

py::object dash_read(py::handle table, py::handle ks_) {
    py::object cur = py::reinterpret_borrow<py::object>(table);
    for (py::handle part : spdash(ks_)) cur = plain_read(cur, part);
    return cur;
}

void dash_write(py::handle table, py::handle ks_, py::handle v) {
    py::list parts = spdash(ks_);
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(parts));
    if (n == 0) raise(PyExc_IndexError, "list index out of range");
    py::object cur = py::reinterpret_borrow<py::object>(table);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        py::object part = parts[i];
        if (!PyDict_Check(cur.ptr())) raise_not_a_dict(cur, "__setitem__");
        int has = PyDict_Contains(cur.ptr(), part.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has && PyDict_SetItem(cur.ptr(), part.ptr(), py::dict().ptr()) < 0) throw py::error_already_set();
        cur = plain_read(cur, part);
    }
    if (!PyDict_Check(cur.ptr())) raise_not_a_dict(cur, "__setitem__");
    if (PyDict_SetItem(cur.ptr(), parts[n - 1].ptr(), v.ptr()) < 0) throw py::error_already_set();
}

bool contains(py::handle d, py::handle k) {
    int r = PySequence_Contains(d.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string show(py::handle o) { return py::str(o).cast<std::string>(); }

// Follows "@name" values to the top-level alias they name. A chain that
// comes back to a name it has passed would never end: it is refused with an
// error that names the key being translated.
py::object follow_indirections(py::handle self, py::object v, py::handle key) {
    std::vector<py::object> passed;
    while (PyUnicode_CheckExact(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0 &&
           PyUnicode_READ_CHAR(v.ptr(), 0) == '@') {
        py::object name =
            steal(PyUnicode_Substring(v.ptr(), 1, PyUnicode_GET_LENGTH(v.ptr())));
        for (const py::object &seen : passed) {
            if (seen.equal(name)) {
                std::string chain;
                for (const py::object &p : passed) chain += "@" + show(p) + " -> ";
                chain += "@" + show(name);
                raise(PyExc_ValueError,
                      "alias cycle while translating \"" + show(key) + "\": " + chain);
            }
        }
        passed.push_back(name);
        if (!PyDict_Check(self.ptr()) || !contains(self, name)) return py::none();
        // the name is one top-level alias: read it whole, as the membership test did
        v = plain_read(self, name);
    }
    return v;
}

// lookup of a head `ks_` in the table or sub-table `sd`; `key` names the
// translation in error messages
py::object map_rec(py::handle self, py::handle ks_, py::handle sd, py::handle key) {
    RecursionGuard guard(" while translating an alias");
    py::list ks = spdash1(ks_);
    py::object first = ks[0];
    if (!contains(sd, first)) return py::none();
    py::object v = py::reinterpret_borrow<py::object>(sd)[first];
    v = follow_indirections(self, v, key);
    const bool text = PyUnicode_CheckExact(v.ptr());
    // an empty text names nothing: it translates nothing
    if (text && PyUnicode_GET_LENGTH(v.ptr()) == 0) return py::none();
    const size_t parts = py::len(ks);
    if (text && parts == 1) return v;
    if (parts == 2 && text) return v + py::str("-") + ks[1];
    if (parts == 2 && PyDict_CheckExact(v.ptr())) return map_rec(self, ks[1], v, key);
    return py::none();
}

// the head of a key: the first match of the head pattern, its "!" removed
py::object key_head(py::handle sk) {
    py::object ref3 = exproot_module().attr("ref3");
    py::object pattern = py::getattr(ref3, "pattern", py::none());
    // the module's own pattern is scanned directly; a replaced one goes to the pattern library
    const bool usual = PyUnicode_Check(sk.ptr()) && pattern.equal(py::str(kHeadPattern));
    if (!usual) {
        py::list found = ref3.attr("findall")(sk);
        if (py::len(found) == 0) return py::none();
        py::list pieces = found[0].attr("split")("!");
        return pieces[py::len(pieces) - 1];
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(sk.ptr());
    auto in_set = [](Py_UCS4 c) {
        return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z');
    };
    Py_ssize_t start = 0;
    if (n > 0 && PyUnicode_READ_CHAR(sk.ptr(), 0) == '!') start = 1;
    Py_ssize_t end = start;
    while (end < n && in_set(PyUnicode_READ_CHAR(sk.ptr(), end))) ++end;
    if (end == start) return py::none();
    return steal(PyUnicode_Substring(sk.ptr(), start, end));
}

py::object map_ret_none(py::handle self, py::handle sk) {
    py::object head = key_head(sk);
    if (head.is_none()) return head;
    py::object mtc = map_rec(self, head, self, sk);
    if (mtc.is_none()) return mtc;
    return py::reinterpret_borrow<py::object>(sk).attr("replace")(head, mtc, 1);
}

}  // namespace

void register_aliases(py::module_ &m) {
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::object dict_cls = make_class("DICT", py::make_tuple(dict_type), py::dict(), kModule);
    def_method(dict_cls, "__setitem__", [](py::object self, py::object ks_, py::object v) {
        dash_write(self, ks_, v);
    }, py::arg("ks_"), py::arg("v"));
    def_method(dict_cls, "__getitem__", [](py::object self, py::object ks_) { return dash_read(self, ks_); },
               py::arg("ks_"));
    m.add_object("DICT", dict_cls);

    py::object mdict = make_class("MDICT", py::make_tuple(m.attr("DICT")), py::dict(), kModule);
    def_method(mdict, "_map_rec_", [](py::object self, py::object ks_, py::object sd) {
        return map_rec(self, ks_, sd, ks_);
    }, py::arg("ks_"), py::arg("sd"));
    def_method(mdict, "_map_", [](py::object self, py::object sk) -> py::object {
        py::object w = map_ret_none(self, sk);
        if (!w.is_none()) return w;
        return sk;
    }, py::arg("sk"));
    def_method(mdict, "_map_ret_none_", [](py::object self, py::object sk) { return map_ret_none(self, sk); },
               py::arg("sk"));
    m.add_object("MDICT", mdict);
}

}  // namespace vesk::exproot
