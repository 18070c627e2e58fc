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
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace vesk {

namespace {

py::object unpickling_error() { return loaded_module("pickle").attr("UnpicklingError"); }

[[noreturn]] void refuse(const std::string &module, const std::string &name) {
    raise(unpickling_error(),
          "refused to unpickle global '" + module + "." + name + "'");
}

bool protocol_class(py::handle cls) {
    py::object cm = loaded_module("Vesk.Utils.common");
    return cls.is(cm.attr("OP")) || cls.is(cm.attr("ERROR"));
}

// copyreg._reconstructor as protocols 0 and 1 use it for OP and ERROR
// objects: only (OP or ERROR, object, None), which makes a bare instance.
py::object old_reconstructor() {
    return py::cpp_function([](py::object cls, py::object base, py::object state) -> py::object {
        if (!protocol_class(cls) || !base.is(py::handle((PyObject *)&PyBaseObject_Type)) ||
            !state.is_none())
            raise(unpickling_error(),
                  "refused to reconstruct " + to_repr(cls));
        return cls.attr("__new__")(cls);
    }, py::name("_reconstructor"));
}

// _codecs.encode as protocols 0 to 2 use it for byte strings: only a text
// encoded as latin-1.
py::object old_bytes() {
    return py::cpp_function([](py::object text, py::object encoding) -> py::object {
        if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_CheckExact(encoding.ptr()))
            raise(unpickling_error(), "refused byte string");
        std::string enc = encoding.cast<std::string>();
        if (enc != "latin1" && enc != "latin-1")
            raise(unpickling_error(),
                  "refused byte-string encoding '" + enc + "'");
        return text.attr("encode")("latin1");
    }, py::name("encode"));
}

[[noreturn]] void refuse_value(const std::string &why) {
    raise(unpickling_error(), why);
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
        py::object dt = loaded_module("numpy").attr("dtype")(spec, align, true);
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
        py::object np = loaded_module("numpy");
        if (!cls.is(np.attr("ndarray"))) refuse_value("refused array class " + to_repr(cls));
        if (shape_size(shape) != 0) refuse_value("refused non-empty array shape " + to_repr(shape));
        if (!PyBytes_CheckExact(typecode.ptr()) && !PyUnicode_CheckExact(typecode.ptr()))
            refuse_value("refused array type code " + to_repr(typecode));
        check_numeric_dtype(np.attr("dtype")(typecode));
        return loaded_module(module.c_str()).attr("_reconstruct")(cls, shape, typecode);
    }, py::name("_reconstruct"));
}

// The last call of a checked scalar(): its dtype, data and result, and the
// module whose scalar() made it. Kept (owned references) until the decode that
// made it is over, so that the decode can tell whether its result is that call's.
struct ScalarCall {
    py::object dtype, data, result;
    std::string module;
};
ScalarCall &last_scalar_call() {
    static auto *call = new ScalarCall();  // never released: see kept()
    return *call;
}

// scalar(dtype, data): exactly one item of a numeric dtype.
py::object checked_scalar(const std::string &module) {
    return py::cpp_function([module](py::object dt, py::object data) -> py::object {
        py::object np = loaded_module("numpy");
        if (!py::isinstance(dt, np.attr("dtype"))) refuse_value("refused numpy scalar of " + to_repr(dt));
        check_numeric_dtype(dt);
        if (!PyBytes_CheckExact(data.ptr()) ||
            static_cast<long long>(PyBytes_GET_SIZE(data.ptr())) != dt.attr("itemsize").cast<long long>())
            refuse_value("refused numpy scalar data of the wrong size");
        py::object result = loaded_module(module.c_str()).attr("scalar")(dt, data);
        last_scalar_call() = ScalarCall{dt, data, result, module};
        return result;
    }, py::name("scalar"));
}

// _frombuffer(buffer, dtype, shape, order): the buffer holds exactly the
// array's bytes.
py::object checked_frombuffer(const std::string &module) {
    return py::cpp_function([module](py::object buf, py::object dt, py::object shape, py::object order) {
        py::object np = loaded_module("numpy");
        if (!py::isinstance(dt, np.attr("dtype"))) refuse_value("refused numpy array of " + to_repr(dt));
        check_numeric_dtype(dt);
        if (!PyBytes_CheckExact(buf.ptr()) && !PyByteArray_CheckExact(buf.ptr()))
            refuse_value("refused array buffer " + type_name(buf));
        if (shape_size(shape) * dt.attr("itemsize").cast<uint64_t>() != buffer_size(buf))
            refuse_value("refused array whose buffer does not match its shape and dtype");
        if (!PyUnicode_CheckExact(order.ptr())) refuse_value("refused array order " + to_repr(order));
        return loaded_module(module.c_str()).attr("_frombuffer")(buf, dt, shape, order);
    }, py::name("_frombuffer"));
}

py::object attr_of(const char *module, const std::string &name) {
    return loaded_module(module).attr(name.c_str());
}

