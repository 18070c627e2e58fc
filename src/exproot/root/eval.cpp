// Setting-expression evaluation: "$" references become reads of a value map
// of the object, SI numbers become arithmetic, and the interpreter evaluates
// the text in the object's namespace.
#include "keypaths/keypaths.h"
#include "plan/plan.h"
#include "root/root.h"

#include <algorithm>

namespace vesk::exproot {

namespace {

// Stands in for a rewritten reference while the SI numbers are rewritten, so
// that the number rewrite never reaches into a key path: a private-use
// character, neither a digit nor a suffix letter.
constexpr const char *kRefMark = "\xee\x80\x80";  // U+E000

// The text after reference and SI-number rewriting, as the interpreter will
// evaluate it.
py::object rewrite(py::handle s_, const char *tmpl) {
    std::vector<RefMatch> refs = find_refs(s_, false);
    py::object text;
    auto do_nums = [](py::handle t) { return exproot::do_nums(t); };
    if (refs.empty()) {
        text = do_nums(s_);
    } else {
        // the subscripts, in text order
        std::sort(refs.begin(), refs.end(),
                  [](const RefMatch &a, const RefMatch &b) { return a.start < b.start; });
        py::str mark(kRefMark);
        py::object src = py::reinterpret_borrow<py::object>(s_);
        bool marks_free = !check(PySequence_Contains(src.ptr(), mark.ptr()));
        std::vector<py::object> subs;
        subs.reserve(refs.size());
        for (const auto &r : refs) subs.push_back(py::str(tmpl).attr("format")(ref_str(r.text)));
        if (marks_free) {
            py::list pieces;
            Py_ssize_t pos = 0;
            for (const auto &r : refs) {
                pieces.append(src[py::slice(pos, r.start, 1)]);
                pieces.append(mark);
                pos = r.end;
            }
            pieces.append(src[py::slice(pos, PY_SSIZE_T_MAX, 1)]);
            py::list parts = do_nums(py::str("").attr("join")(pieces)).attr("split")(mark);
            py::list out;
            for (size_t i = 0; i < subs.size(); ++i) {
                out.append(parts[i]);
                out.append(subs[i]);
            }
            out.append(parts[subs.size()]);
            text = py::str("").attr("join")(out);
        } else {
            // the text holds the mark itself: rewrite the pieces between references one by one
            py::list out;
            Py_ssize_t pos = 0;
            for (size_t i = 0; i < refs.size(); ++i) {
                out.append(do_nums(src[py::slice(pos, refs[i].start, 1)]));
                out.append(subs[i]);
                pos = refs[i].end;
            }
            out.append(do_nums(src[py::slice(pos, PY_SSIZE_T_MAX, 1)]));
            text = py::str("").attr("join")(out);
        }
    }
    return text;
}

// Setting texts are evaluated over and over (every sweep point), so each text
// is rewritten and compiled once: the cache maps (template, text) to the
// rewritten text and its code object. Besides the text, the rewrite reads
// only the module's reference patterns (`ref1`, `ref2`) and its SI-number
// pattern and table (`nums`, `nreps`); the cache holds the state of those it
// was filled under and starts over whenever they differ, so a cached text is
// always the one a fresh rewrite would give. A table that is not a plain dict
// of texts is not cached at all. One cache serves every object; it is created
// on first use and deliberately never released: it must not be torn down
// after the interpreter has finalised.
constexpr Py_ssize_t kCacheLimit = 20000;

// The state of the module names the rewrite reads. Strong references, so that
// an identity test can never be fooled by a reused address.
struct RewriteState {
    PyObject *ref1 = nullptr, *ref2 = nullptr, *nums = nullptr, *nreps = nullptr;
    PyObject *table = nullptr;  // a copy of `nreps` as it was
#if PY_VERSION_HEX < 0x030C0000
    uint64_t version = 0;       // the dict's own change counter, a cheap "unchanged" test
#endif
};

struct TextCache {
    PyObject *entries[2] = {nullptr, nullptr};  // per template: text -> (rewritten text, code)
    RewriteState state;
    bool valid = false;   // the entries were made under `state`
#if PY_VERSION_HEX < 0x030C0000
    // the module namespace's change counter when `state` was last confirmed:
    // while neither it nor the table's counter moves, no name the rewrite
    // reads can have changed
    uint64_t module_version = 0;
#endif
    uint64_t generation = 0;  // counts the times the entries were dropped
    PyObject *names[4] = {nullptr, nullptr, nullptr, nullptr};
};

TextCache &text_cache() {
    static TextCache cache;
    if (!cache.entries[0]) {
        const char *names[4] = {"ref1", "ref2", "nums", "nreps"};
        for (int i = 0; i < 4; ++i)
            if (!(cache.names[i] = PyUnicode_InternFromString(names[i]))) throw py::error_already_set();
        for (PyObject *&e : cache.entries)
            if (!(e = PyDict_New())) throw py::error_already_set();
    }
    return cache;
}

// True when the rewrite may use cached entries: the module names it reads are
// the objects the entries were made under (an equal pattern text and an equal
// table count as the same). A table that is not a plain dict of texts, or a
// missing name, disables the cache for the call.
bool cache_usable(TextCache &cache) {
    PyObject *md = PyModule_GetDict(exproot_module().ptr());
#if PY_VERSION_HEX < 0x030C0000
    if (cache.valid && reinterpret_cast<PyDictObject *>(md)->ma_version_tag == cache.module_version &&
        reinterpret_cast<PyDictObject *>(cache.state.nreps)->ma_version_tag == cache.state.version)
        return true;
#endif
    PyObject *now[4];
    for (int i = 0; i < 4; ++i) {
        now[i] = PyDict_GetItemWithError(md, cache.names[i]);
        if (!now[i]) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
    }
    RewriteState &st = cache.state;
    PyObject *nreps = now[3];
    if (!PyDict_CheckExact(nreps)) return false;
    if (cache.valid && now[0] == st.ref1 && now[1] == st.ref2 && nreps == st.nreps
#if PY_VERSION_HEX < 0x030C0000
        && reinterpret_cast<PyDictObject *>(nreps)->ma_version_tag == st.version
#endif
        && (now[2] == st.nums || PyObject_RichCompareBool(now[2], st.nums, Py_EQ) == 1)) {
#if PY_VERSION_HEX < 0x030C0000
        cache.module_version = reinterpret_cast<PyDictObject *>(md)->ma_version_tag;
#endif
        return true;
    }
    // something changed (or nothing was cached yet): compare by value
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(nreps, &pos, &k, &v))
        if (!PyUnicode_CheckExact(v)) return false;
    bool same = cache.valid && now[0] == st.ref1 && now[1] == st.ref2;
    if (same) {
        int eq = PyObject_RichCompareBool(now[2], st.nums, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) eq = PyObject_RichCompareBool(nreps, st.table, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        same = eq == 1;
    }
    PyObject *table = PyDict_Copy(nreps);
    if (!table) throw py::error_already_set();
    if (!same) {
        for (PyObject *e : cache.entries) PyDict_Clear(e);
        ++cache.generation;
    }
    Py_XSETREF(st.ref1, Py_NewRef(now[0]));
    Py_XSETREF(st.ref2, Py_NewRef(now[1]));
    Py_XSETREF(st.nums, Py_NewRef(now[2]));
    Py_XSETREF(st.nreps, Py_NewRef(nreps));
    Py_XSETREF(st.table, table);
#if PY_VERSION_HEX < 0x030C0000
    st.version = reinterpret_cast<PyDictObject *>(nreps)->ma_version_tag;
#endif
    cache.valid = true;
#if PY_VERSION_HEX < 0x030C0000
    cache.module_version = reinterpret_cast<PyDictObject *>(md)->ma_version_tag;
#endif
    return true;
}

// Raises the error `err` of an evaluation again with the context line
// `context` before its text, chained to it: as a plain Exception, except a
// lost or silent instrument server (ConnectionError, pyzmq's errors such as
// the time-out's zmq.error.Again), which keeps its class, so that a script
// catches it by that class whichever request of a point met it.
[[noreturn]] void raise_evaluation_error(py::error_already_set &err, const std::string &context) {
    if (err.matches(PyExc_ConnectionError)) raise_annotated(err, context);
    PyObject *zmq = PyImport_GetModule(py::str("zmq").ptr());  // a pyzmq error needs pyzmq loaded
    if (!zmq && PyErr_Occurred()) throw py::error_already_set();
    if (zmq) {
        py::object zmq_error = py::reinterpret_steal<py::object>(zmq).attr("ZMQError");
        if (err.matches(zmq_error)) {
            py::object text = py::str(context) + py::str(err.value());
            py::object made = err.type()(py::getattr(err.value(), "errno", py::none()), text);
            made.attr("strerror") = text;  // its text (Again takes none of its arguments)
            raise_from(made, err);
        }
    }
    raise_wrapped(err, context);
}

py::object eval_with(py::handle self, py::handle s_, int which) {
    static const char *const templates[2] = {"self.vb[\"{}\"]", "self.Temp[\"{}\"]"};
    // names read at every evaluation
    static PyObject *const globals_name = kept_name("globals"), *const builtins_name = kept_name("__builtins__");
    TextCache &cache = text_cache();
    PyObject *entries = nullptr;
    uint64_t generation = 0;
    py::object text, code;
    if (PyUnicode_CheckExact(s_.ptr()) && cache_usable(cache)) {
        entries = cache.entries[which];
        generation = cache.generation;
        if (PyObject *hit = PyDict_GetItemWithError(entries, s_.ptr())) {
            text = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 0));
            code = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    if (!text) text = rewrite(s_, templates[which]);
    return with_context_by(
        [&] { return format("eval_str - \"{}\"\n", {to_str(text)}); },
        [&] {
            py::object builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
            if (!code && entries) {
                // eval() drops leading blanks and tabs of a source text; compile() does not
                code = builtins["compile"](text.attr("lstrip")(" \t"), "<string>", "eval");
                // kept only when nothing the rewrite read changed meanwhile
                if (cache_usable(cache) && cache.generation == generation) {
                    if (PyDict_Size(entries) >= kCacheLimit) PyDict_Clear(entries);
                    if (PyDict_SetItem(entries, s_.ptr(), py::make_tuple(text, code).ptr()) < 0)
                        throw py::error_already_set();
                }
            }
            py::object g = self.attr(globals_name);
            if (code && PyDict_CheckExact(g.ptr())) {
                // what eval(code, g) does, without its argument handling: the
                // namespace gets __builtins__ when it lacks them, the audit
                // hooks see the code, globals serve as locals
                PyObject *gd = g.ptr();
                int has = PyDict_Contains(gd, builtins_name);
                if (has < 0) throw py::error_already_set();
                if (!has && PyDict_SetItem(gd, builtins_name, builtins.ptr()) < 0)
                    throw py::error_already_set();
                if (PySys_Audit("exec", "O", code.ptr()) < 0) throw py::error_already_set();
                PyObject *v = PyEval_EvalCode(code.ptr(), gd, gd);
                if (!v) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(v);
            }
            // the interpreter's eval (adds __builtins__ to the namespace when absent)
            return builtins["eval"](code ? code : text, g);
        },
        raise_evaluation_error);
}

py::object eval_hier(py::handle self, py::handle w) {
    RecursionGuard guard(" while evaluating settings");
    if (is_exact_list(w)) {
        py::list out;
        for (py::handle e : w) out.append(eval_hier(self, e));
        return std::move(out);
    }
    if (is_exact_dict(w)) {
        py::dict out;
        py::list items(py::reinterpret_borrow<py::object>(w).attr("items")());
        for (py::handle item : items) out[item[py::int_(0)]] = eval_hier(self, item[py::int_(1)]);
        return std::move(out);
    }
    if (is_exact_str(w)) return self.attr("eval_str")(w);
    // numbers, None, and every other value (tuples, complex and numpy numbers,
    // sweep values, subclasses) stay as they are
    return py::reinterpret_borrow<py::object>(w);
}

}  // namespace

py::object root_eval_str(py::handle self, py::handle s_) { return eval_with(self, s_, 0); }

py::object root_eval_str_tmp(py::handle self, py::handle s_) { return eval_with(self, s_, 1); }

namespace rootparts {

void register_root_eval(py::object cls) {
    def_method(cls, "eval_hier", [](py::object self, py::object w) { return eval_hier(self, w); },
               py::arg("w"));
    def_method(cls, "eval_str", [](py::object self, py::object s_) { return root_eval_str(self, s_); },
               py::arg("s_"));
    def_method(cls, "eval_str_tmp",
               [](py::object self, py::object s_) { return root_eval_str_tmp(self, s_); }, py::arg("s_"));
}

}  // namespace rootparts
}  // namespace vesk::exproot
