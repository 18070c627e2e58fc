// Settings documents and settings directories: sections applied to the
// object in a fixed order, staged keys prefixed or alias-translated and their
// references made global, and directories walked in name order.
#include "root/root.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

namespace vesk::exproot {

namespace {

void dict_to_root_rec(py::object self, py::object droot, py::object prx, py::object d) {
    py::object mod = exproot_module();
    py::object defs = self.attr("defs");
    for (py::handle k : py::list(d)) {
        mod.attr("climax_check")(k);
        py::object name = defs.attr("_map_ret_none_")(k);
        if (name.is_none()) name = mod.attr("shift_climax")(prx, k);
        py::object v = d[k];
        if (is_exact_dict(v)) {
            self.attr("set")(name, v);
            mod.attr("to_global_ref_dict")(droot, defs, prx, v);
        } else if (is_exact_list(v)) {
            self.attr("set")(name, v);
            mod.attr("to_global_ref_list")(droot, defs, prx, v);
        } else if (is_exact_str(v)) {
            self.attr("set")(name, mod.attr("to_global_ref_str")(droot, defs, prx, v));
        } else {
            // numbers, None and every other value (tuples, complex and numpy
            // numbers, sweep values, subclasses) are stored as they are
            self.attr("set")(name, v);
        }
    }
}

// Binds an imported module in the namespace: under its name, or, for an
// empty name, every name of the module.
void bind_module(py::object self, py::object module, py::object import_as) {
    py::object g = self.attr("globals");
    if (py::len(import_as) != 0) {
        g[import_as] = module;
    } else {
        g.attr("update")(module.attr("__dict__"));
    }
}

void import_section(py::object self, py::object section, bool reload) {
    py::object cm = exproot_module().attr("cm");
    for (py::handle k : py::list(section)) {
        py::object module = cm.attr("ipl").attr("import_module")(k);
        if (reload) cm.attr("rl")(module);
        bind_module(self, module, section[k]);
    }
}

// ------------------------------------------------------------ mistyped names
// A document's members that are not sections are ignored, and a RUN name that
// is no run attribute sets nothing: a typo there changes what a run does
// without a word. Loading warns for such names.

// The sections a document may hold, and "MACRO", which the directory loader
// reads from the same object.
constexpr const char *kDocumentMembers[] = {"CONNECT", "MAP",    "NAME",        "STAGING_IMMEDIATE", "PREDO",
                                            "STAGING", "IMPORT", "IMPORT_ONCE", "ORDER",             "RUN",
                                            "BEF",     "AFF",    "AHEAD",       "MACRO"};

std::u32string folded(py::handle name) {
    py::object up = py::reinterpret_borrow<py::object>(name).attr("upper")();
    Py_UCS4 *chars = PyUnicode_AsUCS4Copy(up.ptr());
    if (!chars) throw py::error_already_set();
    std::u32string out(chars, chars + PyUnicode_GET_LENGTH(up.ptr()));
    PyMem_Free(chars);
    return out;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) between
// two texts.
size_t edit_distance(const std::u32string &a, const std::u32string &b) {
    std::vector<std::vector<size_t>> dist(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) dist[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) dist[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            dist[i][j] = std::min({dist[i - 1][j] + 1, dist[i][j - 1] + 1, dist[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                dist[i][j] = std::min(dist[i][j], dist[i - 2][j - 2] + 1);
        }
    return dist[a.size()][b.size()];
}

// Edits a name may be away from a section and still be taken for a typo of
// it: two, but one for the short sections, so that "TAG" is not taken for
// "MAP".
size_t typo_reach(const std::string &section) { return section.size() <= 4 ? 1 : 2; }

// The candidate nearest to `name`, letter case aside (the first of equally
// near ones), with its distance; with `reach`, only candidates within it
// count (an empty name when there is none).
std::pair<std::string, size_t> nearest(py::handle name, const std::vector<std::string> &candidates,
                                       size_t (*reach)(const std::string &) = nullptr) {
    std::u32string wanted = folded(name);
    std::pair<std::string, size_t> best{"", SIZE_MAX};
    for (const std::string &c : candidates) {
        size_t d = edit_distance(wanted, folded(py::str(c)));
        if (d < best.second && (!reach || d <= reach(c))) best = {c, d};
    }
    return best;
}

std::string quoted(py::handle name) { return "'" + to_str(name) + "'"; }

// Warns for members of `d` that look like a mistyped section (letter case
// aside, within `typo_reach` of one) and for RUN names that are not run
// attributes. `source` names the document's file; empty for a document given
// by a script.
void warn_mistyped_names(py::handle self, py::handle d, const std::string &source) {
    std::string where = source.empty() ? "settings document" : "settings file '" + source + "'";
    if (PyDict_Check(d.ptr())) {
        std::vector<std::string> sections(std::begin(kDocumentMembers), std::end(kDocumentMembers));
        for (py::handle name : py::list(py::reinterpret_borrow<py::object>(d))) {
            if (!PyUnicode_Check(name.ptr())) continue;
            std::string text = to_str(name);
            // a selection key ("host::choice") is left to the selection-key resolution
            if (std::find(sections.begin(), sections.end(), text) != sections.end() ||
                text.find("::") != std::string::npos)
                continue;
            std::string meant = nearest(name, sections, typo_reach).first;
            if (meant.empty()) continue;  // nothing like a section: another member, ignored
            runtime_warning(py::str(where + ": the member " + quoted(name) +
                                    " is not a section and is ignored; did you mean '" + meant + "'?"));
        }
    }
    if (!PyDict_Check(d.ptr()) || !d.contains("RUN")) return;
    py::object run = py::reinterpret_borrow<py::object>(d)["RUN"];
    if (!PyDict_Check(run.ptr())) return;
    std::vector<std::string> attributes;
    for (py::handle pair : self.attr("__run_attr__")) attributes.push_back(to_str(pair[py::int_(0)]));
    for (py::handle name : py::list(run)) {
        if (PyUnicode_Check(name.ptr()) &&
            std::find(attributes.begin(), attributes.end(), to_str(name)) != attributes.end())
            continue;
        std::string hint;
        if (PyUnicode_Check(name.ptr()) && !attributes.empty())
            hint = "; did you mean '" + nearest(name, attributes).first + "'?";
        runtime_warning(py::str(where + ": the RUN name " + quoted(name) +
                                " is not a run attribute and sets nothing" + hint));
    }
}

// The file whose document the directory loader hands to `load` next, for the
// warnings of that document (see DocumentSource).
thread_local std::string pending_source;

// Names the file of the document that the directory loader is applying,
// for as long as the object's `load` may be running on it.
class DocumentSource {
public:
    explicit DocumentSource(std::string path) { pending_source = std::move(path); }
    ~DocumentSource() { pending_source.clear(); }
    DocumentSource(const DocumentSource &) = delete;
    DocumentSource &operator=(const DocumentSource &) = delete;
};

void load(py::object self, py::object d, py::object prx) {
    check_exact_str(prx, "prx");
    // taken at once: a document that a setting loads while this one is
    // applied is a script's, not the file's
    std::string source = std::exchange(pending_source, std::string());
    py::object keys = d.attr("keys")();
    auto has = [&](const char *section) { return keys.contains(section); };
    py::object cm = exproot_module().attr("cm");

    if (has("CONNECT")) {
        int eq = PyObject_RichCompareBool(py::object(d["CONNECT"]).ptr(), Py_False, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq == 1) return;
    }
    warn_mistyped_names(self, d, source);
    if (has("MAP")) self.attr("defs").attr("update")(d["MAP"]);
    if (has("NAME")) prx = cm.attr("dash")(prx) + py::object(d["NAME"]);
    if (has("STAGING_IMMEDIATE")) {
        py::object a = self.attr("eval_hier")(d["STAGING_IMMEDIATE"]);
        self.attr("dict_to_root_rec")(a, cm.attr("dash")(prx), a, py::str(""));
    }
    if (has("PREDO")) {
        for (py::handle k : py::object(d["PREDO"])) self.attr("qmethod")(k);
    }
    if (has("STAGING")) {
        py::object s = d["STAGING"];
        self.attr("dict_to_root_rec")(s, cm.attr("dash")(prx), s, py::str(""));
    }
    if (has("IMPORT")) import_section(self, d["IMPORT"], true);
    if (has("IMPORT_ONCE")) import_section(self, d["IMPORT_ONCE"], false);
    if (has("ORDER")) {
        py::object exos = self.attr("exos");
        py::object shift = exproot_module().attr("shift_climax");
        for (py::handle L : py::object(d["ORDER"])) {
            Py_ssize_t n = py::len(L);
            py::object chain = py::reinterpret_borrow<py::object>(L);
            for (Py_ssize_t i = 0; i + 1 < n; ++i) {
                py::object p = cm.attr("dash")(prx);
                py::list pair;
                pair.append(shift(p, chain[py::int_(i)]));
                pair.append(shift(p, chain[py::int_(i + 1)]));
                exos.attr("append")(pair);
            }
        }
    }
    if (has("RUN")) cm.attr("dict2attr")(self, self.attr("__run_attr__"), d["RUN"]);
    if (has("BEF")) self.attr("BEF") = py::object(self.attr("BEF")) + py::object(d["BEF"]);
    if (has("AFF")) self.attr("AFF") = py::object(self.attr("AFF")) + py::object(d["AFF"]);
    if (has("AHEAD")) {
        py::object ahead = self.attr("AHEAD");
        for (py::handle e : py::object(d["AHEAD"])) ahead.attr("append")(e);
    }
}

py::object real_path(py::handle path) {
    return py::module_::import("os").attr("path").attr("realpath")(path);
}

// One directory of the walk; `active` holds the real paths of the
// directories being walked, so a link leading back into the walk is refused.
void load_dir(py::object self, py::object path, py::object prx, py::list &active) {
    RecursionGuard guard(" while loading a settings directory");
    py::module_ os = py::module_::import("os");
    py::object ospath = os.attr("path");
    py::object cm = exproot_module().attr("cm");
    py::list names = py::module_::import("builtins").attr("sorted")(os.attr("listdir")(path));

    active.append(real_path(path));
    struct Pop {
        py::list &v;
        // a destructor cannot raise: a failure is reported as unraisable
        ~Pop() {
            if (PySequence_DelItem(v.ptr(), PyList_GET_SIZE(v.ptr()) - 1) < 0) PyErr_WriteUnraisable(v.ptr());
        }
    } pop{active};

    for (py::handle f_ : names) {
        py::object f = py::reinterpret_borrow<py::object>(f_);
        if (py::len(f) > 0 && truthy(f.attr("startswith")("."))) continue;
        py::object tgt = cm.attr("os_slash")(path) + f;
        if (truthy(ospath.attr("isfile")(tgt)) && truthy(tgt.attr("endswith")("py"))) {
            with_context(format(" -root- reading file '{}'\n", {to_str(tgt)}), [&] {
                py::dict loc;
                py::object builtins = py::module_::import("builtins");
                py::object fh = py::module_::import("io").attr("open")(tgt);
                py::object text = closing(fh, [&] { return fh.attr("read")(); });
                // a leading byte-order mark (Notepad's UTF-8) is no part of the code
                text = text.attr("removeprefix")(py::str("\ufeff"));
                py::object g = self.attr("globals");
                py::object code = builtins.attr("compile")(text, tgt, "exec");
                builtins.attr("exec")(code, g, loc);
                g.attr("update")(loc);
            });
        } else if (truthy(ospath.attr("isfile")(tgt)) && truthy(tgt.attr("endswith")("json"))) {
            with_context(format(" -root- reading file '{}'\n", {to_str(f)}), [&] {
                py::object jsonfile = exproot_module().attr("jsonfile");
                py::object D = jsonfile.attr("read")(tgt);
                py::object macros = self.attr("MACROS");
                py::object table = cm.attr("dkd")(D, "MACRO", py::dict());
                for (py::handle item : py::list(table.attr("items")())) {
                    py::object key = item[py::int_(0)];
                    if (!macros.contains(key)) macros[key] = item[py::int_(1)];
                }
                D = jsonfile.attr("mux_dict")(D, macros);
                DocumentSource source(to_str(tgt));
                self.attr("load")(D, prx);
            });
        } else if (truthy(ospath.attr("isdir")(tgt))) {
            with_context(format(" -root- reading directory '{}'\n", {to_str(f)}), [&] {
                py::object real = real_path(tgt);
                if (active.contains(real))
                    raise(PyExc_Exception, format("directory '{}' links back to '{}', which is being loaded",
                                                  {to_str(tgt), to_str(real)}));
                // the text after the last "-" (the whole name when there is none)
                py::object last = f.attr("rpartition")("-")[py::int_(2)];
                load_dir(self, tgt, cm.attr("dash")(last), active);
            });
        }
    }
}

}  // namespace

namespace rootparts {

void register_root_load(py::object cls) {
    def_method(cls, "dict_to_root_rec",
               [](py::object self, py::object droot, py::object prx, py::object d, py::object) {
                   dict_to_root_rec(self, droot, prx, d);
               },
               py::arg("droot"), py::arg("prx"), py::arg("d"), py::arg("dpath") = "");

    def_method(cls, "load", [](py::object self, py::object d, py::object prx) { load(self, d, prx); },
               py::arg("d"), py::arg("prx") = "");

    def_method(cls, "load_dir", [](py::object self, py::object path, py::object prx) {
        py::list active;
        load_dir(self, path, prx, active);
    }, py::arg("path"), py::arg("prx") = "");
}

}  // namespace rootparts
}  // namespace vesk::exproot
