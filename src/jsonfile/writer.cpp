// The settings JSON writer: every value is dispatched on its exact type
// through the module's DFUNC table, so a script can add writers for further
// types; containers write one member per line, indented with tabs.
#include "jsonfile.h"

#include <cmath>
#include <vector>

namespace vesk::jsonfile {
namespace py = pybind11;

namespace {

// The loaded module itself, looked up in sys.modules at each use, so that a
// script's change of DFUNC or DBOOL is seen by the next call.
py::object this_module() { return loaded_module("Vesk.Utils.jsonfile"); }

// Collects a text from ASCII parts (brackets, tabs, separators) and
// interpreter texts (written values), joined once at the end.
class TextBuilder {
public:
    void ascii(const char *s) { ascii_ += s; }
    void ch(char c) { ascii_ += c; }
    void tabs(Py_ssize_t n) {
        if (n > 0) ascii_.append(static_cast<size_t>(n), '\t');
    }
    void text(py::object s) {
        flush();
        parts_.push_back(std::move(s));
    }
    py::object finish() {
        flush();
        if (parts_.size() == 1) return parts_[0];
        py::tuple all(parts_.size());
        for (size_t i = 0; i < parts_.size(); ++i) all[i] = parts_[i];
        PyObject *joined = PyUnicode_Join(py::str("").ptr(), all.ptr());
        if (!joined) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(joined);
    }

private:
    void flush() {
        if (ascii_.empty()) return;
        parts_.push_back(py::str(ascii_));
        ascii_.clear();
    }
    std::vector<py::object> parts_;
    std::string ascii_;
};

// The nesting level of a container writer; only containers read it.
Py_ssize_t level_of(py::handle idt) {
    if (!PyIndex_Check(idt.ptr())) raise_arg_type(idt, "idt", "int");
    Py_ssize_t n = PyNumber_AsSsize_t(idt.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// A writer's result joins the text only when it is a text itself.
py::object checked_text(py::object s) {
    if (!PyUnicode_Check(s.ptr())) {
        raise(PyExc_TypeError,
              format("can only concatenate str (not \"{}\") to str", {type_name(s)}));
    }
    return s;
}

bool needs_escape(Py_UCS4 c) { return c < 0x20 || c == '"' || c == '\\'; }

// A JSON string: quotation mark and backslash escaped, the five short control
// escapes, \u00xx for the other control characters, everything else as is.
py::object json_string(py::handle value) {
    py::object s = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                : py::object(py::str(value));
    PyObject *p = s.ptr();
    const int kind = PyUnicode_KIND(p);
    const void *data = PyUnicode_DATA(p);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(p);

    Py_ssize_t escapes = 0;
    for (Py_ssize_t i = 0; i < len; ++i)
        if (needs_escape(PyUnicode_READ(kind, data, i))) ++escapes;

    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(len + 6 * escapes + 2));
    out.push_back('"');
    static const char hex[] = "0123456789abcdef";
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!needs_escape(c)) {
            out.push_back(c);
            continue;
        }
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.push_back('u');
                out.push_back('0');
                out.push_back('0');
                out.push_back(static_cast<Py_UCS4>(hex[(c >> 4) & 0xF]));
                out.push_back(static_cast<Py_UCS4>(hex[c & 0xF]));
        }
    }
    out.push_back('"');
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                            static_cast<Py_ssize_t>(out.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The dispatch of `dumps`: the writer registered for the exact type.
py::object dispatch(py::handle dfunc, py::handle target, py::handle idt) {
    RecursionGuard guard(" while writing a settings tree");
    py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(target.ptr())));
    if (assertions_enabled()) {
        int has = PySequence_Contains(dfunc.ptr(), type.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) raise(PyExc_AssertionError, fill("cant dump {} object", {type}));
    }
    PyObject *writer = PyObject_GetItem(dfunc.ptr(), type.ptr());
    if (!writer) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(writer)(target, idt);
}

py::object dfunc_table() { return this_module().attr("DFUNC"); }

py::object dump_none(py::object, py::object) { return py::str("null"); }

