// References inside setting texts: finding them ("$" names a setting, "&" an
// instrument-server key), stripping them to their key paths, resolving a path
// against a tree, and rewriting a loaded document section's references to the
// braced global key paths its settings are stored under.
#include "refs/refs.h"
#include "keypaths/keypaths.h"

#include <algorithm>
#include <numeric>

namespace vesk::exproot {

namespace {

// Appends to `out` without clearing it, so that find_refs can gather the matches of two patterns
// in one list.
void collect(py::handle pattern, py::handle s, std::vector<RefMatch> &out) {
    py::object it = pattern.attr("finditer")(s);
    for (py::handle mt : it) {
        out.push_back(RefMatch{mt.attr("group")(0), mt.attr("start")().cast<Py_ssize_t>(),
                               mt.attr("end")().cast<Py_ssize_t>()});
    }
}

py::list texts_of(const std::vector<RefMatch> &refs) {
    py::list out;
    for (const auto &r : refs) out.append(r.text);
    return out;
}

// Bounds past the end are clamped by the slice call, so PY_SSIZE_T_MAX as `b` means "up to the
// end", and a == b gives an empty piece.
py::object slice_of(py::handle s, Py_ssize_t a, Py_ssize_t b) {
    PyObject *piece = PySequence_GetSlice(s.ptr(), a, b);
    if (!piece) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(piece);
}

py::object braced(py::handle path) { return py::str("${") + py::reinterpret_borrow<py::object>(path) + py::str("}"); }

}  // namespace

// The two patterns cannot match the same "$": the bare form needs a reference character right
// behind it, and "{" is none, so the spans never overlap. The result is not in text order:
// '${a}+$b' gives '$b' first, then '${a}'.
std::vector<RefMatch> find_refs(py::handle s, bool mach) {
    py::object m = exproot_module();
    std::vector<RefMatch> out;
    collect(m.attr(mach ? "ref4" : "ref1"), s, out);
    collect(m.attr(mach ? "ref5" : "ref2"), s, out);
    return out;
}

py::list get_refs(py::handle s) { return texts_of(find_refs(s, false)); }
py::list get_refs_mach(py::handle s) { return texts_of(find_refs(s, true)); }

py::object ref_str(py::handle s) {
    py::object s_ = py::reinterpret_borrow<py::object>(s);
    // The last character alone tells the braced form from the bare one; an empty text raises
    // IndexError here.
    py::object last = s_[py::int_(-1)];
    if (last.equal(py::str("}"))) return s_[py::slice(2, -1, 1)];
    return s_[py::slice(1, PY_SSIZE_T_MAX, 1)];
}

py::object replace_refs(py::handle s, const std::vector<RefMatch> &refs,
                        const std::vector<py::object> &repl) {
    // Sorts indices instead of the matches, since refs[i] and repl[i] belong together and `refs`
    // may list a later bare form before an earlier braced one. `repl` needs an entry for every
    // match.
    std::vector<size_t> idx(refs.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return refs[a].start < refs[b].start; });
    py::list pieces;
    Py_ssize_t pos = 0;
    for (size_t i : idx) {
        // A skipped match leaves `pos` alone, so its text is copied with the next piece. For
        // '${a}+$b' with only '$b' replaced, the piece is [0, 5) = '${a}+', then the replacement,
        // and `pos` becomes 7.
        if (!repl[i]) continue;
        pieces.append(slice_of(s, pos, refs[i].start));
        pieces.append(repl[i]);
        pos = refs[i].end;
    }
    // A match is at least two characters long, so a `pos` of 0 means that nothing was replaced,
    // and `s` itself is returned.
    if (pos == 0) return py::reinterpret_borrow<py::object>(s);
    pieces.append(slice_of(s, pos, PY_SSIZE_T_MAX));
    return py::str("").attr("join")(pieces);
}

// From the key 'a/b/c', the path '../d' starts at [a, b], drops b and appends d, which gives 'a/d'
// if the tree has it. A ".." with nothing left to drop is ignored, so the path cannot climb above
// the root.
py::object resolve_path(py::handle r, py::handle cur_str, py::handle path_str, py::handle m) {
    // relative: start at the container of the current key
    py::list p = spk(cur_str);
    auto drop_last = [&p] {
        if (!p.empty()) check(PyList_SetSlice(p.ptr(), py::len(p) - 1, py::len(p), nullptr));
    };
    drop_last();
    for (py::handle k : spk(path_str)) {
        if (k.equal(py::str("."))) continue;
        if (k.equal(py::str(".."))) {
            drop_last();
            continue;
        }
        p.append(k);
    }
    // The relative reading wins when both readings exist in the tree.
    if (walk_have_list(r, p, m)) return jnk(p);
    // absolute: the path from the root, given back normalised like a relative hit
    if (walk_have_str(r, path_str, m)) return jnk(spk(path_str));
    return py::none();
}

