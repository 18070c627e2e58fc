// Shared helpers of every Vesk extension module: Python classes made from C++,
// exact-type argument checks, chained error wrapping, assertions, printing and
// recursion guards.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <typeindex>
#include <unordered_set>
#include <string>
#include <type_traits>
#include <utility>

// Defines an extension module like PYBIND11_MODULE, except that an error
// raised while the module initialises reaches the importer unchanged (a
// missing dependency raises its own ModuleNotFoundError, not ImportError
// "initialization failed"), as it would for a module written in Python.
namespace vesk {
// The C++ classes a module's initialisation registers with pybind11: when it
// fails halfway (an error, a Ctrl-C) they are taken back out of pybind11's
// registry, so that importing the module again registers them afresh.
class TypesRegistered {
public:
    TypesRegistered() {
        for (auto &entry : pybind11::detail::get_internals().registered_types_cpp) before_.insert(entry.first);
    }
    void keep() { kept_ = true; }
    ~TypesRegistered() {
        if (kept_) return;
        auto &internals = pybind11::detail::get_internals();
        auto &cpp = internals.registered_types_cpp;
        for (auto it = cpp.begin(); it != cpp.end();) {
            if (before_.count(it->first)) {
                ++it;
                continue;
            }
            PyTypeObject *type = it->second->type;
            internals.registered_types_py.erase(type);
            internals.direct_conversions.erase(it->first);
            auto &cache = internals.inactive_override_cache;
            for (auto c = cache.begin(); c != cache.end();)
                c = c->first == reinterpret_cast<PyObject *>(type) ? cache.erase(c) : std::next(c);
            it = cpp.erase(it);
        }
    }
    TypesRegistered(const TypesRegistered &) = delete;
    TypesRegistered &operator=(const TypesRegistered &) = delete;

private:
    std::unordered_set<std::type_index> before_;
    bool kept_ = false;
};
}  // namespace vesk

#define VESK_MODULE(name, variable)                                                             \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(vesk_module_def_, name);              \
    static void PYBIND11_CONCAT(vesk_init_, name)(::pybind11::module_ &);                        \
    PYBIND11_PLUGIN_IMPL(name) {                                                                \
        PYBIND11_CHECK_PYTHON_VERSION                                                           \
        PYBIND11_ENSURE_INTERNALS_READY                                                         \
        auto m = ::pybind11::module_::create_extension_module(                                  \
            PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(vesk_module_def_, name));        \
        ::vesk::TypesRegistered registered;                                                     \
        try {                                                                                   \
            PYBIND11_CONCAT(vesk_init_, name)(m);                                               \
            registered.keep();                                                                  \
            return m.ptr();                                                                     \
        } catch (::pybind11::error_already_set & e) {                                           \
            e.restore();                                                                        \
        } catch (::pybind11::builtin_exception & e) {                                           \
            e.set_error();                                                                      \
        } catch (const std::exception &e) {                                                     \
            PyErr_SetString(PyExc_ImportError, e.what());                                       \
        }                                                                                       \
        Py_DECREF(m.ptr());                                                                     \
        return nullptr;                                                                         \
    }                                                                                           \
    void PYBIND11_CONCAT(vesk_init_, name)(::pybind11::module_ & (variable))

namespace vesk {
namespace py = pybind11;

// Results of the C API: `steal` owns a new reference, `check` a status; both
// throw the error the call set when it failed (a null result, a negative status).
inline py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
inline int check(int status) {
    if (status < 0) throw py::error_already_set();
    return status;
}

// getattr(o, name) and setattr(o, name, v) for a name held as a text object
// (interned, see kept_name), and o.name(*args) called as the interpreter calls
// a method: instance attributes first, no bound method made.
inline py::object get_attr(py::handle o, py::handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }
inline void set_attr(py::handle o, py::handle name, py::handle v) {
    check(PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()));
}
py::object call_method(py::handle o, py::handle name, std::initializer_list<py::handle> args = {});

// Clears the error set when it is an Exception (a failure the caller gets
// past); an interrupt (KeyboardInterrupt, SystemExit) is never cleared: it
// is thrown on.
inline void clear_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
}