py::object dump_bool(py::object target, py::object) {
    PyObject *r = PyObject_GetItem(this_module().attr("DBOOL").ptr(), target.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object dump_int(py::object target, py::object) { return py::str(target); }

py::object dump_float(py::object target, py::object) {
    if (!PyFloat_Check(target.ptr())) return py::str(target);
    const double x = PyFloat_AS_DOUBLE(target.ptr());
    // JSON has no words for these; the reader takes the JavaScript ones back
    if (std::isnan(x)) return py::str("NaN");
    if (std::isinf(x)) return py::str(x > 0 ? "Infinity" : "-Infinity");
    char *text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    py::str out(text);
    PyMem_Free(text);
    return std::move(out);
}

py::object dump_string(py::object target, py::object) { return json_string(target); }

py::object dump_list(py::object target, py::object idt) {
    const Py_ssize_t n = level_of(idt);
    PyObject *fast = PySequence_Fast(target.ptr(), "dumpList expects a sequence");
    if (!fast) throw py::error_already_set();
    py::object items = py::reinterpret_steal<py::object>(fast);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast);

    bool multi = false;
    for (Py_ssize_t i = 0; i < count && !multi; ++i) {
        PyObject *x = PySequence_Fast_GET_ITEM(fast, i);
        multi = PyList_CheckExact(x) || PyDict_CheckExact(x);
    }

    py::object dfunc = dfunc_table();
    py::int_ inner(n + 1);
    TextBuilder b;
    if (!multi) {
        b.ch('[');
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (i) b.ch(',');
            b.text(checked_text(dispatch(dfunc, PySequence_Fast_GET_ITEM(fast, i), inner)));
        }
        b.ch(']');
        return b.finish();
    }
    b.ascii("[\n");
    for (Py_ssize_t i = 0; i < count; ++i) {
        b.tabs(n + 1);
        b.text(checked_text(dispatch(dfunc, PySequence_Fast_GET_ITEM(fast, i), inner)));
        if (i + 1 < count) b.ch(',');
        b.ch('\n');
    }
    b.tabs(n);
    b.ch(']');
    return b.finish();
}

py::object dump_dict(py::object target, py::object idt) {
    const Py_ssize_t n = level_of(idt);
    py::object dfunc = dfunc_table();
    py::int_ inner(n + 1);
    TextBuilder b;
    b.ascii("{\n");
    bool first = true;
    for (py::handle key : py::iter(target.attr("keys")())) {
        if (!first) b.ascii(",\n");
        first = false;
        b.tabs(n + 1);
        if (!PyUnicode_CheckExact(key.ptr()) && assertions_enabled())
            raise(PyExc_AssertionError,
                       fill("dumpDict - cant hash {} in json", {type_text(key)}));
        b.text(json_string(key));
        b.ch(':');
        PyObject *raw = PyObject_GetItem(target.ptr(), key.ptr());
        if (!raw) throw py::error_already_set();
        py::object value = py::reinterpret_steal<py::object>(raw);
        b.text(checked_text(dispatch(dfunc, value, inner)));
    }
    if (!first) b.ch('\n');
    b.tabs(n);
    b.ch('}');
    return b.finish();
}

}  // namespace

// The text of `target` at level `idt` through the current DFUNC (the work of
// `dumps`; `write` uses it too).
py::object dumps_text(py::handle target, py::handle idt) {
    return dispatch(dfunc_table(), target, idt);
}

void register_dumps(py::module_ &m) {
    def_function(m, "dumps", [](py::object target, py::object idt) {
        return dumps_text(target, idt);
    }, py::arg("target"), py::arg("idt") = 0);
}

void register_writers(py::module_ &m) {
    struct Entry {
        PyTypeObject *type;
        const char *name;
        py::object (*fn)(py::object, py::object);
    };
    const Entry entries[] = {
        {Py_TYPE(Py_None), "dumpNone", &dump_none},
        {&PyBool_Type, "dumpBool", &dump_bool},
        {&PyLong_Type, "dumpInt", &dump_int},
        {&PyFloat_Type, "dumpFloat", &dump_float},
        {&PyUnicode_Type, "dumpString", &dump_string},
        {&PyList_Type, "dumpList", &dump_list},
        {&PyDict_Type, "dumpDict", &dump_dict},
    };
    py::dict dfunc;
    for (const Entry &e : entries) {
        py::object fn = def_function(m, e.name, e.fn, py::arg("target"), py::arg("idt"));
        dfunc[py::handle(reinterpret_cast<PyObject *>(e.type))] = fn;
    }
    m.add_object("DFUNC", dfunc);
    py::dict dbool;
    dbool[py::bool_(true)] = py::str("true");
    dbool[py::bool_(false)] = py::str("false");
    m.add_object("DBOOL", dbool);
}

}  // namespace vesk::jsonfile