// ------------------------------------------------------------ global rewriting

py::object to_global_ref_str(py::handle droot, py::handle md, py::handle prx, py::handle s_) {
    std::vector<RefMatch> refs = find_refs(s_, false);
    if (refs.empty()) return py::reinterpret_borrow<py::object>(s_);
    std::vector<py::object> repl(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        py::object p = ref_str(refs[i].text);
        py::object rr = md.attr("_map_ret_none_")(p);
        if (!rr.is_none()) {
            repl[i] = braced(rr);
        } else if (have_key_str(droot, p)) {
            // the stored key is named from the normalised path ('/gain' -> 'gain')
            repl[i] = braced(shift_climax(prx, jnk(spk(p))));
        }
    }
    return replace_refs(s_, refs, repl);
}

namespace {

// Works for a dict with a key and for a list with an index. Nested containers are changed in
// place, while a new text has to be stored back into its holder. The type tests are exact, so
// subclasses of dict, str and list, like other values, are left untouched.
void to_global_ref_value(py::handle droot, py::handle md, py::handle prx, py::handle holder,
                         py::handle key) {
    py::object v = py::reinterpret_borrow<py::object>(holder)[key];
    if (is_exact_dict(v)) {
        to_global_ref_dict(droot, md, prx, v);
    } else if (is_exact_str(v)) {
        py::reinterpret_borrow<py::object>(holder)[key] = to_global_ref_str(droot, md, prx, v);
    } else if (is_exact_list(v)) {
        to_global_ref_list(droot, md, prx, v);
    }
}

}  // namespace

void to_global_ref_dict(py::handle droot, py::handle md, py::handle prx, py::handle D) {
    RecursionGuard guard(" while rewriting references");
    // The keys are copied first, and the loop rebinds values under existing keys. References
    // inside the key texts themselves are not rewritten.
    py::list keys(py::reinterpret_borrow<py::object>(D));
    for (py::handle k : keys) to_global_ref_value(droot, md, prx, D, k);
}

void to_global_ref_list(py::handle droot, py::handle md, py::handle prx, py::handle L) {
    RecursionGuard guard(" while rewriting references");
    Py_ssize_t n = py::len(L);
    for (Py_ssize_t i = 0; i < n; ++i) to_global_ref_value(droot, md, prx, L, py::int_(i));
}

void register_ref_scan(py::module_ &m) {
    def_function(m, "ref_str", [](py::object s) { return ref_str(s); }, py::arg("s"));
    def_function(m, "get_refs", [](py::object s) { return get_refs(s); }, py::arg("s"));
    def_function(m, "get_refs_mach", [](py::object s) { return get_refs_mach(s); }, py::arg("s"));
    // The default hook is made once, at registration, and serves each call that omits `m`.
    def_function(m, "_resolve_path_",
                 [](py::object r, py::object cur_str, py::object path_str, py::object hook) {
                     return resolve_path(r, cur_str, path_str, hook);
                 },
                 py::arg("r"), py::arg("cur_str"), py::arg("path_str"),
                 py::arg("m") = keypaths_detail::make_default_hook("<lambda>"));
}

void register_global_refs(py::module_ &m) {
    def_function(m, "to_global_ref_str",
                 [](py::object droot, py::object md, py::object prx, py::object s_) {
                     return to_global_ref_str(droot, md, prx, s_);
                 },
                 py::arg("droot"), py::arg("md"), py::arg("prx"), py::arg("s_"));
    // The dict and list forms return nothing; the caller sees the rewriting in the container it
    // passed.
    def_function(m, "to_global_ref_dict",
                 [](py::object droot, py::object md, py::object prx, py::object D) {
                     to_global_ref_dict(droot, md, prx, D);
                 },
                 py::arg("droot"), py::arg("md"), py::arg("prx"), py::arg("D"));
    def_function(m, "to_global_ref_list",
                 [](py::object droot, py::object md, py::object prx, py::object L) {
                     to_global_ref_list(droot, md, prx, L);
                 },
                 py::arg("droot"), py::arg("md"), py::arg("prx"), py::arg("L"));
}

}  // namespace vesk::exproot
