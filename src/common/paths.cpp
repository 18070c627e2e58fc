// Path texts, file copies and the key helpers `dash` and `offrep`.
#include "common.h"
#include "vesk/safe_files.h"

#include <string>
#include <vector>

namespace vesk::common {

namespace {
std::string sep() { return py::module_::import("os").attr("sep").cast<std::string>(); }

std::string strip_trailing(const std::string &path, const std::string &s) {
    std::string out = path;
    while (out.size() > s.size() && out.compare(out.size() - s.size(), s.size(), s) == 0)
        out.erase(out.size() - s.size());
    return out;
}

// True when the real path `inner` is `outer` or lies inside it.
bool within(const std::string &inner, const std::string &outer) {
    if (inner == outer || outer == "/") return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

// True when the real path `real` is `place`, lies inside it or holds it: a
// link resolving there leads into `place`.
bool leads_into(const std::string &real, const std::string &place) {
    return within(real, place) || within(place, real);
}

// Copies the directory tree `src` into `dst`, merging with what is there. The
// walk never follows a link below `src`: a link is copied as a link (the same
// target text), so a link loop is copied as the loop it is and the copy holds
// at most what `src` holds. A link that resolves into one of `leave_out` or
// `dst` (or to a folder holding one of them) is left out, and so is a
// directory of the walk that is one of them: the copy never enters the place
// it is copied to. A `src` that lies in one of `leave_out` is not copied at
// all. A name in `dst` that the copy takes is replaced when it is a file or a
// link, never written through.
void copy_tree(py::object src, py::object dst, py::object leave_out) {
    py::module_ os = py::module_::import("os");
    py::object ospath = os.attr("path");
    py::object shutil = py::module_::import("shutil");
    py::object st_mod = py::module_::import("stat");
    auto path_of = [&](py::handle p) { return os.attr("fsdecode")(os.attr("fspath")(p)); };
    auto real = [&](py::handle p) { return fs_bytes(ospath.attr("realpath")(p)); };
    src = path_of(src);
    dst = path_of(dst);

    std::vector<std::string> places{real(dst)};
    if (!leave_out.is_none()) {
        // a folder that is (through a link, say) a place to leave out, or lies
        // inside one, is not entered at all
        const std::string start = real(src);
        for (py::handle p : leave_out) {
            places.push_back(real(path_of(p)));
            if (within(start, places.back())) return;
        }
    }
    auto reached_by_link = [&](const std::string &r) {
        for (const std::string &p : places)
            if (leads_into(r, p)) return true;
        return false;
    };
    auto is_place = [&](const std::string &r) {
        for (const std::string &p : places)
            if (r == p) return true;
        return false;
    };
    // a file or a link under the name the copy takes goes first
    auto clear = [&](py::handle target) {
        if (truthy(ospath.attr("islink")(target)) ||
            (truthy(ospath.attr("lexists")(target)) && !truthy(ospath.attr("isdir")(target))))
            os.attr("unlink")(target);
    };

    struct Dir {
        py::object src, dst;
    };
    std::vector<Dir> todo{{src, dst}}, made;
    while (!todo.empty()) {
        Dir dir = todo.back();
        todo.pop_back();
        clear(dir.dst);
        os.attr("makedirs")(dir.dst, py::arg("exist_ok") = true);
        made.push_back(dir);
        py::list names = py::module_::import("builtins").attr("sorted")(os.attr("listdir")(dir.src));
        for (py::handle name : names) {
            py::object from = ospath.attr("join")(dir.src, name);
            py::object to = ospath.attr("join")(dir.dst, name);
            py::object mode = os.attr("lstat")(from).attr("st_mode");
            if (truthy(st_mod.attr("S_ISLNK")(mode))) {
                if (reached_by_link(real(from))) continue;
                clear(to);
                os.attr("symlink")(os.attr("readlink")(from), to);
            } else if (truthy(st_mod.attr("S_ISDIR")(mode))) {
                if (!is_place(real(from))) todo.push_back({from, to});
            } else {
                clear(to);
                shutil.attr("copy2")(from, to);
            }
        }
    }
    // times and modes of the folders last, inner ones first
    for (auto it = made.rbegin(); it != made.rend(); ++it) shutil.attr("copystat")(it->src, it->dst);
}
}  // namespace

void register_paths(py::module_ &m) {
    def_function(m, "os_slash", [](py::object path) {
        std::string p = py::str(py::module_::import("os").attr("fspath")(path));
        std::string s = sep();
        std::string base = strip_trailing(p, s);
        // an empty base is the current directory, never the filesystem root
        if (base.empty()) return "." + s;
        if (base == s) return base;
        return base + s;
    }, py::arg("path"));

    def_function(m, "os_noslash", [](py::object path) {
        std::string p = py::str(py::module_::import("os").attr("fspath")(path));
        return strip_trailing(p, sep());
    }, py::arg("path"));

    def_function(m, "mkdir", [](py::object path) {
        py::module_::import("os").attr("makedirs")(path, py::arg("exist_ok") = true);
    }, py::arg("path"));

    def_function(m, "cp", [](py::object src, py::object dst) {
        return py::module_::import("shutil").attr("copy2")(src, dst);
    }, py::arg("src"), py::arg("dst"));

    def_function(m, "cpr", [](py::object src, py::object dst, py::object leave_out) {
        copy_tree(src, dst, leave_out);
        return dst;
    }, py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("leave_out") = py::none());

    // A name prefix ready to take a name: "" stays "", otherwise exactly one
    // trailing "-".
    def_function(m, "dash", [](py::object prefix) -> py::object {
        std::string p = py::str(prefix);
        if (p.empty() || p.back() == '-') return py::str(p);
        return py::str(p + "-");
    }, py::arg("prefix"));

    // The key as the server routes it: the experiment's instrument mark "!"
    // is not part of a device key.
    def_function(m, "offrep", [](py::object key) -> py::object {
        if (!PyUnicode_Check(key.ptr())) return key;
        std::string k = key.cast<std::string>();
        if (!k.empty() && k[0] == '!') return py::str(k.substr(1));
        return key;
    }, py::arg("key"));
}

}  // namespace vesk::common
