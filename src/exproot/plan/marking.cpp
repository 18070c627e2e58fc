// Reference marking on a node tree: every "$" reference of a text leaf is
// checked, resolved (relative to its container first, then from the root) and
// rewritten to its braced global path; its target is flagged `hasRef`; the
// reference becomes one dependency between the two siblings under the lowest
// container holding both sides; subtrees holding sweep values get `iVolFlag`.
#include "plan/plan.h"

namespace vesk::exproot {

namespace {

bool py_ne(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

bool is_outer_ref_list(py::handle cur, py::handle ref) {
    Py_ssize_t n = py::len(cur), nr = py::len(ref);
    py::object c = py::reinterpret_borrow<py::object>(cur), r = py::reinterpret_borrow<py::object>(ref);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // a shorter `ref` that agrees so far is an ancestor: outside `cur`
        if (i >= nr) return true;
        if (py_ne(c[py::int_(i)], r[py::int_(i)])) return true;
    }
    return false;
}

bool is_outer_ref_str(py::handle cur, py::handle ref) {
    return is_outer_ref_list(spk(cur), spk(ref));
}

bool is_self_ref_str(py::handle cur_, py::handle ref_) {
    py::list c = spk(cur_), r = spk(ref_);
    for (size_t i = 0; i < c.size(); ++i) {
        if (i >= r.size()) return true;
        if (py_ne(c[i], r[i])) return false;
    }
    return true;
}

bool is_brother_ref_str(py::handle cur, py::handle ref) {
    py::list c = spk(cur), r = spk(ref);
    if (c.empty()) return true;
    for (size_t i = 0; i + 1 < c.size(); ++i) {
        // a `ref` above the parent of `cur` is not under that parent
        if (i >= r.size()) return false;
        if (py_ne(r[i], c[i])) return false;
    }
    return true;
}

py::object brother_ref_str(py::handle cur, py::handle ref) {
    py::list c = spk(cur), r = spk(ref);
    // no sibling of `cur` lies on the way to a shorter `ref`
    if (c.empty() || r.size() < c.size()) return py::none();
    c[c.size() - 1] = r[c.size() - 1];
    return jnk(c);
}

py::tuple handle_refs(py::handle cur_, py::handle refs) {
    py::list c = spk(cur_);
    const size_t n = c.size();
    py::list BR, PR;
    for (py::handle ref : refs) {
        // every path lies inside the root: nothing to record there
        if (n == 0) continue;
        py::list rc = spk(ref);
        bool same_parent = rc.size() >= n;
        for (size_t i = 0; same_parent && i + 1 < n; ++i)
            if (py_ne(rc[i], c[i])) same_parent = false;
        if (same_parent) {
            if (py_ne(rc[n - 1], c[n - 1]))
                BR.append(jnk(steal(PyList_GetSlice(rc.ptr(), 0, static_cast<Py_ssize_t>(n)))));
        } else {
            PR.append(ref);
        }
    }
    return py::make_tuple(BR, PR);
}

namespace {

py::object last_component(py::handle path) {
    py::list parts = spk(path);
    if (parts.empty()) return py::str("");
    return parts[parts.size() - 1];
}

// Checks, resolves and rewrites the references of one text leaf; the resolved
// target paths are appended to R.
void mark_text(py::handle root, py::handle cur, py::handle path, py::handle hook, py::list &R) {
    py::object text = cur.attr("v");
    std::vector<RefMatch> refs = find_refs(text, false);
    if (refs.empty()) return;
    std::vector<py::object> repl(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        const py::object &t = refs[i].text;
        py::object rs = ref_str(t);
        with_context_fn([&] { return format("mark_ref_rec climax error at at key \"{}\"\n", {to_str(path)}); },
                        [&] { climax_check(rs); });
        py::object p = resolve_path(root, path, rs, hook);
        if (p.is_none())
            raise(PyExc_Exception,
                  format("can not find the reference \"{}\" at key \"{}\"", {to_str(t), to_str(path)}));
        if (is_self_ref_str(path, p))
            raise(PyExc_Exception,
                  format("can not reference itself or parents \"{}\" at key \"{}\"", {to_str(t), to_str(path)}));
        repl[i] = py::str("${") + p + py::str("}");
        // each reference is rewritten where it stands, so a reference that
        // begins like another one never lands inside it
        std::vector<RefMatch> done(refs.begin(), refs.begin() + i + 1);
        std::vector<py::object> done_repl(repl.begin(), repl.begin() + i + 1);
        cur.attr("v") = replace_refs(text, done, done_repl);
        R.append(p);
        walk_get_str(root, p, hook).attr("hasRef") = py::bool_(true);
    }
}

std::pair<py::list, bool> mark_rec(py::handle root, py::handle cur, py::handle path, py::handle hook,
                                   py::handle isit) {
    RecursionGuard guard(" while marking references");
    py::list R;
    bool hasVol = false;
    py::object v = cur.attr("v");
    auto visit = [&](py::handle child, py::object child_path) {
        auto sub = mark_rec(root, child, child_path, hook, isit);
        for (py::handle x : sub.first) R.append(x);
        hasVol = hasVol || sub.second;
    };
    if (is_exact_list(v)) {
        py::list l = py::reinterpret_borrow<py::list>(v);
        py::object base = slash(path);
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(l.size()); ++i)
            visit(l[i], base + py::str("#" + std::to_string(i)));
    } else if (is_exact_dict(v)) {
        py::object base = slash(path);
        py::list keys(v);
        for (py::handle k : keys) visit(v[k], base + py::reinterpret_borrow<py::object>(k));
    } else if (truthy(isit(v, "VLX"))) {
        hasVol = true;
    } else if (is_exact_str(v)) {
        mark_text(root, cur, path, hook, R);
    }

    py::tuple brpr = handle_refs(path, R);
    py::object own_name = last_component(path);
    for (py::handle b : brpr[0]) {
        cur.attr("add_iRefI")(last_component(b));
        walk_get_str(root, b, hook).attr("add_iRefO")(own_name);
    }
    if (hasVol) cur.attr("iVolFlag") = py::bool_(true);
    return {py::reinterpret_borrow<py::list>(brpr[1]), hasVol};
}

}  // namespace

py::tuple mark_ref_rec(py::handle root, py::handle cur, py::handle path) {
    py::object isit = py::module_::import("Vesk.Utils.common").attr("isit");
    auto res = mark_rec(root, cur, path, iev_hook(), isit);
    return py::make_tuple(res.first, py::bool_(res.second));
}

void mark_ref_extra(py::handle root, py::handle exos) {
    py::object hook = iev_hook();
    for (py::handle entry : exos) {
        py::object e = py::reinterpret_borrow<py::object>(entry);
        py::object first = e[py::int_(0)];
        if (!walk_have_str(root, first, hook)) continue;
        py::object second = e[py::int_(1)];
        if (!walk_have_str(root, second, hook)) continue;
        py::object a = with_context_fn(
            [&] { return format("during handling first extra order key {} \n", {to_str(e)}); },
            [&] { return walk_get_str(root, first, hook); });
        py::object b = with_context_fn(
            [&] { return format("during handling second extra order key {} \n", {to_str(e)}); },
            [&] { return walk_get_str(root, second, hook); });
        a.attr("add_iRefO")(second);
        b.attr("add_iRefI")(first);
    }
}

}  // namespace vesk::exproot
