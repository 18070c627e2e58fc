// Path texts, file copies and the key helpers `dash` and `offrep`.
#include "common.h"

namespace vesk::common {

namespace {
std::string sep() { return py::module_::import("os").attr("sep").cast<std::string>(); }

std::string strip_trailing(const std::string &path, const std::string &s) {
    std::string out = path;
    while (out.size() > s.size() && out.compare(out.size() - s.size(), s.size(), s) == 0)
        out.erase(out.size() - s.size());
    return out;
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

    def_function(m, "cpr", [](py::object src, py::object dst) {
        return py::module_::import("shutil").attr("copytree")(src, dst, py::arg("dirs_exist_ok") = true);
    }, py::arg("src"), py::arg("dst"));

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