// getattr(o, name, None) as a null object: an error of type `tolerated`
// (AttributeError by default; Exception for a property that may fail when
// read) means "no such attribute", any other error propagates.
inline py::object optional_attr(py::handle o, const char *name, PyObject *tolerated = PyExc_AttributeError) {
    if (PyObject *value = PyObject_GetAttrString(o.ptr(), name)) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(tolerated)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// ---------------------------------------------------------------- classes

// Creates a Python class the way a `class` statement would: the metaclass of
// the first base (or `type`) is called with (name, bases, namespace), and
// `__module__`/`__qualname__` are set so pickling by reference works.
// `ns` may already hold class attributes; methods are usually added after.
py::object make_class(const char *name, py::tuple bases, py::dict ns, const char *module);
inline py::object make_class(const char *name, const char *module) {
    return make_class(name, py::tuple(), py::dict(), module);
}

// help() and inspect show Python-like signatures ("load(self, d, prx='')",
// defaults as written in Python) instead of pybind11's annotated ones
// ("load(self: object, d: object, prx: object = '') -> None"); __doc__ keeps
// exactly the documentation the function was given. python_signature does it
// for one function made by pybind11 (also through a method made by
// make_method or a staticmethod); other objects are left alone, and a
// function already done is not done again. def_method, def_static and
// def_function apply it to what they make; python_signatures applies it to
// every function of a module and of the classes the module defines, for
// functions made otherwise (call it last in the module's initialisation).
void python_signature(py::handle fn);
void python_signatures(py::handle scope);

// One-line documentation for functions, methods ("Class.method") and classes
// of `scope` (a module), kept in one table per module. A text goes only where
// the object has no documentation of its own, so documentation given where a
// function is defined wins; `params`, when given, replaces the parameter list
// that help() shows (for *args / **kwargs collected under names of their own:
// "self, **kwds"). A name missing from `scope` raises AttributeError.
struct Doc {
    const char *name;
    const char *doc;
    const char *params = nullptr;
};
void document(py::handle scope, std::initializer_list<Doc> docs);

// Wraps a callable that takes `self` first as a method: read through an
// instance it binds, read through the class it is itself (like a function
// defined in a class body), so it can be stored and assigned back.
py::object make_method(py::handle func, const char *name);

// Adds a method to a class made by make_class; the function receives `self`
// as its first argument.
//   def_method(cls, "get", [](py::object self, py::object key) {...}, py::arg("key"));
// Note: the `self` argument needs no py::arg; pass py::arg for the others.
template <typename Func, typename... Extra>
void def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    std::string n(name);
    // pybind11 treats functions named like constructors specially: build them
    // under another name
    const bool special = (n == "__init__" || n == "__setstate__");
    py::cpp_function fn(std::forward<Func>(f), py::name(special ? "__vesk_method__" : name), py::arg("self"),
                        extra...);
    python_signature(fn);
    py::setattr(cls, name, make_method(fn, name));
}

// A static method / class-level plain function stored on a class.
template <typename Func, typename... Extra>
void def_static(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
    python_signature(fn);
    py::setattr(cls, name, steal(PyStaticMethod_New(fn.ptr())));
}

// A module-level function (plain, no self).
template <typename Func, typename... Extra>
py::object def_function(py::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(m),
                        py::sibling(py::getattr(m, name, py::none())), extra...);
    python_signature(fn);
    m.add_object(name, fn, /*overwrite=*/true);
    return std::move(fn);
}

// super(cls, self): the members of the bases of `cls`, looked up at call time
// (how an overriding method reaches the one it overrides).
inline py::object base_of(py::handle cls, py::handle self) {
    return py::module_::import("builtins").attr("super")(cls, self);
}

// A function of one argument that returns it unchanged; each call makes a new
// function object (shared defaults are made once, at module initialisation).
py::object make_identity(const char *name = "<lambda>");

// ---------------------------------------------------------------- type checks

