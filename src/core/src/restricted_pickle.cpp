// The restricted unpickler of the request protocol. Plain data needs no
// global at all; the few globals that pickles of protocol 0 to 5 name for
// complex numbers, old-style byte strings, OP/ERROR objects and numpy
// scalars/arrays are admitted, some of them through a checking wrapper, and
// every other (module, name) pair is refused. Before the unpickler runs, the
// message is scanned (pickle_scan.h): what it would build is bounded in
// depth, size and memory, and only the protocol's reconstruction calls pass.
#include "vesk/restricted_pickle.h"

#include "pickle_scan.h"

#include <cstdint>
#include <cstring>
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

[[noreturn]] void refuse_value(const std::string &why) {
    raise(py::module_::import("pickle").attr("UnpicklingError"), why);
}

// A dtype that holds plain values: numeric, boolean or fixed-width text, with
// no fields, no sub-array and nothing numpy would read as objects.
void check_numeric_dtype(py::handle dt) {
    std::string kind = py::str(dt.attr("kind"));
    if (kind.size() != 1 || std::string("biufcSU").find(kind[0]) == std::string::npos ||
        truthy(dt.attr("hasobject")) || !dt.attr("fields").is_none() || !dt.attr("subdtype").is_none() ||
        dt.attr("itemsize").cast<long long>() <= 0)
        refuse_value("refused numpy dtype " + to_repr(dt));
}

// numpy.dtype(obj, align, copy), always as a new dtype object: a message
// then sets the state of its own copy, never of numpy's shared built-in ones.
py::object numeric_dtype() {
    return py::cpp_function([](py::object spec, py::object align, py::object) -> py::object {
        if (!PyUnicode_CheckExact(spec.ptr()) || !PyBool_Check(align.ptr()))
            refuse_value("refused numpy dtype from " + to_repr(spec));
        py::object dt = py::module_::import("numpy").attr("dtype")(spec, align, true);
        check_numeric_dtype(dt);
        return dt;
    }, py::name("dtype"), py::arg("obj"), py::arg("align") = false, py::arg("copy") = false);
}

uint64_t shape_size(py::handle shape) {
    if (!PyTuple_CheckExact(shape.ptr())) refuse_value("refused array shape " + to_repr(shape));
    uint64_t total = 1;
    for (py::handle d : shape) {
        if (!PyLong_CheckExact(d.ptr())) refuse_value("refused array shape " + to_repr(shape));
        long long v = PyLong_AsLongLong(d.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            refuse_value("refused array shape " + to_repr(shape));
        }
        if (v < 0) refuse_value("refused array shape " + to_repr(shape));
        if (v && total > (uint64_t(1) << 62) / static_cast<uint64_t>(v))
            refuse_value("refused array shape " + to_repr(shape));
        total *= static_cast<uint64_t>(v);
    }
    return total;
}

uint64_t buffer_size(py::handle buf) {
    return py::memoryview(py::reinterpret_borrow<py::object>(buf)).attr("nbytes").cast<uint64_t>();
}

// _reconstruct(ndarray, shape, typecode) as pickles of numpy arrays use it:
// an empty plain ndarray, whose state (and data) a BUILD then sets.
py::object checked_reconstruct(const std::string &module) {
    return py::cpp_function([module](py::object cls, py::object shape, py::object typecode) -> py::object {
        py::module_ np = py::module_::import("numpy");
        if (!cls.is(np.attr("ndarray"))) refuse_value("refused array class " + to_repr(cls));
        if (shape_size(shape) != 0) refuse_value("refused non-empty array shape " + to_repr(shape));
        if (!PyBytes_CheckExact(typecode.ptr()) && !PyUnicode_CheckExact(typecode.ptr()))
            refuse_value("refused array type code " + to_repr(typecode));
        check_numeric_dtype(np.attr("dtype")(typecode));
        return py::module_::import(module.c_str()).attr("_reconstruct")(cls, shape, typecode);
    }, py::name("_reconstruct"));
}

