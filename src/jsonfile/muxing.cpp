// Selection ("mux") keys and macros: a member name "host::selection" takes
// the value of one alternative of its alternatives dictionary; a selection
// "$name" is looked up in the macro table first; an empty host merges the
// chosen dictionary into the enclosing one.
#include "jsonfile.h"

namespace vesk::jsonfile {
namespace py = pybind11;

namespace {

// An assertion of the interpreter: skipped under -O, the message only made
// when it fails.
template <typename Msg>
void check(bool ok, Msg &&message) {
    if (!ok && assertions_enabled()) raise(PyExc_AssertionError, message());
}

// Splits a text at its first "::". Returns false (and leaves head/tail alone)
// when it holds none. Anything but a text is refused.
bool split_mux(py::handle k, py::object &head, py::object &tail) {
    if (!PyUnicode_Check(k.ptr())) raise_arg_type(k, "k", "str");
    py::str sep("::");
    Py_ssize_t len = PyUnicode_GET_LENGTH(k.ptr());
    Py_ssize_t at = PyUnicode_Find(k.ptr(), sep.ptr(), 0, len, 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return false;
    head = py::reinterpret_steal<py::object>(PyUnicode_Substring(k.ptr(), 0, at));
    if (!head) throw py::error_already_set();
    tail = py::reinterpret_steal<py::object>(PyUnicode_Substring(k.ptr(), at + 2, len));
    if (!tail) throw py::error_already_set();
    return true;
}

bool text_equals(py::handle s, const char *ascii) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0;
}

// Runs f(); an Exception raised inside is re-raised as a plain Exception whose
// text is the context line followed by the caught text, chained to it. A
// RecursionError (a tree holding itself) passes unwrapped, so a deep failure
// does not turn into a thousand context lines.
template <typename Ctx, typename F>
auto guarded(Ctx &&ctx, F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_RecursionError)) throw;
        raise_wrapped(e, ctx());
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        if (err.matches(PyExc_RecursionError)) throw err;
        raise_wrapped(err, ctx());
    }
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object get_item(py::handle container, py::handle key) {
    PyObject *v = PyObject_GetItem(container.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set_item(py::dict &d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::dict pre_mux_keys_impl(py::handle D) {
    py::dict result;
    for (py::handle key : py::iter(py::reinterpret_borrow<py::object>(D))) {
        check(PyUnicode_CheckExact(key.ptr()), [&] {
            return fill("the key of dict must be {} instead of {}",
                        {reinterpret_cast<PyObject *>(&PyUnicode_Type), type_text(key)});
        });
        py::object base, rest;
        if (!split_mux(key, base, rest)) base = py::reinterpret_borrow<py::object>(key);
        if (PyUnicode_GET_LENGTH(base.ptr()) == 0) continue;
        if (assertions_enabled() && contains(result, base))
            raise(PyExc_AssertionError,
                       fill("there are duplicated key \"{}\" as \"{}\"", {base, key}));
        set_item(result, base, key);
    }
    return result;
}

py::object mux_act_impl(py::handle k_, py::handle sd, py::handle M) {
    RecursionGuard guard(" while choosing a mux alternative");
    py::dict bases = pre_mux_keys_impl(sd);

    py::object sel = py::reinterpret_borrow<py::object>(k_);
    py::object first = get_item(k_, py::int_(0));  // IndexError for an empty selection
    if (text_equals(first, "$")) {
        PyObject *name_p = PySequence_GetSlice(k_.ptr(), 1, PY_SSIZE_T_MAX);
        if (!name_p) throw py::error_already_set();
        py::object name = py::reinterpret_steal<py::object>(name_p);
        if (assertions_enabled() && !contains(M, name))
            raise(PyExc_AssertionError,
                       fill("the marcro mux key \"{}\" not found in Marcro", {k_}));
        sel = get_item(M, name);
    }
    if (assertions_enabled() && !contains(bases, sel))
        raise(PyExc_AssertionError, fill("there is no sub key \"{}\" in mux ", {sel}));

    py::object full = get_item(bases, sel);
    py::object value = get_item(sd, full);
    py::object base, rest;
    if (!split_mux(full, base, rest)) return value;

    check(PyDict_CheckExact(value.ptr()), [&] {
        return fill("dictionary could be subbed at \"{}\" , but seeing {}",
                    {full, type_text(value)});
    });
    // the nested choice gets no macro table
    return guarded(
        [&] { return fill("during handling mux key \"{}\"\n", {rest}); },
        [&] { return mux_act_impl(rest, value, py::dict()); });
}

py::object mux_dict_impl(py::handle D, py::handle M) {
    if (PyList_CheckExact(D.ptr())) {
        RecursionGuard guard(" while resolving a settings tree");
        // a snapshot, so the walk never reads a list changed under it
        py::list items = py::reinterpret_steal<py::list>(
            PyList_GetSlice(D.ptr(), 0, PyList_GET_SIZE(D.ptr())));
        if (!items) throw py::error_already_set();
        py::list out(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            py::object v = mux_dict_impl(items[i], M);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
        }
        return std::move(out);
    }
    if (!PyDict_CheckExact(D.ptr())) return py::reinterpret_borrow<py::object>(D);

    RecursionGuard guard(" while resolving a settings tree");
    py::list members = py::reinterpret_steal<py::list>(PyDict_Items(D.ptr()));
    if (!members) throw py::error_already_set();
    py::dict result;
    for (py::handle member : members) {
        py::handle k = PyTuple_GET_ITEM(member.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(member.ptr(), 1);
        guarded(
            [&] { return fill("during handling key \"{}\"\n", {k}); },
            [&] {
                // the value first: every alternative is resolved, chosen or not
                py::object v = mux_dict_impl(value, M);
                vassert(PyUnicode_CheckExact(k.ptr()));
                py::object host, sel;
                if (!split_mux(k, host, sel)) {
                    set_item(result, k, v);
                    return;
                }
                py::object chosen = mux_act_impl(sel, v, M);
                if (PyUnicode_GET_LENGTH(host.ptr()) > 0) {
                    set_item(result, host, chosen);
                    return;
                }
                check(PyDict_CheckExact(chosen.ptr()), [&] {
                    return fill("the sub mux without host mux be a dict at key \"{}\"", {k});
                });
                if (PyDict_Update(result.ptr(), chosen.ptr()) < 0) throw py::error_already_set();
            });
    }
    return std::move(result);
}

}  // namespace

void register_muxing(py::module_ &m) {
    // one default macro table per function, made once and only ever read
    def_function(m, "mux_dict",
                 [](py::object D, py::object M) { return mux_dict_impl(D, M); },
                 py::arg("D"), py::arg("M") = py::dict());
    def_function(m, "mux_act",
                 [](py::object k_, py::object sd, py::object M) { return mux_act_impl(k_, sd, M); },
                 py::arg("k_"), py::arg("sd"), py::arg("M") = py::dict());
    def_function(m, "pre_mux_keys", [](py::object D) { return pre_mux_keys_impl(D); },
                 py::arg("D"));
    def_function(m, "mux_key", [](py::object k) -> py::object {
        py::object host, sel;
        if (!split_mux(k, host, sel)) return py::none();
        py::list out(2);
        PyList_SET_ITEM(out.ptr(), 0, host.release().ptr());
        PyList_SET_ITEM(out.ptr(), 1, sel.release().ptr());
        return std::move(out);
    }, py::arg("k"));
}

}  // namespace vesk::jsonfile
