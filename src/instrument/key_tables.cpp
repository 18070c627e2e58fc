// INSTR: a driver key is either "attribute-rest" (handed down to the object
// held in that attribute) or a key of the driver's own tables: `W` maps it to
// a write (a callable or a command template sent through the `w` hook), `Q`
// to a read (a callable or a query text sent through the `q` hook).
#include "instrument.h"

namespace vesk::instrument {

namespace {

// The parts of a key split at its first "-": one part or two.
py::list split_key(py::handle key) {
    return py::getattr(key, "split")("-", 1);
}

// The object a two-part key reaches. Keys arrive from the network, so a name
// beginning with "_" (the driver's __dict__, __class__, private state) is
// never looked up.
py::object sub_object(py::handle self, py::handle name) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0 &&
        PyUnicode_ReadChar(name.ptr(), 0) == '_')
        raise(PyExc_AttributeError,
              "driver key part \"" + to_str(name) + "\" names a private attribute");
    return py::getattr(self, name);
}

// The object a two-part write key reaches. A write goes only into what the
// driver itself holds: an object held by its class (the W and Q tables, or
// any other class attribute) is shared by every driver of that class and is
// never written through a key. A bound method or a property's result is not
// the object the class holds, so those go on as before.
py::object written_object(py::handle self, py::handle name) {
    py::object target = sub_object(self, name);
    for (py::handle klass : py::type::handle_of(self).attr("__mro__")) {
        py::object ns = klass.attr("__dict__");
        PyObject *held = PyObject_GetItem(ns.ptr(), name.ptr());
        if (!held) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        bool shared = held == target.ptr();
        Py_DECREF(held);
        if (shared)
            raise(PyExc_AttributeError, "driver key part \"" + to_str(name) + "\" names an object held by the class " +
                                            to_str(klass.attr("__qualname__")) +
                                            ", shared by all its drivers: it is not written through a key");
    }
    return target;
}

py::object table_entry(py::handle self, const char *table, py::handle key) {
    return py::getattr(self, table)[key];
}

}  // namespace

void register_instr(py::module_ &m) {
    py::dict ns;
    ns["W"] = py::dict();
    ns["Q"] = py::dict();
    py::object instr = make_class("INSTR", py::tuple(), ns, kModule);

    def_method(instr, "w", [](py::object, py::object) { return py::none(); }, py::arg("s"));
    def_method(instr, "q", [](py::object, py::object) { return py::none(); }, py::arg("b"));

    def_method(instr, "__setitem__", [](py::object self, py::object k_, py::object v) {
        py::list parts = split_key(k_);
        if (parts.size() == 2) {
            written_object(self, parts[0])[parts[1]] = v;
            return;
        }
        py::object k = parts[0];
        py::object entry = table_entry(self, "W", k);
        if (PyCallable_Check(entry.ptr())) {
            if (PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()))
                entry(self, *v);
            else
                entry(self, v);
        } else if (PyUnicode_CheckExact(entry.ptr())) {
            self.attr("w")(fill_template(entry, v));
        }
    }, py::arg("k_"), py::arg("v"));

    def_method(instr, "__getitem__", [](py::object self, py::object k_) -> py::object {
        py::list parts = split_key(k_);
        if (parts.size() == 2) return sub_object(self, parts[0])[parts[1]];
        py::object k = parts[0];
        py::object entry = table_entry(self, "Q", k);
        if (PyCallable_Check(entry.ptr())) return entry(self, k);
        if (PyUnicode_CheckExact(entry.ptr())) return self.attr("q")(entry);
        return py::none();
    }, py::arg("k_"));

    m.add_object("INSTR", instr);
}

}  // namespace vesk::instrument