// A checking wrapper, made once per key and kept for the life of the process
// (never released: nothing of theirs runs after the interpreter finalises).
std::map<std::string, PyObject *> &kept_wrappers() {
    static auto *table = new std::map<std::string, PyObject *>();
    return *table;
}

template <typename Make>
py::object kept(const std::string &key, Make &&make) {
    std::map<std::string, PyObject *> &table = kept_wrappers();
    auto it = table.find(key);
    if (it == table.end()) {
        py::object made = make();
        bool inserted;
        std::tie(it, inserted) = table.emplace(key, made.ptr());
        if (inserted) made.release();  // the table holds it now
    }
    return py::reinterpret_borrow<py::object>(it->second);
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
        return kept(name, old_reconstructor);
    if (module == "_codecs" && name == "encode")
        return kept(name, old_bytes);
    if (module == "numpy") {
        if (name == "dtype") return kept(name, numeric_dtype);
        if (name == "ndarray") return attr_of("numpy", name);  // only ever an argument of _reconstruct
    }
    if (module == "numpy.core.multiarray" || module == "numpy._core.multiarray") {
        if (name == "_reconstruct") return kept(module + "." + name, [&] { return checked_reconstruct(module); });
        if (name == "scalar") return kept(module + "." + name, [&] { return checked_scalar(module); });
    }
    if ((module == "numpy.core.numeric" || module == "numpy._core.numeric") && name == "_frombuffer")
        return kept(module + "." + name, [&] { return checked_frombuffer(module); });
    refuse(module, name);
}

// Unpickler.find_class of the restricted class, as a method of its own type
// (a plain C method: the unpickler calls it once per global of a message).
PyObject *find_class_method(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    try {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "find_class() takes 2 arguments (%zd given)", nargs);
            return nullptr;
        }
        Py_ssize_t module_len = 0, name_len = 0;
        const char *module = PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8AndSize(args[0], &module_len) : nullptr;
        const char *name = PyUnicode_Check(args[1]) ? PyUnicode_AsUTF8AndSize(args[1], &name_len) : nullptr;
        if (!module || !name) {
            PyErr_Clear();
            raise(unpickling_error(), "refused global");
        }
        return find_admitted(std::string(module, module_len), std::string(name, name_len)).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyMethodDef find_class_def = {"find_class", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_class_method)),
                              METH_FASTCALL, "The global (module, name) of a message, when the protocol admits it."};

// Replies of numpy scalars (what an instrument's GET usually brings) differ
// from one another only in the scalar's bytes, which a protocol-4 pickle
// writes last: SHORT_BINBYTES n <data>, then this tail (MEMOIZE, TUPLE2,
// MEMOIZE, REDUCE, MEMOIZE, STOP). Once such a message has been decoded in
// full and its result was the scalar() call on those very bytes, the bytes
// before the data (the head) always rebuild the same dtype and the same
// call: a message with the same head and tail is decoded by that call on its
// own data alone. Heads are kept per process, a few at most.
constexpr unsigned char kScalarTail[] = {0x94, 0x86, 0x94, 'R', 0x94, '.'};
constexpr size_t kScalarTailLen = sizeof kScalarTail;
constexpr size_t kMaxScalarHeads = 16;

struct ScalarHead {
    std::string head;  // every byte before the data, its SHORT_BINBYTES opcode included
    size_t n;          // the data's length
    PyObject *dtype;   // the dtype the head builds (owned)
    std::string module;
};

std::vector<ScalarHead> &scalar_heads() {
    static auto *heads = new std::vector<ScalarHead>();  // never released: see kept()
    return *heads;
}

bool has_scalar_tail(const unsigned char *bytes, size_t size) {
    return size > kScalarTailLen + 2 && std::memcmp(bytes + size - kScalarTailLen, kScalarTail, kScalarTailLen) == 0;
}

// The scalar a known head makes of this message's data, or nothing.
py::object known_scalar(const unsigned char *bytes, size_t size) {
    if (!has_scalar_tail(bytes, size)) return {};
    for (const ScalarHead &h : scalar_heads()) {
        if (size != h.head.size() + h.n + kScalarTailLen || std::memcmp(bytes, h.head.data(), h.head.size()) != 0)
            continue;
        // what the call needs, taken before any Python code runs (another
        // thread may change the heads meanwhile)
        py::object dtype = py::reinterpret_borrow<py::object>(h.dtype);
        const std::string module = h.module;
        py::object data = steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes) + h.head.size(),
                                                           static_cast<Py_ssize_t>(h.n)));
        static PyObject *const scalar_name = kept_name("scalar");
        return module_attr(loaded_module(module.c_str()), scalar_name)(dtype, data);
    }
    return {};
}

