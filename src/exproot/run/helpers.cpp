// Small helpers of the run engine: fresh value lists (empl, empd), the silent
// progress replacement, the value-stack pop (popn), and the point counts of a
// run (Root.total, Root.chunk_size).
#include "root/root.h"
#include "run/run.h"

#include <pybind11/eval.h>

namespace vesk::exproot {

namespace run_detail {

// Supplies the run engine with its building blocks for unpacking, list making, method binding and
// counting, and exposes some of them to Python. The C++ loop calls unpack_pair, empl and empd
// directly, while the register functions wrap the public helpers for Python callers. The free
// functions keep no state of their own: they read or change the Python objects passed in. A
// failing Python call leaves as a C++ exception carrying the Python error.
py::object common_module() { return loaded_module("Vesk.Utils.common"); }
py::object datafile_module() { return loaded_module("Vesk.Utils.datafile"); }

std::pair<py::object, py::object> unpack_pair(py::handle item) {
    // Only an exact tuple is read directly, since a subclass may define its own iteration; it
    // takes the general path below.
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        // Only a TypeError is reworded; any other error raised while getting the iterator passes
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(item.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    // Here i is also the number of items already received, so a one-item iterable fails with
    // "expected 2, got 1".
    for (int i = 0; i < 2; ++i) {
        PyObject *x = PyIter_Next(iter.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = py::reinterpret_steal<py::object>(x);
    }
    // A third item is requested just to prove there is none. A null result means either the end or
    // an error, hence the check that follows.
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {got[0], got[1]};
}

RootMethod::RootMethod(py::handle self, const char *name, Fn1 direct)
    : self_(py::reinterpret_borrow<py::object>(self)), bound_(self_.attr(name)) {
    // The attribute is looked up once, at construction, so a later reassignment on the object does
    // not change bound_.
    if (is_own_method(self_, interned(name))) one_ = direct;
}

RootMethod::RootMethod(py::handle self, const char *name, Fn2 direct)
    : self_(py::reinterpret_borrow<py::object>(self)), bound_(self_.attr(name)) {
    if (is_own_method(self_, interned(name))) two_ = direct;
}

py::object python_function(const char *source, const char *name, const char *qualname) {
    py::dict ns;
    // Must be set before the source runs, because a function takes its __module__ from this entry
    // when it is defined.
    ns["__name__"] = py::str(kModule);
    py::exec(source, ns);
    py::object fn = ns[name];
    fn.attr("__qualname__") = py::str(qualname);
    return fn;
}

void sleep_for(py::handle seconds) { py::module_::import("time").attr("sleep")(seconds); }
void sleep_for(double seconds) { sleep_for(py::float_(seconds)); }

}  // namespace run_detail

py::list empl(Py_ssize_t n) {
    py::list out;
    // Each slot gets its own list, so appending to one column leaves the others alone; a negative
    // n gives an empty result.
    for (Py_ssize_t i = 0; i < n; ++i) out.append(py::list());
    return out;
}

py::dict empd(py::handle names) {
    py::dict out;
    for (py::handle name : names) out[name] = py::list();
    return out;
}

py::list popn(py::handle stack, py::handle n) {
    Py_ssize_t size = py::len(stack);
    py::object count = py::reinterpret_borrow<py::object>(n);
    // Compared as Python integers before the cast, so a count too large for Py_ssize_t is reported
    // as an empty stack, not as a failed conversion.
    if (py::int_(size) < count) raise(PyExc_Exception, "pop - Stack empty");
    Py_ssize_t k = count.cast<Py_ssize_t>();
    if (k <= 0) return py::list();
    if (PyList_CheckExact(stack.ptr())) {
        // With 5 items and k = 2, items 3 and 4 are copied in stack order, then removed, leaving
        // 3. Copying first keeps them alive through the removal.
        PyObject *part = PyList_GetSlice(stack.ptr(), size - k, size);
        if (!part) throw py::error_already_set();
        if (PyList_SetSlice(stack.ptr(), size - k, size, nullptr) < 0) {
            Py_DECREF(part);
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::list>(part);
    }
    // Other sequence types go through their own slicing and deletion, and the result is still
    // converted to a list.
    py::object sl = steal(PySlice_New(py::int_(size - k).ptr(), nullptr, nullptr));
    py::list part(stack[sl]);
    if (PyObject_DelItem(stack.ptr(), sl.ptr()) < 0) throw py::error_already_set();
    return part;
}

py::object run_total(py::handle self) {
    py::object get_iter = run_detail::common_module().attr("get_iter");
    py::object vols = py::reinterpret_borrow<py::object>(self).attr("get_vols")();
    // Lengths 3 and 4 give 12, no variables give 1, and one empty variable gives 0. Python
    // integers keep a large product from overflowing.
    py::object product = py::int_(1);
    for (py::handle value : vols.attr("values")())
        product = product * py::int_(py::len(get_iter(value)));
    return product;
}

py::object run_chunk_size(py::handle self) {
    py::object vols = py::reinterpret_borrow<py::object>(self).attr("get_vols")();
    py::list names(vols);
    // Without this, the index of the last name would wrap around for an empty mapping.
    if (names.size() == 0) return py::int_(1);
    py::object get_iter = run_detail::common_module().attr("get_iter");
    // The last name in iteration order decides: lengths 3 then 4 give 4.
    return py::int_(py::len(get_iter(vols[names[names.size() - 1]])));
}

void register_run_helpers(py::module_ &m) {
    def_function(m, "empl", [](py::object l) {
        // Accepts integers and objects with __index__, while a float raises TypeError instead of
        // being truncated.
        PyObject *n = PyNumber_Index(l.ptr());
        if (!n) throw py::error_already_set();
        return empl(py::reinterpret_steal<py::int_>(n).cast<Py_ssize_t>());
    }, py::arg("l"));
    def_function(m, "empd", [](py::object L) { return empd(L); }, py::arg("L"));
    // The progress display of optimisation runs: a generator that hands the
    // items through and draws nothing; further arguments (such as the total)
    // are ignored.
    m.attr("quiet_bar_replace") = run_detail::python_function(
        "def quiet_bar_replace(a, *b, **c):\n"
        "    for item in a:\n"
        "        yield item\n",
        "quiet_bar_replace", "quiet_bar_replace");
}

void register_popn(py::module_ &m) {
    def_function(m, "popn", [](py::object stack, py::object n) { return popn(stack, n); },
                 py::arg("stack"), py::arg("n"));
}

void register_run_total(py::module_ &, py::object cls) {
    def_method(cls, "total", [](py::object self) { return run_total(self); });
}

void register_run_chunk_size(py::module_ &, py::object cls) {
    def_method(cls, "chunk_size", [](py::object self) { return run_chunk_size(self); });
}

}  // namespace vesk::exproot
