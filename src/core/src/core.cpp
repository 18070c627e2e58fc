/*
 * Turns C++ failures into Python exceptions, and builds classes, checks arguments, converts texts
 * and looks up modules for the rest of the core. A failing helper sets the interpreter's error and
 * throws py::error_already_set, which takes that error over and carries it up the C++ stack. To
 * add context, a caught error is first read as text, then restored, fetched back and attached as
 * cause and context of a new one. Nearly everything here touches Python objects, so callers must
 * hold the GIL.
 */
#include "vesk/core.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sstream>

namespace vesk {

// Calls the metaclass of the first base, so a base with a metaclass of its own has it run; without
// bases plain `type` is called. `ns` is the caller's dict and is filled in place, and a
// `__module__` or `__qualname__` already in it wins.
py::object make_class(const char *name, py::tuple bases, py::dict ns, const char *module) {
    py::object meta = bases.size() > 0 ? py::reinterpret_borrow<py::object>(
                                             reinterpret_cast<PyObject *>(Py_TYPE(bases[0].ptr())))
                                       : py::reinterpret_borrow<py::object>(
                                             reinterpret_cast<PyObject *>(&PyType_Type));
    if (!ns.contains("__module__")) ns["__module__"] = module;
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    return meta(name, bases, ns);
}

py::object make_identity(const char *name) {
    return py::cpp_function([](py::object x) { return x; }, py::name(name), py::arg("x"));
}

// Static types carry their module here ("datetime.datetime"), classes written in Python just their
// bare name.
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The test passed on answers true for an integer that changes when stored as a double: 2^53 + 1
// comes back as 2^53, so it counts, while 2^53 + 2 is held exactly and does not.
Py_ssize_t first_integer_reals_round(py::handle values, py::object &found) {
    return first_integer_where(values, found, [](const py::object &n) {
        constexpr long long kExact = 1LL << 53;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        // On overflow v is -1, which lies inside the exact range, so the flag has to be tested
        // first.
        if (!overflow && v >= -kExact && v <= kExact) return false;
        double d = PyLong_AsDouble(n.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond every real number
            return true;
        }
        py::object back = steal(PyFloat_FromDouble(d));
        // The double is compared with the integer as Python objects, because Python compares the
        // two without rounding; converting the integer for the comparison would round it again and
        // hide the difference.
        return check(PyObject_RichCompareBool(back.ptr(), n.ptr(), Py_EQ)) == 0;  // exact, as Python compares
    });
}

void raise_arg_type(py::handle obj, const char *arg, const char *expected) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 arg, expected, Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

// These checks refuse subclasses too: True is no int here, and an int is not accepted where a
// float is expected.
void check_exact_str(py::handle obj, const char *arg) {
    if (!PyUnicode_CheckExact(obj.ptr())) raise_arg_type(obj, arg, "str");
}
void check_exact_int(py::handle obj, const char *arg) {
    if (!PyLong_CheckExact(obj.ptr())) raise_arg_type(obj, arg, "int");
}
void check_exact_list(py::handle obj, const char *arg) {
    if (!PyList_CheckExact(obj.ptr())) raise_arg_type(obj, arg, "list");
}
void check_exact_dict(py::handle obj, const char *arg) {
    if (!PyDict_CheckExact(obj.ptr())) raise_arg_type(obj, arg, "dict");
}
void check_exact_float(py::handle obj, const char *arg) {
    if (!PyFloat_CheckExact(obj.ptr())) raise_arg_type(obj, arg, "float");
}

namespace {
// Texts cross between C++ and the interpreter as UTF-8 with lone surrogates
// passed through, so keys and file names that hold them (JSON escapes, file
// names that are not UTF-8) survive into messages unchanged.
py::str text_object(const std::string &text) {
    // Bytes that are not UTF-8 even with surrogates allowed raise UnicodeDecodeError, which then
    // replaces the message being built.
    PyObject *o = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Sets `message` as the error of `type`, with the error being handled as its
// cause (`raise type(message) from err`).
void set_chained(PyObject *type, py::handle message) {
    // An error must be pending on entry. It is normalized because a cause has to be an exception
    // instance, and its traceback is attached by hand since the fetch returns it separately.
    PyObject *exc = nullptr, *val = nullptr, *tb = nullptr, *val2 = nullptr;
    PyErr_Fetch(&exc, &val, &tb);
    PyErr_NormalizeException(&exc, &val, &tb);
    if (tb) {
        PyException_SetTraceback(val, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(exc);
    // The new error is set and fetched straight back to get it as an instance that a cause can be
    // attached to.
    PyErr_SetObject(type, message.ptr());
    PyErr_Fetch(&exc, &val2, &tb);
    PyErr_NormalizeException(&exc, &val2, &tb);
    // Setting the cause and setting the context each consume a reference; the fetch gave one, so a
    // second is added.
    Py_INCREF(val);
    PyException_SetCause(val2, val);
    PyException_SetContext(val2, val);
    PyErr_Restore(exc, val2, tb);
}
}  // namespace

namespace {
// str() of a caught error, cut to its first characters: an error may repeat
// a whole value (numpy's conversion errors do), and every layer that wraps
// it would copy that text again.
constexpr Py_ssize_t kMaxCaughtText = 16384;

// The limit counts characters, not bytes: a text of 20000 characters keeps its first 16384 and
// ends in "... [3616 more characters cut]".
py::object caught_text(py::error_already_set &err) {
    py::str text(err.value());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n <= kMaxCaughtText) return std::move(text);
    py::object head = steal(PyUnicode_Substring(text.ptr(), 0, kMaxCaughtText));
    return head + py::str("... [" + std::to_string(n - kMaxCaughtText) + " more characters cut]");
}
}  // namespace

// The new error is a plain Exception whatever was caught; the original kind survives as its cause.
// The text is built before the restore, since str() may run Python code, which must not start with
// an error pending.
void raise_wrapped(py::error_already_set &err, py::handle context) {
    // the context line, then str() of the caught error
    py::object text = py::reinterpret_borrow<py::object>(context) + caught_text(err);
    err.restore();
    set_chained(PyExc_Exception, text);
    throw py::error_already_set();
}

void raise_wrapped(py::error_already_set &err, const std::string &context) {
    raise_wrapped(err, text_object(context));
}

// `exc` must be an exception instance, and it is raised as that same object; the caller keeps its
// own reference.
void raise_from(py::handle exc, py::error_already_set &cause) {
    cause.restore();
    PyObject *type = nullptr, *val = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &val, &tb);
    PyErr_NormalizeException(&type, &val, &tb);
    if (tb) {
        PyException_SetTraceback(val, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    Py_INCREF(val);
    PyException_SetCause(exc.ptr(), val);    // each takes one reference
    PyException_SetContext(exc.ptr(), val);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A ValueError "bad" with the context "x: " becomes ValueError("x: bad"). Kinds that cannot be
// made from one text, such as UnicodeDecodeError with its five arguments, end as a plain Exception
// through raise_wrapped.
void raise_annotated(py::error_already_set &err, const std::string &context) {
    py::object text = text_object(context) + caught_text(err);
    // the same kind of error, when it can be made from one text
    PyObject *made = PyObject_CallOneArg(err.type().ptr(), text.ptr());
    if (!made || !PyExceptionInstance_Check(made)) {
        Py_XDECREF(made);
        if (!made) clear_exception();
        // This call throws, so the code below it runs with a valid instance in `made`.
        raise_wrapped(err, text_object(context));
    }
    raise_from(py::reinterpret_steal<py::object>(made), err);
}

void raise(PyObject *exc_type, const std::string &message) {
    PyErr_SetObject(exc_type, text_object(message).ptr());
    throw py::error_already_set();
}

void raise(py::handle exc_type, const std::string &message) { raise(exc_type.ptr(), message); }

// Python's rules for an error value apply to `message`: a tuple is spread into the constructor's
// arguments, other objects are passed as the single argument.
void raise(PyObject *exc_type, py::handle message) {
    PyErr_SetObject(exc_type, message.ptr());
    throw py::error_already_set();
}

bool assertions_enabled() {
    // Py_OptimizeFlag mirrors -O / PYTHONOPTIMIZE for the running interpreter
    return Py_OptimizeFlag == 0;
}

// Like Python's assert, a false condition passes unnoticed under -O, so code after the call cannot
// rely on it there. raise_assertion raises regardless of that flag.
void vassert(bool cond, const char *message) {
    if (cond || !assertions_enabled()) return;
    if (message)
        raise(PyExc_AssertionError, message);
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void vassert(bool cond, const std::string &message) { vassert(cond, message.c_str()); }

void raise_assertion(const std::string &message) { raise(PyExc_AssertionError, message); }

// With the argument "a", "{{{}}}" gives "{a}": an escaped brace, the argument, an escaped brace.
// Unlike Python's format it raises nothing: placeholders without an argument vanish, spare
// arguments are ignored and a lone brace is copied. Inserted arguments are not scanned again.
std::string format(const std::string &tmpl, std::initializer_list<std::string> args) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    auto it = args.begin();
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            if (it != args.end()) out += *it++;
            ++i;
        } else if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out += '{';
            ++i;
        } else if (tmpl[i] == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out += '}';
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

namespace {
// The reverse of text_object; the copy goes by size, so embedded zero characters survive.
std::string utf8_of(py::handle text) {
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}
}  // namespace

// ValueError("bad") gives "ValueError: bad". The type name stands alone when the text is empty or
// when str() of the error itself fails; an interrupt during str() passes on.
py::object error_summary(const py::error_already_set &err) {
    py::object type_name = py::type::handle_of(err.value()).attr("__name__");
    py::object text;
    try {
        text = py::str(err.value());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return type_name;
    }
    if (py::len(text) == 0) return type_name;
    return py::str("{}: {}").format(type_name, text);
}

std::string to_str(py::handle obj) { return utf8_of(py::str(obj)); }
std::string to_repr(py::handle obj) { return utf8_of(py::repr(obj)); }

RecursionGuard::RecursionGuard(const char *where) {
    // If this throws, the destructor does not run, which is right because a refused entry leaves
    // the depth count unchanged.
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}
RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

void close_quietly(py::handle file) {
    try {
        file.attr("close")();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) return;
        // an interrupt cut the close short: the file is closed, then it passes
        try {
            // An ordinary failure of this second close is dropped and the first interrupt goes on;
            // a new interrupt here replaces it.
            file.attr("close")();
        } catch (py::error_already_set &again) {
            if (!again.matches(PyExc_Exception)) throw;
        }
        throw;
    }
}

py::object interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// The receiver takes the first slot, so seven arguments fill the array of eight and eight
// arguments move to the vector. The slots hold borrowed references, which the caller must keep
// alive during the call.
py::object call_method(py::handle o, py::handle name, std::initializer_list<py::handle> args) {
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **stack = small;
    if (args.size() >= 8) {
        large.resize(args.size() + 1);
        stack = large.data();
    }
    size_t n = 0;
    stack[n++] = o.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    // The offset flag allows the callee to overwrite the first slot for a while, which is fine as
    // the array belongs to this call.
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The reference is never given back, so the pointer stays valid for the life of the process.
PyObject *kept_name(const char *text) { return interned(text).release().ptr(); }

py::object module_attr(py::handle module, PyObject *name) {
    // Module subclasses may define their own attribute access, so they skip the direct dict
    // lookup. A name absent from the dict also goes on to the general lookup, which honours a
    // module-level `__getattr__` and raises AttributeError.
    if (PyModule_CheckExact(module.ptr())) {
        PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject *v = PyObject_GetAttr(module.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// Just the name is cached, not the module: sys.modules is asked at each call, so a module replaced
// there is picked up at once.
py::object loaded_module(const char *name) {
    // the names asked for, interned once per distinct text and kept for good
    // (a few dozen at most: module names of the package's own code)
    static auto *names = new std::vector<std::pair<std::string, PyObject *>>();
    PyObject *key = nullptr;
    const size_t length = std::strlen(name);
    for (const auto &entry : *names)
        if (entry.first.size() == length && std::memcmp(entry.first.data(), name, length) == 0) {
            key = entry.second;
            break;
        }
    py::object held;  // a name past the table's size, dropped after the call
    if (!key) {
        key = PyUnicode_InternFromString(name);
        if (!key) throw py::error_already_set();
        // Names in the table keep their reference for good; once 256 are held, further names are
        // interned per call and released by `held`.
        if (names->size() < 256)
            names->emplace_back(name, key);
        else
            held = py::reinterpret_steal<py::object>(key);
    }
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    if (modules && PyDict_CheckExact(modules)) {
        PyObject *mod = PyDict_GetItemWithError(modules, key);  // borrowed
        if (mod) return py::reinterpret_borrow<py::object>(mod);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        PyObject *mod = PyImport_GetModule(key);
        if (mod) return py::reinterpret_steal<py::object>(mod);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Reached when the module is not loaded yet; the import then enters it in sys.modules, where
    // later calls find it.
    return py::module_::import(name);
}

py::object import_common(py::module_ &m) {
    py::module_ cm = py::module_::import("Vesk.Utils.common");
    m.add_object("cm", cm, /*overwrite=*/true);
    // Runs after `cm` has been set on `m`, and again at each call.
    cm.attr("rl")(cm);
    return std::move(cm);
}

void request_spawn_start_method() {
    try {
        py::module_::import("multiprocessing").attr("set_start_method")("spawn");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // a start method chosen earlier stays in force
    } catch (std::exception &) {
    }
}

}  // namespace vesk
