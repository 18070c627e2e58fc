// Key-path text: splitting at "/" and "-", joining, relative resolution, the
// trailing-separator and climax-mark helpers, and the SI-suffix rewrite of
// setting texts. Texts take a direct C++ road; any other argument goes through
// the interpreter's own operations, so it fails the way the interpreter fails.
#include "keypaths/keypaths.h"

#include <string>
#include <vector>

namespace vesk::exproot {

namespace keypaths_detail {


namespace {
// Identity defaults made at module initialisation; they live as long as the
// functions that hold them, so their addresses are only compared, never used.
std::vector<PyObject *> &default_hooks() {
    // A function-local static is built on the first call, so the list exists however early a hook
    // is made.
    static std::vector<PyObject *> hooks;
    return hooks;
}
}  // namespace

// The list keeps a bare address and takes no reference. The caller must keep the returned object
// alive, as a function default does; otherwise another object could later appear at the same
// address and be taken for an identity.
py::object make_default_hook(const char *name) {
    py::object f = vesk::make_identity(name);
    default_hooks().push_back(f.ptr());
    return f;
}

// Compares object identity, not behaviour: a caller's own `lambda x: x` is not found here and is
// called for each node like any other hook.
bool is_default_hook(py::handle m) {
    for (PyObject *p : default_hooks())
        if (p == m.ptr()) return true;
    return false;
}

// A null result has two meanings, told apart by the error state: no error set means the key is
// absent, an error set means hashing or comparing the key failed, and that error is passed on
// unchanged. The key is wrapped in a one-element tuple because PyErr_SetObject spreads a tuple
// value into the exception's arguments; without it the key (1, 2) would give KeyError(1, 2).
py::object dict_read(py::handle t, py::handle k) {
    PyObject *v = PyDict_GetItemWithError(t.ptr(), k.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (!PyErr_Occurred()) {
        // KeyError carrying the key itself, as the interpreter raises it
        PyErr_SetObject(PyExc_KeyError, py::make_tuple(k).ptr());
    }
    throw py::error_already_set();
}

}  // namespace keypaths_detail


namespace {

// The range is half-open and counted in code points, not in UTF-8 bytes.
py::object substr(py::handle s, Py_ssize_t a, Py_ssize_t b) {
    return steal(PyUnicode_Substring(s.ptr(), a, b));
}

// split at every `sep`, keeping the non-empty pieces
py::list split_nonempty(py::handle s, const char *sep) {
    py::list out;
    if (PyUnicode_Check(s.ptr())) {
        // The text road looks only at the first character of `sep`, while the generic road below
        // passes all of it to split(), so `sep` must be a single ASCII character for the two to
        // agree.
        const Py_UCS4 c = static_cast<unsigned char>(sep[0]);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        Py_ssize_t start = 0;
        // For "/a//b" the separators are found at 0, 2 and 3, which gives the ranges 0-0, 1-2, 3-3
        // and 4-5; only the non-empty ones are kept, so the result is ["a", "b"]. After a trailing
        // separator `start` equals `n`, the search is skipped and the loop ends through the break.
        while (start <= n) {
            Py_ssize_t at = n > start ? PyUnicode_FindChar(s.ptr(), c, start, n, 1) : -1;
            // PyUnicode_FindChar returns -1 for "not found" and -2 for an error, so the two must
            // not be merged.
            if (at == -2) throw py::error_already_set();
            Py_ssize_t end = at < 0 ? n : at;
            if (end > start) out.append(substr(s, start, end));
            if (at < 0) break;
            start = at + 1;
        }
        return out;
    }
    py::str empty("");
    for (py::handle piece : s.attr("split")(sep))
        if (!piece.equal(empty)) out.append(piece);
    return out;
}

// generic forms for arguments that are not texts: the interpreter's own steps
py::object last_item(py::handle s) { return py::reinterpret_borrow<py::object>(s)[py::int_(-1)]; }
py::object first_item(py::handle s) { return py::reinterpret_borrow<py::object>(s)[py::int_(0)]; }

// An object without a length fails in len(), and a non-empty list fails at `o + str` with the
// interpreter's TypeError. An empty object comes back as it is.
py::object add_if_missing_generic(py::handle s, const char *ch) {
    py::object o = py::reinterpret_borrow<py::object>(s);
    if (py::len(o) > 0 && !last_item(o).equal(py::str(ch))) return o + py::str(ch);
    return o;
}

// Takes one item off per round by slicing, so the argument itself is not modified: ["a", "/", "/"]
// stripped at the back yields a new list ["a"]. The length is tested before the item is read,
// which ends the loop cleanly once everything has been stripped.
py::object strip_generic(py::handle s, const char *ch, bool front) {
    py::object o = py::reinterpret_borrow<py::object>(s);
    py::str c(ch);
    while (py::len(o) > 0 && (front ? first_item(o) : last_item(o)).equal(c)) {
        o = front ? o[py::slice(py::int_(1), py::none(), py::none())]
                  : o[py::slice(py::none(), py::int_(-1), py::none())];
    }
    return o;
}

// s + ch unless s is empty or already ends with ch
py::object add_if_missing(py::handle s, char ch) {
    // The temporary string behind c_str() lives until the end of the full expression, so the
    // pointer stays valid for the whole generic call.
    if (!PyUnicode_Check(s.ptr())) return add_if_missing_generic(s, std::string(1, ch).c_str());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    // "a" becomes "a/", while "a/" and "" are returned as the same object.
    if (n > 0 && PyUnicode_READ_CHAR(s.ptr(), n - 1) != static_cast<Py_UCS4>(ch))
        return steal(PyUnicode_Concat(s.ptr(), py::str(std::string(1, ch)).ptr()));
    return py::reinterpret_borrow<py::object>(s);
}

// s without all its leading (front) or trailing repetitions of ch
py::object strip_char(py::handle s, char ch, bool front) {
    if (!PyUnicode_Check(s.ptr())) return strip_generic(s, std::string(1, ch).c_str(), front);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    // [a, b) is the part to keep. Only one end moves per call, and the text is cut once at the
    // end: "//a/" stripped at the front gives a = 2, b = 4 and so "a/". A text made only of `ch`
    // ends with a == b and gives "".
    Py_ssize_t a = 0, b = n;
    if (front) {
        while (a < n && PyUnicode_READ_CHAR(s.ptr(), a) == static_cast<Py_UCS4>(ch)) ++a;
    } else {
        while (b > 0 && PyUnicode_READ_CHAR(s.ptr(), b - 1) == static_cast<Py_UCS4>(ch)) --b;
    }
    if (a == 0 && b == n) return py::reinterpret_borrow<py::object>(s);
    return substr(s, a, b);
}

// ---------------------------------------------------------------- SI numbers

constexpr const char *kNumsText = "[0-9]+\\.[0-9]+[pnumkKMGT]|[0-9]+[pnumkKMGT]";

// ASCII digits only, in step with the [0-9] of the pattern text.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// These letters must stay the same as the suffix class in kNumsText, because do_nums uses this
// scanner in place of the pattern whenever the module's pattern equals that text.
bool is_suffix(char c) {
    switch (c) {
        case 'p': case 'n': case 'u': case 'm': case 'k': case 'K': case 'M': case 'G': case 'T':
            return true;
        default:
            return false;
    }
}

// Matches of the SI-number pattern, left to right, non-overlapping, the
// decimal form tried first at each position. No non-ASCII byte of UTF-8 is a
// digit or a suffix letter, so scanning the encoded bytes finds the same texts.
std::vector<std::string> find_si_numbers(const std::string &t) {
    std::vector<std::string> found;
    const size_t n = t.size();
    size_t p = 0;
    // Each round either skips one non-digit, records a match and resumes right after it, or skips
    // a whole digit run. In "1.2.3m" the run "1" fails both forms, the point is skipped, and the
    // scan from "2" then finds "2.3m".
    while (p < n) {
        if (!is_digit(t[p])) {
            ++p;
            continue;
        }
        size_t q = p;
        while (q < n && is_digit(t[q])) ++q;
        // decimal form: digits "." digits suffix
        if (q < n && t[q] == '.') {
            size_t r = q + 1;
            while (r < n && is_digit(t[r])) ++r;
            // At least one digit must follow the point, so "1.k" is no decimal match; the integer
            // form then fails too, since "." is not a suffix.
            if (r > q + 1 && r < n && is_suffix(t[r])) {
                found.push_back(t.substr(p, r + 1 - p));
                p = r + 1;
                continue;
            }
        }
        // integer form: digits suffix
        if (q < n && is_suffix(t[q])) {
            found.push_back(t.substr(p, q + 1 - p));
            p = q + 1;
            continue;
        }
        // no match can start inside this digit run either
        p = q;
    }
    return found;
}

// template.format(number) for the plain one-field templates, else the interpreter's format
std::string fill_template(py::handle tmpl, const std::string &number) {
    if (PyUnicode_Check(tmpl.ptr())) {
        std::string t = py::reinterpret_borrow<py::str>(tmpl).cast<std::string>();
        size_t at = t.find("{}");
        // The direct road needs exactly one "{}" and no other brace anywhere. A template such as
        // "{{}}" holds "{}" at position 1 but its first brace is at 0, so it goes to format(),
        // which knows about escaped braces.
        if (at != std::string::npos && t.find_first_of("{}", at + 2) == std::string::npos &&
            t.find_first_of("{}") == at)
            return t.substr(0, at) + number + t.substr(at + 2);
    }
    return py::reinterpret_borrow<py::object>(tmpl).attr("format")(number).cast<std::string>();
}

// The last character of each match selects the template in `nreps` and the rest is the number.
// Each match replaces one occurrence in the text as already edited, so the order of the matches
// matters. With no match the argument itself is returned.
py::object do_nums_generic(py::handle s, py::handle nums, py::handle nreps) {
    py::object regex = py::module_::import("regex");
    py::object matches = regex.attr("findall")(nums, s);
    py::object out = py::reinterpret_borrow<py::object>(s);
    py::slice all_but_last(py::none(), py::int_(-1), py::none());
    for (py::handle e : matches) {
        py::object eo = py::reinterpret_borrow<py::object>(e);
        py::object rep = nreps[eo[py::int_(-1)]].attr("format")(eo[all_but_last]);
        out = out.attr("replace")(e, rep, 1);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- public C++ forms

py::list spk(py::handle s) { return split_nonempty(s, "/"); }
py::list spdash(py::handle s) { return split_nonempty(s, "-"); }

// "--a-b" loses one dash per round until "a-b" is split into ["a", "b"]. The result has one or two
// pieces, and unlike spdash it may hold an empty one: "a-" gives ["a", ""], and a text of dashes
// only gives [""].
py::list spdash1(py::handle s) {
    if (!PyUnicode_Check(s.ptr())) {
        py::object cur = py::reinterpret_borrow<py::object>(s);
        while (true) {
            py::list pieces = cur.attr("split")("-", 1);
            // An empty first piece means the text began with a dash, so the remainder is split
            // again. This is the counterpart of the `at == 0` step in the text road.
            if (py::len(pieces) == 2 && py::object(pieces[0]).equal(py::str(""))) {
                cur = pieces[1];
                continue;
            }
            return pieces;
        }
    }
    py::object cur = py::reinterpret_borrow<py::object>(s);
    while (true) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(cur.ptr());
        Py_ssize_t at = PyUnicode_FindChar(cur.ptr(), '-', 0, n, 1);
        if (at == -2) throw py::error_already_set();
        py::list out;
        if (at < 0) {
            out.append(substr(cur, 0, n));
            return out;
        }
        if (at == 0) {
            cur = substr(cur, 1, n);
            continue;
        }
        out.append(substr(cur, 0, at));
        out.append(substr(cur, at + 1, n));
        return out;
    }
}

// An empty component adds no text but keeps its separator: ["a", "", "b"] gives "a//b", which spk
// reads back as ["a", "b"]. The length is taken first to know where the last separator goes, so an
// argument without len() fails before anything is joined.
py::object jnk(py::handle ks) {
    const size_t n = py::len(ks);
    py::str empty(""), sep("/");
    py::object out = empty;
    size_t i = 0;
    for (py::handle k : ks) {
        // a non-text component fails here, as `+=` on a text does
        if (!k.equal(empty)) out = out + py::reinterpret_borrow<py::object>(k);
        if (++i < n) out = out + sep;
    }
    return out;
}

// The last component of the current path is dropped first, because the reference is relative to
// the container that holds the current key. From ["a", "b", "c"] the reference ["..", "x"] goes to
// ["a", "b"], then ["a"], then ["a", "x"]. A ".." at the root has no effect.
py::object resolve_local_key_list(py::handle cur_list, py::handle key_list) {
    py::str dot1("."), dot2("..");
    if (PyList_CheckExact(cur_list.ptr())) {
        // Works on a copy, so the caller's list is left as it was.
        py::list out = steal(PyList_GetSlice(cur_list.ptr(), 0, PyList_GET_SIZE(cur_list.ptr())));
        Py_ssize_t n = PyList_GET_SIZE(out.ptr());
        // PyList_SetSlice with a null value deletes the range, here the last element.
        if (n > 0 && PyList_SetSlice(out.ptr(), n - 1, n, nullptr) < 0) throw py::error_already_set();
        for (py::handle k : key_list) {
            if (k.equal(dot1)) continue;
            if (k.equal(dot2)) {
                n = PyList_GET_SIZE(out.ptr());
                if (n > 0 && PyList_SetSlice(out.ptr(), n - 1, n, nullptr) < 0)
                    throw py::error_already_set();
                continue;
            }
            out.append(k);
        }
        return std::move(out);
    }
    // Other sequences need their own copy, pop and append; a tuple, which has no copy(), fails
    // here with AttributeError.
    py::object out = py::reinterpret_borrow<py::object>(cur_list).attr("copy")();
    if (py::len(out) > 0) out.attr("pop")();
    for (py::handle k : key_list) {
        if (k.equal(dot1)) continue;
        if (k.equal(dot2)) {
            if (py::len(out) > 0) out.attr("pop")();
            continue;
        }
        out.attr("append")(k);
    }
    return out;
}

// A leading "/" does not make `ref` absolute, since spk drops the empty component: from "a/b/c",
// both "x" and "/x" resolve to ["a", "b", "x"].
py::object resolve_local_key_str(py::handle cur, py::handle ref) {
    return resolve_local_key_list(spk(cur), spk(ref));
}

py::object slash(py::handle s) { return add_if_missing(s, '/'); }
py::object dot(py::handle s) { return add_if_missing(s, '.'); }
py::object noslash_front(py::handle s) { return strip_char(s, '/', true); }
py::object noslash_back(py::handle s) { return strip_char(s, '/', false); }
py::object noslash(py::handle s) { return noslash_front(noslash_back(s)); }
py::object nodot(py::handle s) { return strip_char(s, '.', false); }
// Removes every leading mark, so "!!a" becomes "a", whereas clix adds at most one.
py::object no_clix(py::handle k) { return strip_char(k, '!', true); }

// An empty text stays empty and a text that already starts with "!" is returned as the same
// object.
py::object clix(py::handle k) {
    if (!PyUnicode_Check(k.ptr())) {
        py::object o = py::reinterpret_borrow<py::object>(k);
        if (py::len(o) > 0 && !first_item(o).equal(py::str("!"))) return py::str("!") + o;
        return o;
    }
    if (PyUnicode_GET_LENGTH(k.ptr()) > 0 && PyUnicode_READ_CHAR(k.ptr(), 0) != '!')
        return steal(PyUnicode_Concat(py::str("!").ptr(), k.ptr()));
    return py::reinterpret_borrow<py::object>(k);
}

py::object do_nums(py::handle s) {
    // Pattern and templates are read from the module at every call, so replacing `nums` or `nreps`
    // there takes effect at once. The scanner stands in for the default pattern only; the
    // templates are looked up in `nreps` on both roads.
    py::object mod = exproot_module();
    py::object nums = mod.attr("nums");
    py::object nreps = mod.attr("nreps");
    const bool default_pattern = PyUnicode_CheckExact(nums.ptr()) && nums.equal(py::str(kNumsText));
    if (!default_pattern || !PyUnicode_Check(s.ptr())) return do_nums_generic(s, nums, nreps);

    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!utf8) {  // a text the codec cannot encode (lone surrogates): the pattern library's road
        PyErr_Clear();
        return do_nums_generic(s, nums, nreps);
    }
    std::string text(utf8, static_cast<size_t>(size));
    std::vector<std::string> found = find_si_numbers(text);
    if (found.empty()) return py::reinterpret_borrow<py::object>(s);
    // For "10m" the suffix "m" selects the template and "10" fills it. The matches come from the
    // untouched text, while each replacement goes to the first occurrence in the edited text, just
    // as replace(e, rep, 1) does in the generic road. A suffix absent from a plain dict `nreps`
    // raises KeyError.
    for (const std::string &e : found) {
        py::object tmpl = nreps[py::str(e.substr(e.size() - 1))];
        std::string rep = fill_template(tmpl, e.substr(0, e.size() - 1));
        size_t at = text.find(e);
        if (at != std::string::npos) text.replace(at, e.size(), rep);
    }
    return py::str(text);
}

// ---------------------------------------------------------------- module names

void register_path_text(py::module_ &m) {
    // The wrappers take plain py::object so that the binding layer converts nothing and non-text
    // arguments reach the generic roads. The argument names are part of the Python signature, and
    // renaming one breaks callers that pass it by keyword.
    def_function(m, "do_nums", [](py::object s) { return do_nums(s); }, py::arg("s"));
    def_function(m, "spk", [](py::object ks) { return spk(ks); }, py::arg("ks"));
    def_function(m, "clix", [](py::object k) { return clix(k); }, py::arg("k"));
    def_function(m, "no_clix", [](py::object k) { return no_clix(k); }, py::arg("k"));
    def_function(m, "spdash", [](py::object ks) { return spdash(ks); }, py::arg("ks"));
    def_function(m, "spdash1", [](py::object ks_) { return spdash1(ks_); }, py::arg("ks_"));
    def_function(m, "jnk", [](py::object ks) { return jnk(ks); }, py::arg("ks"));
    def_function(m, "slash", [](py::object s) { return slash(s); }, py::arg("s"));
    def_function(m, "noslash_front", [](py::object s) { return noslash_front(s); }, py::arg("s"));
    def_function(m, "noslash_back", [](py::object s) { return noslash_back(s); }, py::arg("s"));
    def_function(m, "noslash", [](py::object s) { return noslash(s); }, py::arg("s"));
    def_function(m, "dot", [](py::object s) { return dot(s); }, py::arg("s"));
    def_function(m, "nodot", [](py::object s) { return nodot(s); }, py::arg("s"));
}

}  // namespace vesk::exproot
