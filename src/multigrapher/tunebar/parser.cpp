// The pair text: "(X,Y1;Y2...)" groups naming an X channel and regular
// expressions that pick Y channels by full match.
#include "tunebar.h"

namespace vesk::tunebar {

namespace {
// The text form without blanks, up to its first line feed.
py::str first_line(py::handle value) {
    py::str text = global("de_space")(value);
    Py_ssize_t len = PyUnicode_GetLength(text.ptr());
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '\n', 0, len, 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return text;
    return py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), 0, at));
}

py::list split(py::handle text, const char *sep) {
    PyObject *parts = PyUnicode_Split(text.ptr(), py::str(sep).ptr(), -1);
    if (!parts) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(parts);
}

// A pattern that does not compile (an unclosed class, a repeat of nothing)
// is skipped: the parser serves slots and timer ticks and must not raise.
py::object compiled_or_none(py::handle re, py::handle item) {
    try {
        return re.attr("compile")(item);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}
}  // namespace

void register_parser(py::module_ &m) {
    m.add_object("re_bras", m.attr("re").attr("compile")(R"(\([^()]*\))"));

    def_function(m, "get_matches", [](py::object a, py::object b) {
        py::object re = global("re");
        py::dict found;  // insertion-ordered set of names
        for (py::handle item : split(first_line(a), ";")) {
            if (PyUnicode_GetLength(item.ptr()) == 0) continue;
            py::object pattern = compiled_or_none(re, item);
            if (pattern.is_none()) continue;
            py::object fullmatch = pattern.attr("fullmatch");
            for (py::handle name : b)
                if (!fullmatch(name).is_none() && !found.contains(name)) found[name] = py::none();
        }
        py::list out;
        for (auto kv : found) out.append(kv.first);
        return out;
    }, py::arg("a"), py::arg("b"));

    def_function(m, "xy_pair_from_match", [](py::object inp, py::object cns) {
        py::list pairs;
        py::object groups = global("re_bras").attr("findall")(first_line(inp));
        py::object get_matches = global("get_matches");
        for (py::handle group : groups) {
            Py_ssize_t len = PyUnicode_GetLength(group.ptr());
            if (len < 0) throw py::error_already_set();
            py::object inner = py::reinterpret_steal<py::object>(PyUnicode_Substring(group.ptr(), 1, len - 1));
            if (!inner) throw py::error_already_set();
            py::list fields = split(inner, ",");
            if (fields.size() < 2) continue;
            py::object x = fields[0];
            int known = PySequence_Contains(cns.ptr(), x.ptr());
            if (known < 0) throw py::error_already_set();
            if (!known) continue;
            for (py::handle y : get_matches(fields[1], cns)) pairs.append(py::make_tuple(x, y));
        }
        return pairs;
    }, py::arg("inp"), py::arg("cns"));
}

}  // namespace vesk::tunebar