// scalar(dtype, data): exactly one item of a numeric dtype.
py::object checked_scalar(const std::string &module) {
    return py::cpp_function([module](py::object dt, py::object data) -> py::object {
        py::module_ np = py::module_::import("numpy");
        if (!py::isinstance(dt, np.attr("dtype"))) refuse_value("refused numpy scalar of " + to_repr(dt));
        check_numeric_dtype(dt);
        if (!PyBytes_CheckExact(data.ptr()) ||
            static_cast<long long>(PyBytes_GET_SIZE(data.ptr())) != dt.attr("itemsize").cast<long long>())
            refuse_value("refused numpy scalar data of the wrong size");
        return py::module_::import(module.c_str()).attr("scalar")(dt, data);
    }, py::name("scalar"));
}

// _frombuffer(buffer, dtype, shape, order): the buffer holds exactly the
// array's bytes.
py::object checked_frombuffer(const std::string &module) {
    return py::cpp_function([module](py::object buf, py::object dt, py::object shape, py::object order) {
        py::module_ np = py::module_::import("numpy");
        if (!py::isinstance(dt, np.attr("dtype"))) refuse_value("refused numpy array of " + to_repr(dt));
        check_numeric_dtype(dt);
        if (!PyBytes_CheckExact(buf.ptr()) && !PyByteArray_CheckExact(buf.ptr()))
            refuse_value("refused array buffer " + type_name(buf));
        if (shape_size(shape) * dt.attr("itemsize").cast<uint64_t>() != buffer_size(buf))
            refuse_value("refused array whose buffer does not match its shape and dtype");
        if (!PyUnicode_CheckExact(order.ptr())) refuse_value("refused array order " + to_repr(order));
        return py::module_::import(module.c_str()).attr("_frombuffer")(buf, dt, shape, order);
    }, py::name("_frombuffer"));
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
        if (name == "bytes")  // only ever called without arguments (the scan checks)
            return py::reinterpret_borrow<py::object>((PyObject *)&PyBytes_Type);
    }
    if ((module == "copyreg" || module == "copy_reg") && name == "_reconstructor")
        return old_reconstructor();
    if (module == "_codecs" && name == "encode") return old_bytes();
    if (module == "numpy") {
        if (name == "dtype") return numeric_dtype();
        if (name == "ndarray") return attr_of("numpy", name);  // only ever an argument of _reconstruct
    }
    if (module == "numpy.core.multiarray" || module == "numpy._core.multiarray") {
        if (name == "_reconstruct") return checked_reconstruct(module);
        if (name == "scalar") return checked_scalar(module);
    }
    if ((module == "numpy.core.numeric" || module == "numpy._core.numeric") && name == "_frombuffer")
        return checked_frombuffer(module);
    refuse(module, name);
}

// True when no byte of the message could be an opcode that names a global
// (GLOBAL, INST, STACK_GLOBAL, EXT1/2/4): such a message can only build plain
// data, which the interpreter's own loads builds without any find_class.
bool names_no_global(const unsigned char *data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        switch (data[i]) {
        case 'c': case 'i': case 0x93: case 0x82: case 0x83: case 0x84: return false;
        default: break;
        }
    }
    return true;
}

}  // namespace

uint64_t check_dtype_text(const std::string &spec) {
    py::object dt = py::module_::import("numpy").attr("dtype")(spec);
    check_numeric_dtype(dt);
    return dt.attr("itemsize").cast<uint64_t>();
}

py::object make_restricted_unpickler(const char *module) {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::object cls = make_class("RestrictedUnpickler", py::make_tuple(base), py::dict(), module);
    // overrides the base's C method, so no pybind11 sibling chain
    py::cpp_function find_class(
        [](py::object self, py::object module, py::object name) {
            if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr()))
                raise(py::module_::import("pickle").attr("UnpicklingError"), "refused global");
            return find_admitted(module.cast<std::string>(), name.cast<std::string>());
        },
        py::name("find_class"), py::is_method(cls), py::arg("module"), py::arg("name"));
    cls.attr("find_class") = find_class;
    return cls;
}

py::object restricted_loads(py::handle unpickler_cls, py::handle data) {
    bool plain;
    {
        py::buffer_info buf = py::reinterpret_borrow<py::buffer>(data).request();
        const auto *bytes = static_cast<const unsigned char *>(buf.ptr);
        const size_t size = static_cast<size_t>(buf.size * buf.itemsize);
        scan_message(bytes, size);
        plain = names_no_global(bytes, size);
    }
    if (plain) return loaded_module("pickle").attr("loads")(data);
    py::object stream = py::module_::import("io").attr("BytesIO")(data);
    return unpickler_cls(stream).attr("load")();
}

}  // namespace vesk
