// Python-like signatures for help() and inspect. pybind11 writes a function's
// signature into its docstring with C++-flavoured annotations
// ("load(self: object, d: object, prx: object = '') -> None"). The interpreter
// reads a signature from a built-in function's docstring when it is written as
// "name(params)\n--\n\n" followed by the documentation, and then leaves it out
// of __doc__. These helpers rewrite pybind11's docstrings into that form
// ("load(self, d, prx='')"), from the function's own argument records, and
// give the methods made by make_method an exact __signature__ (defaults
// included that the docstring form cannot carry, such as a class or a function).
#include "vesk/core.h"

#include <cstdlib>
#include <cstring>

namespace vesk {

bool is_method_object(py::handle obj);  // method.cpp: made by make_method

namespace {

namespace pyd = pybind11::detail;

// The argument records of a function made by pybind11, or null for any other
// object (and for overloaded functions, whose docstring lists every overload).
pyd::function_record *record_of(py::handle fn) {
    if (!fn || !PyCFunction_Check(fn.ptr())) return nullptr;
    PyObject *self = PyCFunction_GET_SELF(fn.ptr());
    if (!self || !PyCapsule_CheckExact(self)) return nullptr;
    auto cap = py::reinterpret_borrow<py::capsule>(self);
    if (!pyd::is_function_record_capsule(cap)) return nullptr;
    auto *rec = cap.get_pointer<pyd::function_record>();
    if (!rec || rec->next) return nullptr;
    return rec;
}

std::string param_name(const pyd::function_record *rec, size_t i) {
    const auto &a = rec->args[i];
    if (a.name && *a.name) return a.name;
    if (i == 0 && rec->is_method) return "self";
    return "arg" + std::to_string(i);
}

// A default as the docstring form can carry it: a literal the interpreter can
// read back, else "..." (the exact object is in __signature__ where one exists).
std::string default_text(py::handle value) {
    py::object text = py::repr(value);
    try {
        py::module_::import("ast").attr("literal_eval")(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "...";
    }
    return text.cast<std::string>();
}

// The parameters in order, each as (text form, name, kind, default or null).
struct Param {
    std::string text;
    std::string name;
    const char *kind;  // name of the inspect.Parameter kind
    py::handle value;
};

std::vector<Param> params_of(const pyd::function_record *rec) {
    std::vector<Param> out;
    const size_t n = rec->args.size();
    bool starred = false;
    for (size_t i = 0; i < n; ++i) {
        if (i == rec->nargs_pos && !starred) {
            starred = true;
            if (rec->has_args)
                out.push_back({"*args", "args", "VAR_POSITIONAL", {}});
            else
                out.push_back({"*", "", nullptr, {}});
        }
        const auto &a = rec->args[i];
        std::string name = param_name(rec, i);
        const char *kind = i < rec->nargs_pos_only ? "POSITIONAL_ONLY"
                           : i < rec->nargs_pos    ? "POSITIONAL_OR_KEYWORD"
                                                   : "KEYWORD_ONLY";
        std::string text = name;
        if (a.value) text += "=" + default_text(a.value);
        out.push_back({text, name, kind, a.value});
        if (rec->nargs_pos_only > 0 && i + 1 == rec->nargs_pos_only) out.push_back({"/", "", nullptr, {}});
    }
    if (rec->has_args && !starred) out.push_back({"*args", "args", "VAR_POSITIONAL", {}});
    if (rec->has_kwargs) out.push_back({"**kwargs", "kwargs", "VAR_KEYWORD", {}});
    return out;
}


}  // namespace

namespace {

// "name(params)" as the function's records give it.
std::string signature_head(const pyd::function_record *rec) {
    std::string text = std::string(rec->name) + "(";
    bool first = true;
    for (const Param &p : params_of(rec)) {
        if (!first) text += ", ";
        text += p.text;
        first = false;
    }
    return text + ")";
}

// The function behind a method made by make_method or a staticmethod.
py::handle unwrap(py::handle fn) {
    while (fn && (is_method_object(fn) || PyObject_TypeCheck(fn.ptr(), &PyStaticMethod_Type))) {
        PyObject *inner = PyObject_GetAttrString(fn.ptr(), "__func__");
        if (!inner) throw py::error_already_set();
        fn = inner;
        Py_DECREF(inner);  // the method keeps its function alive
    }
    return fn;
}

// Writes the docstring in the interpreter's form: "name(params)\n--\n\n"
// and the function's own documentation. `params` replaces the parameter list
// the records give (for *args / **kwargs with names of their own).
void write_doc(py::handle fn, pyd::function_record *rec, const char *params, bool again) {
    auto *func = reinterpret_cast<PyCFunctionObject *>(fn.ptr());
    const char *old = func->m_ml->ml_doc;
    const std::string name = rec->name;
    if (!again && old && std::strncmp(old, (name + "(").c_str(), name.size() + 1) == 0 &&
        std::strstr(old, ")\n--\n\n"))
        return;  // already in the interpreter's form
    std::string text = params ? name + "(" + params + ")" : signature_head(rec);
    text += "\n--\n\n";
    if (rec->doc) text += rec->doc;
    char *made = strdup(text.c_str());
    if (!made) throw std::bad_alloc();
    func->m_ml->ml_doc = made;  // pybind11 frees it with std::free, as its own
    std::free(const_cast<char *>(old));
}

}  // namespace

void python_signature(py::handle fn) {
    fn = unwrap(fn);
    pyd::function_record *rec = record_of(fn);
    if (!rec || !rec->name) return;
    write_doc(fn, rec, nullptr, false);
}

void document(py::handle scope, std::initializer_list<Doc> docs) {
    for (const Doc &d : docs) {
        std::string name = d.name;
        py::object target;
        const auto dot = name.find('.');
        if (dot == std::string::npos) {
            target = py::getattr(scope, name.c_str());
        } else {
            py::object owner = py::getattr(scope, name.substr(0, dot).c_str());
            // the class's own entry, not what reading it through the class gives
            target = py::reinterpret_borrow<py::dict>(py::getattr(owner, "__dict__"))[name.substr(dot + 1).c_str()];
        }
        py::handle fn = unwrap(target);
        pyd::function_record *rec = record_of(fn);
        if (rec && rec->name) {
            if ((!rec->doc || !*rec->doc) && d.doc) {
                char *made = strdup(d.doc);
                if (!made) throw std::bad_alloc();
                std::free(rec->doc);
                rec->doc = made;
            }
            write_doc(fn, rec, d.params, true);
        } else if (d.doc && py::getattr(target, "__doc__", py::none()).is_none()) {
            py::setattr(target, "__doc__", py::str(d.doc));  // a class
        }
    }
}

void python_signatures(py::handle scope) {
    py::object name = py::getattr(scope, "__name__", py::none());
    py::dict members = py::reinterpret_borrow<py::dict>(py::getattr(scope, "__dict__"));
    for (auto item : members) {
        py::handle value = item.second;
        if (PyType_Check(value.ptr())) {
            // the module's own classes, not the ones it imports
            if (py::getattr(value, "__module__", py::none()).equal(name))
                for (auto member : py::reinterpret_borrow<py::dict>(py::getattr(value, "__dict__")))
                    python_signature(member.second);
        } else {
            python_signature(value);
        }
    }
}

py::object method_signature(py::handle fn) {
    pyd::function_record *rec = record_of(fn);
    if (!rec || !rec->name) return py::none();
    // parameters written by hand (document) speak through the docstring
    const char *doc = reinterpret_cast<PyCFunctionObject *>(fn.ptr())->m_ml->ml_doc;
    const std::string head = signature_head(rec);
    if (!doc || std::strncmp(doc, head.c_str(), head.size()) != 0) return py::none();
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list params;
    for (const Param &p : params_of(rec)) {
        if (!p.kind) continue;  // the "*" and "/" markers follow from the kinds
        py::object kind = Parameter.attr(p.kind);
        if (p.value)
            params.append(Parameter(p.name, kind, py::arg("default") = p.value));
        else
            params.append(Parameter(p.name, kind));
    }
    try {
        return inspect.attr("Signature")(params);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();  // the docstring form then speaks for the function
    }
}

}  // namespace vesk