// After a full decode: keeps the message's head when its result is the last
// scalar() call of the decode, made on the message's last bytes.
void learn_scalar_head(const unsigned char *bytes, size_t size, py::handle result) {
    ScalarCall call = std::move(last_scalar_call());
    last_scalar_call() = ScalarCall{};
    if (!call.result || !call.result.is(result) || !has_scalar_tail(bytes, size)) return;
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(call.data.ptr()));
    if (n > 255 || size < kScalarTailLen + n + 2) return;
    const size_t at = size - kScalarTailLen - n;  // where the data starts
    if (bytes[at - 2] != 'C' || bytes[at - 1] != n ||
        std::memcmp(bytes + at, PyBytes_AS_STRING(call.data.ptr()), n) != 0)
        return;
    std::vector<ScalarHead> &heads = scalar_heads();
    ScalarHead h{std::string(reinterpret_cast<const char *>(bytes), at), n, call.dtype.release().ptr(),
                 call.module};
    if (heads.size() < kMaxScalarHeads) {
        heads.push_back(std::move(h));
    } else {  // the oldest head makes room (its dtype let go once the table is whole again)
        PyObject *oldest = heads.front().dtype;
        heads.erase(heads.begin());
        heads.push_back(std::move(h));
        Py_DECREF(oldest);
    }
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
    // the few dtype texts messages use are checked once each
    static auto *checked = new std::map<std::string, uint64_t>();
    auto it = checked->find(spec);
    if (it != checked->end()) return it->second;
    py::object dt = loaded_module("numpy").attr("dtype")(spec);
    check_numeric_dtype(dt);
    uint64_t itemsize = dt.attr("itemsize").cast<uint64_t>();
    if (checked->size() < 64) checked->emplace(spec, itemsize);
    return itemsize;
}

py::object make_restricted_unpickler(const char *module) {
    py::object base = loaded_module("pickle").attr("Unpickler");
    py::object cls = make_class("RestrictedUnpickler", py::make_tuple(base), py::dict(), module);
    // overrides the base's C method
    py::object find_class = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &find_class_def));
    cls.attr("find_class") = find_class;
    return cls;
}

namespace {

// The bytes of a message, read in place.
class MessageBytes {
public:
    explicit MessageBytes(py::handle data) {
        if (PyBytes_CheckExact(data.ptr())) {
            bytes_ = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr()));
            size_ = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
            return;
        }
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) < 0) throw py::error_already_set();
        held_ = true;
        bytes_ = static_cast<const unsigned char *>(view_.buf);
        size_ = static_cast<size_t>(view_.len);
    }
    ~MessageBytes() {
        if (held_) PyBuffer_Release(&view_);
    }
    MessageBytes(const MessageBytes &) = delete;
    MessageBytes &operator=(const MessageBytes &) = delete;
    const unsigned char *bytes() const { return bytes_; }
    size_t size() const { return size_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    const unsigned char *bytes_ = nullptr;
    size_t size_ = 0;
};

// The last short plain message and what the interpreter's loads made of it,
// when that is a value nobody can change (a text, a number, None, ...): the
// same bytes again (an instrument server answers most settings alike) give the
// same value, as long as pickle.loads is still the function that made it.
struct PlainReply {
    std::string message;
    py::object value, loads;
};
constexpr size_t kMaxPlainReply = 64;

PlainReply &last_plain_reply() {
    static auto *reply = new PlainReply();  // never released: see kept()
    return *reply;
}

bool immutable_value(PyObject *v) {
    return v == Py_None || v == Py_True || v == Py_False || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
           PyFloat_CheckExact(v) || PyBytes_CheckExact(v) || PyComplex_CheckExact(v);
}

// True when `bytes` are those of the last plain reply kept.
bool is_last_plain(const PlainReply &last, const unsigned char *bytes, size_t size) {
    return last.value && last.message.size() == size && std::memcmp(last.message.data(), bytes, size) == 0;
}

// pickle.loads of a plain message: the kept value again for the kept bytes,
// as long as loads is the function that made it.
py::object plain_loads(py::handle data, const unsigned char *bytes, size_t size, bool is_last) {
    static PyObject *const loads_name = kept_name("loads");
    py::object loads = module_attr(loaded_module("pickle"), loads_name);
    PlainReply &last = last_plain_reply();
    if (is_last && last.loads.is(loads)) return last.value;
    py::object value = loads(data);
    if (size <= kMaxPlainReply && immutable_value(value.ptr()))
        last = PlainReply{std::string(reinterpret_cast<const char *>(bytes), size), value, loads};
    return value;
}

}  // namespace

py::object restricted_loads(py::handle unpickler_cls, py::handle data) {
    MessageBytes message(data);
    const unsigned char *bytes = message.bytes();
    const size_t size = message.size();
    if (py::object scalar = known_scalar(bytes, size)) return scalar;
    // the bytes of the last plain reply kept passed the scan, and name no global
    if (is_last_plain(last_plain_reply(), bytes, size)) return plain_loads(data, bytes, size, true);
    scan_message(bytes, size);
    if (names_no_global(bytes, size)) return plain_loads(data, bytes, size, false);
    py::object stream = loaded_module("io").attr("BytesIO")(data);
    last_scalar_call() = ScalarCall{};
    py::object result;
    try {
        result = unpickler_cls(stream).attr("load")();
    } catch (...) {
        last_scalar_call() = ScalarCall{};
        throw;
    }
    learn_scalar_head(bytes, size, result);
    return result;
}

}  // namespace vesk
