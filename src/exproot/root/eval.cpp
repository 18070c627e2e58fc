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
        bool marks_free = !PySequence_Contains(src.ptr(), mark.ptr());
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
// rewritten text and its code object. Rewriting and compiling depend on the
// text alone, never on the object or its namespace, so one cache serves every
// object. It is created on first use and deliberately never released: it must
// not be torn down after the interpreter has finalised.
constexpr Py_ssize_t kCacheLimit = 20000;

PyObject *code_cache() {
    static PyObject *cache = nullptr;
    if (!cache && !(cache = PyDict_New())) throw py::error_already_set();
    return cache;
}

py::object eval_with(py::handle self, py::handle s_, const char *tmpl) {
    PyObject *cache = code_cache();
    py::object key;
    py::object text, code;
    if (PyUnicode_CheckExact(s_.ptr())) {
        key = py::make_tuple(py::str(tmpl), s_);
        if (PyObject *hit = PyDict_GetItemWithError(cache, key.ptr())) {
            text = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 0));
            code = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    if (!text) text = rewrite(s_, tmpl);
    return with_context_fn([&] { return format("eval_str - \"{}\"\n", {to_str(text)}); },
                           [&] {
                               py::object builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
                               if (!code && key) {
                                   // eval() drops leading blanks and tabs of a source text; compile() does not
                                   code = builtins["compile"](text.attr("lstrip")(" \t"), "<string>", "eval");
                                   if (PyDict_Size(cache) >= kCacheLimit) PyDict_Clear(cache);
                                   if (PyDict_SetItem(cache, key.ptr(), py::make_tuple(text, code).ptr()) < 0)
                                       throw py::error_already_set();
                               }
                               py::object g = self.attr("globals");
                               // the interpreter's eval (adds __builtins__ to the namespace when absent)
                               return builtins["eval"](code ? code : text, g);
                           });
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

py::object root_eval_str(py::handle self, py::handle s_) { return eval_with(self, s_, "self.vb[\"{}\"]"); }

py::object root_eval_str_tmp(py::handle self, py::handle s_) {
    return eval_with(self, s_, "self.Temp[\"{}\"]");
}

namespace rootparts {

void attach_eval(py::object cls) {
    def_method(cls, "eval_hier", [](py::object self, py::object w) { return eval_hier(self, w); },
               py::arg("w"));
    def_method(cls, "eval_str", [](py::object self, py::object s_) { return root_eval_str(self, s_); },
               py::arg("s_"));
    def_method(cls, "eval_str_tmp",
               [](py::object self, py::object s_) { return root_eval_str_tmp(self, s_); }, py::arg("s_"));
}

}  // namespace rootparts
}  // namespace vesk::exproot
