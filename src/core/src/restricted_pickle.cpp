// The restricted unpickler of the request protocol. Plain data needs no
// global at all; the few globals that pickles of protocol 0 to 5 name for
// complex numbers, old-style byte strings, OP/ERROR objects and numpy
// scalars/arrays are admitted, some of them through a checking wrapper, and
// every other (module, name) pair is refused.
#include "vesk/restricted_pickle.h"

#include <string>

namespace vesk {

namespace {

[[noreturn]] void refuse(const std::string &module, const std::string &name) {
    raise(py::module_::import("pickle").attr("UnpicklingError"),
          "refused to unpickle global '" + module + "." + name + "'");
}

bool protocol_class(py::handle cls) {
    py::module_ cm = py::module_::import("Vesk.Utils.common");
    return cls.is(cm.attr("OP")) || cls.is(cm.attr("ERROR"));
}

// copyreg._reconstructor as protocols 0 and 1 use it for OP and ERROR
// objects: only (OP or ERROR, object, None), which makes a bare instance.
py::object old_reconstructor() {
    return py::cpp_function([](py::object cls, py::object base, py::object state) -> py::object {
        if (!protocol_class(cls) || !base.is(py::handle((PyObject *)&PyBaseObject_Type)) ||
            !state.is_none())
            raise(py::module_::import("pickle").attr("UnpicklingError"),
                  "refused to reconstruct " + to_repr(cls));
        return cls.attr("__new__")(cls);
    }, py::name("_reconstructor"));
}

// _codecs.encode as protocols 0 to 2 use it for byte strings: only a text
// encoded as latin-1.
py::object old_bytes() {
    return py::cpp_function([](py::object text, py::object encoding) -> py::object {
        if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_CheckExact(encoding.ptr()))
            raise(py::module_::import("pickle").attr("UnpicklingError"), "refused byte string");
        std::string enc = encoding.cast<std::string>();
        if (enc != "latin1" && enc != "latin-1")
            raise(py::module_::import("pickle").attr("UnpicklingError"),
                  "refused byte-string encoding '" + enc + "'");
        return text.attr("encode")("latin1");
    }, py::name("encode"));
}

// numpy.dtype limited to numeric, boolean and fixed-width text kinds: no
// object or structured dtypes.
py::object numeric_dtype() {
    return py::cpp_function([](py::args args) -> py::object {
        py::object dt = py::module_::import("numpy").attr("dtype")(*args);
        std::string kind = py::str(dt.attr("kind"));
        if (kind.size() != 1 || std::string("biufcSU").find(kind[0]) == std::string::npos)
            raise(py::module_::import("pickle").attr("UnpicklingError"),
                  "refused numpy dtype " + to_repr(dt));
        return dt;
    }, py::name("dtype"));
}

py::object attr_of(const char *module, const std::string &name) {
    return py::module_::import(module).attr(name.c_str());
}

py::object find_admitted(const std::string &module, const std::string &name) {
    if (module == "Vesk.Utils.common" && (name == "OP" || name == "ERROR"))
        return attr_of("Vesk.Utils.common", name);
    if (module == "builtins" || module == "__builtin__") {
        if (name == "complex") return py::reinterpret_borrow<py::object>((PyObject *)&PyComplex_Type);
        if (name == "object") return py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type);
    }
    if ((module == "copyreg" || module == "copy_reg") && name == "_reconstructor")
        return old_reconstructor();
    if (module == "_codecs" && name == "encode") return old_bytes();
    if (module == "numpy") {
        if (name == "dtype") return numeric_dtype();
        if (name == "ndarray") return attr_of("numpy", name);
    }
    if ((module == "numpy.core.multiarray" || module == "numpy._core.multiarray") &&
        (name == "_reconstruct" || name == "scalar"))
        return attr_of(module.c_str(), name);
    if ((module == "numpy.core.numeric" || module == "numpy._core.numeric") && name == "_frombuffer")
        return attr_of(module.c_str(), name);
    refuse(module, name);
}

// A message can name OP or ERROR and then apply a BUILD to the class object
// itself, which writes class attributes (OP.GET, ERROR.__maj_type__, ...) and
// would change how every later message is served. The namespace of each
// protocol class that a message names is kept when it is first named; after
// the load any change is undone and the message refused.
constexpr const char *kSnapshots = "_protocol_class_snapshots";

void keep_snapshot(py::handle unpickler, py::handle cls) {
    py::object kept = py::getattr(unpickler, kSnapshots, py::none());
    if (kept.is_none()) {
        kept = py::list();
        py::setattr(unpickler, kSnapshots, kept);
    }
    for (py::handle entry : kept)
        if (py::object(entry[py::int_(0)]).is(cls)) return;
    kept.attr("append")(py::make_tuple(cls, py::dict(cls.attr("__dict__"))));
}

// Puts the class namespace back as it was; true when anything had changed.
bool restore(py::handle cls, py::handle before_h) {
    py::dict before = py::reinterpret_borrow<py::dict>(before_h);
    py::dict now(cls.attr("__dict__"));
    bool changed = false;
    for (auto item : now) {
        if (!before.contains(item.first)) {
            py::delattr(cls, item.first);
            changed = true;
        }
    }
    for (auto item : before) {
        PyObject *cur = PyDict_GetItemWithError(now.ptr(), item.first.ptr());
        if (cur == item.second.ptr()) continue;
        if (!cur && PyErr_Occurred()) throw py::error_already_set();
        py::setattr(cls, item.first, item.second);
        changed = true;
    }
    return changed;
}

bool restore_all(py::handle unpickler) {
    py::object kept = py::getattr(unpickler, kSnapshots, py::none());
    bool changed = false;
    if (kept.is_none()) return false;
    for (py::handle entry : kept) changed |= restore(entry[py::int_(0)], entry[py::int_(1)]);
    return changed;
}

}  // namespace

py::object make_restricted_unpickler(const char *module) {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::object cls = make_class("RestrictedUnpickler", py::make_tuple(base), py::dict(), module);
    // overrides the base's C method, so no pybind11 sibling chain
    py::cpp_function find_class(
        [](py::object self, py::object module, py::object name) {
            if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr()))
                raise(py::module_::import("pickle").attr("UnpicklingError"), "refused global");
            py::object found = find_admitted(module.cast<std::string>(), name.cast<std::string>());
            if (protocol_class(found)) keep_snapshot(self, found);
            return found;
        },
        py::name("find_class"), py::is_method(cls), py::arg("module"), py::arg("name"));
    cls.attr("find_class") = find_class;
    return cls;
}

py::object restricted_loads(py::handle unpickler_cls, py::handle data) {
    py::object stream = py::module_::import("io").attr("BytesIO")(data);
    py::object unpickler = unpickler_cls(stream);
    py::object result;
    try {
        result = unpickler.attr("load")();
    } catch (py::error_already_set &) {
        restore_all(unpickler);
        throw;
    }
    if (restore_all(unpickler))
        raise(py::module_::import("pickle").attr("UnpicklingError"),
              "refused a message that writes onto the protocol classes");
    return result;
}

}  // namespace vesk