// The interpreter's truth test (`bool(o)`); an error raised by it propagates.
inline bool truthy(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// hasattr(o, name): any error raised by the lookup counts as absent.
inline bool has_attr(py::handle o, const char *name) { return PyObject_HasAttrString(o.ptr(), name) == 1; }

// Name of the object's type as the interpreter writes it (tp_name).
std::string type_name(py::handle obj);

// Raises TypeError "Argument '<arg>' has incorrect type (expected <expected>,
// got <type>)" unless `obj` is exactly of the given type (no subclass, no None).
void check_exact_str(py::handle obj, const char *arg);
void check_exact_int(py::handle obj, const char *arg);   // refuses bool
void check_exact_list(py::handle obj, const char *arg);
void check_exact_dict(py::handle obj, const char *arg);
void check_exact_float(py::handle obj, const char *arg);
[[noreturn]] void raise_arg_type(py::handle obj, const char *arg, const char *expected);

inline bool is_exact_dict(py::handle o) { return PyDict_CheckExact(o.ptr()); }
inline bool is_exact_list(py::handle o) { return PyList_CheckExact(o.ptr()); }
inline bool is_exact_str(py::handle o) { return PyUnicode_CheckExact(o.ptr()); }
inline bool is_exact_int(py::handle o) { return PyLong_CheckExact(o.ptr()); }

// The row of the first integer of the list or tuple `values` (an int, or any
// integer type but bool) for which `outside(n)` holds, `n` being its value as
// an int; the integer is kept in `found`. -1 when there is none, also for
// values of any other kind.
template <typename Outside>
Py_ssize_t first_integer_where(py::handle values, py::object &found, Outside outside) {
    PyObject *c = values.ptr();
    if (!PyList_Check(c) && !PyTuple_Check(c)) return -1;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(c); ++i) {
        PyObject *e = PySequence_Fast_GET_ITEM(c, i);
        if (PyBool_Check(e) || PyFloat_Check(e) || !PyIndex_Check(e)) continue;
        py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(e));
        if (!n) {  // an array: not one integer
            clear_exception();
            continue;
        }
        if (outside(n)) {
            found = py::reinterpret_borrow<py::object>(e);
            return i;
        }
    }
    return -1;
}

// The row of the first integer of the list or tuple `values` that
// floating-point numbers do not hold exactly (beyond 2**53), kept in `found`,
// or -1. Numpy reads a list of integers and reals as reals, which round such
// an integer.
Py_ssize_t first_integer_reals_round(py::handle values, py::object &found);

// ---------------------------------------------------------------- errors

// Raises a plain Exception whose text is `context` followed by str() of the
// error being handled, chained to it (`raise Exception(...) from err`).
// Call it inside a catch block; `err` is the caught error.
[[noreturn]] void raise_wrapped(py::error_already_set &err, const std::string &context);
// The same with the context as a Python text (it may hold lone surrogates).
[[noreturn]] void raise_wrapped(py::error_already_set &err, py::handle context);

// Raises the exception instance `exc` from `cause` (`raise exc from cause`).
[[noreturn]] void raise_from(py::handle exc, py::error_already_set &cause);

// Raises the same kind of error as `err` (when that kind can be made from one
// text, else a plain Exception) whose text is `context` followed by str() of
// `err`, chained to it: callers that catch the kind still catch it.
[[noreturn]] void raise_annotated(py::error_already_set &err, const std::string &context);

// Runs f(); an Exception raised inside (Python error or pybind11 C++
// exception) is re-raised wrapped with `context`. BaseExceptions that are not
// Exceptions (KeyboardInterrupt, SystemExit, GeneratorExit) pass unchanged.
template <typename F>
auto with_context(const std::string &context, F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_wrapped(e, context);
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        raise_wrapped(err, context);
    }
}

// Runs f(); an Exception raised inside is handed to `wrap(err, ctx())`, which
// raises it again with the context (the context is only formatted then).
template <typename Ctx, typename F, typename Wrap>
auto with_context_by(Ctx &&ctx, F &&f, Wrap &&wrap) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        wrap(e, ctx());
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        wrap(err, ctx());
    }
    throw std::logic_error("with_context_by: the wrapper returned");  // never reached: wrap raises
}

// Lazily built context: the text is only formatted when an error happens.
template <typename Ctx, typename F>
auto with_context_fn(Ctx &&ctx, F &&f) -> decltype(f()) {
    return with_context_by(std::forward<Ctx>(ctx), std::forward<F>(f),
                           [](py::error_already_set &e, auto &&context) { raise_wrapped(e, context); });
}

// Raises `exc_type(message)` as a Python error (throws error_already_set).
[[noreturn]] void raise(PyObject *exc_type, const std::string &message);
[[noreturn]] void raise(py::handle exc_type, const std::string &message);
// Raises `exc_type(message)` with `message` a Python object (usually a text).
[[noreturn]] void raise(PyObject *exc_type, py::handle message);

// True when the interpreter runs with assertions enabled (no -O).
bool assertions_enabled();
// Python `assert cond, message`: skipped under -O. An empty message raises a
// bare AssertionError.
void vassert(bool cond, const char *message = nullptr);
void vassert(bool cond, const std::string &message);
// Raises AssertionError regardless of -O (used where a failure must never pass).
[[noreturn]] void raise_assertion(const std::string &message);

// Formats like Python's str.format with positional "{}" fields.
std::string format(const std::string &tmpl, std::initializer_list<std::string> args);

// One-line description of a caught error: "<type name>: <text>", or the
// type name alone when the error has no text (or its text cannot be made).
py::object error_summary(const py::error_already_set &err);

// str() / repr() of an object as a std::string.
std::string to_str(py::handle obj);
std::string to_repr(py::handle obj);

// ---------------------------------------------------------------- files

// Closes a file object; an error of the close is dropped (used while another
// error is on its way), an interrupt (KeyboardInterrupt, SystemExit) passes
// once the file is closed.
void close_quietly(py::handle file);

// Runs work() with the open file object `file` and closes it on every path. A
// failure of the work wins over a failure of the close that follows it.
template <typename F>
auto closing(py::handle file, F &&work) -> decltype(work()) {
    if constexpr (std::is_void_v<decltype(work())>) {
        try {
            work();
        } catch (...) {
            close_quietly(file);
            throw;
        }
        file.attr("close")();
    } else {
        auto result = [&] {
            try {
                return work();
            } catch (...) {
                close_quietly(file);
                throw;
            }
        }();
        file.attr("close")();
        return result;
    }
}

// ---------------------------------------------------------------- output

// print(*args) through the interpreter's print, so redirection and capture see it.
template <typename... Args>
void vprint(Args &&...args) {
    py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

// warnings.warn(text, RuntimeWarning): filters, -W options and test capture
// apply. The warning is reported at the Python code that called into C++.
inline void runtime_warning(py::handle text) {
    py::module_::import("warnings").attr("warn")(text, py::handle(PyExc_RuntimeWarning));
}

// ---------------------------------------------------------------- recursion

// RAII guard around a recursive walk over user data: raises RecursionError
// (as error_already_set) instead of overflowing the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where = "");
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ---------------------------------------------------------------- misc

// The module of that dotted name as sys.modules holds it now (imported when
// absent): names a script rebinds on a module are the ones used.
py::object loaded_module(const char *name);

// An interned text, for attribute and method names looked up often.
py::object interned(const char *text);

// An interned text that is never released, for a name read on a hot path and
// kept in a static where it is used:
//   static PyObject *const temp = kept_name("Temp");
PyObject *kept_name(const char *text);

// getattr(module, name) for a name the module itself holds (a plain module
// object is read straight from its namespace); anything else as getattr.
py::object module_attr(py::handle module, PyObject *name);

// Binds the stand-in of Vesk.Utils.common as the module's name `cm` and
// reloads it through its own `rl`, as every module of the package does when
// it is imported; returns it.
py::object import_common(py::module_ &m);

// Sets the multiprocessing start method to "spawn", ignoring every failure.
void request_spawn_start_method();

// `from <module> import *` into `into`: the names of the module's `__all__`
// when it has one, otherwise every name that does not begin with "_".
void import_all(py::module_ &into, const char *module);

// ---------------------------------------------------------------- Qt edges

// Prints the error being handled the way the interpreter reports an uncaught
// one (traceback and message), through Python's print, and clears it.
void print_exception(py::error_already_set &err);

// How an edge reports the Exception it stopped; `where` names the method a
// slot was calling (empty when the edge has no name).
using EdgeReport = void (*)(py::error_already_set &err, const std::string &where);

// Runs f() where Qt calls into the package (a slot, a timer tick, an
// overridden event handler): PyQt5 aborts the process when an exception
// escapes there, so an Exception raised inside is reported (through
// `report`, else print_exception) and swallowed. BaseExceptions that are not
// Exceptions pass. Returns false after a failure.
template <typename F>
bool qt_edge(F &&f, EdgeReport report = nullptr, const std::string &where = std::string()) {
    try {
        f();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        report ? report(e, where) : print_exception(e);
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        report ? report(err, where) : print_exception(err);
    }
    return false;
}

// Callables for signal connections and timers; each call runs inside
// qt_edge and returns None, and extra signal arguments are dropped.
//
// qt_slot calls the method `method` of `owner`, looked up by name at every
// call (so a method replaced on the object or its class is the one called),
// with the first `nargs` arguments the signal carries. The owner is held
// through a weak reference: a connection never keeps it alive, and once it is
// gone the slot does nothing. `report` names how a failure is reported (with
// `method` as `where`).
py::object qt_slot(py::handle owner, const char *method, int nargs = 0, EdgeReport report = nullptr);
// make_slot calls a callable given as such, with no arguments. A bound method
// is held through a weak reference to its object, as qt_slot holds its owner
// (an object without weak references is held strongly).
py::object make_slot(py::handle target);

}  // namespace vesk
