// The restricted unpickler of the request protocol. Plain data needs no
// global at all; the few globals that pickles of protocol 0 to 5 name for
// complex numbers, old-style byte strings, OP/ERROR objects and numpy
// scalars/arrays are admitted, some of them through a checking wrapper, and
// every other (module, name) pair is refused.
#include "vesk/restricted_pickle.h"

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
    py::object cm = loaded_module("Vesk.Utils.common");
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
        py::object dt = loaded_module("numpy").attr("dtype")(*args);
        std::string kind = py::str(dt.attr("kind"));
        if (kind.size() != 1 || std::string("biufcSU").find(kind[0]) == std::string::npos)
            raise(py::module_::import("pickle").attr("UnpicklingError"),
                  "refused numpy dtype " + to_repr(dt));
        return dt;
    }, py::name("dtype"));
}

py::object attr_of(const char *module, const std::string &name) {
    return loaded_module(module).attr(name.c_str());
}

// The checking stand-ins that find_class hands out, made once per unpickler
// class (making a function object costs more than a whole small message).
struct Guards {
    py::object reconstructor = old_reconstructor();
    py::object bytes = old_bytes();
    py::object dtype = numeric_dtype();
};

py::object find_admitted(const std::string &module, const std::string &name, const Guards &guards) {
    if (module == "Vesk.Utils.common" && (name == "OP" || name == "ERROR"))
        return attr_of("Vesk.Utils.common", name);
    if (module == "builtins" || module == "__builtin__") {
        if (name == "complex") return py::reinterpret_borrow<py::object>((PyObject *)&PyComplex_Type);
        if (name == "object") return py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type);
    }
    if ((module == "copyreg" || module == "copy_reg") && name == "_reconstructor")
        return guards.reconstructor;
    if (module == "_codecs" && name == "encode") return guards.bytes;
    if (module == "numpy") {
        if (name == "dtype") return guards.dtype;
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
    // most messages name no protocol class: looked up without raising
    PyObject *found = nullptr;
    py::object name = py::str(kSnapshots);
    if (_PyObject_LookupAttr(unpickler.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    if (!found) return false;
    py::object kept = py::reinterpret_steal<py::object>(found);
    bool changed = false;
    if (kept.is_none()) return false;
    for (py::handle entry : kept) changed |= restore(entry[py::int_(0)], entry[py::int_(1)]);
    return changed;
}

// A walk over the message's opcodes before anything is unpickled. The
// unpickler sizes its memo by the largest index a message stores at, so a
// few bytes asking for index 10**9 would allocate gigabytes; a pickler
// numbers its memo entries from 0, one per stored object, so an honest index
// is always smaller than the message. Lengths that run past the end of the
// message are refused here too. Unknown opcodes are left to the unpickler,
// which refuses them itself.
[[noreturn]] void refuse_message(const char *why) {
    raise(py::module_::import("pickle").attr("UnpicklingError"), std::string("pickle data refused: ") + why);
}

uint64_t read_le(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void check_opcodes(const unsigned char *data, size_t n) {
    size_t pos = 0;
    auto need = [&](uint64_t k) {
        if (k > n - pos) refuse_message("an argument runs past the end of the message");
    };
    auto memo_index = [&](uint64_t index) {
        if (index > n) refuse_message("memo index out of range");
    };
    auto line = [&]() -> std::string {  // a text argument ended by a newline
        const void *end = memchr(data + pos, '\n', n - pos);
        if (!end) refuse_message("a text argument has no line end");
        size_t len = static_cast<const unsigned char *>(end) - (data + pos);
        std::string text(reinterpret_cast<const char *>(data + pos), len);
        pos += len + 1;
        return text;
    };
    while (pos < n) {
        unsigned char op = data[pos++];
        switch (op) {
        case '.':  // STOP
            return;
        case 'K': case 'h': case 0x80: case 0x82:  // 1-byte arguments
            need(1); pos += 1; break;
        case 'q':  // BINPUT
            need(1); memo_index(data[pos]); pos += 1; break;
        case 'M': case 0x83:
            need(2); pos += 2; break;
        case 'J': case 'j': case 0x84:
            need(4); pos += 4; break;
        case 'r':  // LONG_BINPUT
            need(4); memo_index(read_le(data + pos, 4)); pos += 4; break;
        case 'G': case 0x95:  // BINFLOAT, FRAME (the frame's opcodes follow inline)
            need(8); pos += 8; break;
        case 'U': case 'C': case 0x8c: case 0x8a: {  // 1-byte length
            need(1); uint64_t k = data[pos]; pos += 1; need(k); pos += k; break;
        }
        case 'T': case 'B': case 'X': case 0x8b: {  // 4-byte length
            need(4); uint64_t k = read_le(data + pos, 4); pos += 4; need(k); pos += k; break;
        }
        case 0x8d: case 0x8e: case 0x96: {  // 8-byte length
            need(8); uint64_t k = read_le(data + pos, 8); pos += 8; need(k); pos += k; break;
        }
        case 'p': {  // PUT: decimal index on its own line
            std::string text = line();
            if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
                refuse_message("bad memo index");
            memo_index(std::stoull(text));
            break;
        }
        case 'I': case 'L': case 'F': case 'S': case 'V': case 'g': case 'P':
            line(); break;
        case 'c': case 'i':  // GLOBAL, INST: module and name lines
            line(); line(); break;
        default:  // argument-less opcodes, and unknown ones for the unpickler to refuse
            break;
        }
    }
}

}  // namespace

py::object make_restricted_unpickler(const char *module) {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::object cls = make_class("RestrictedUnpickler", py::make_tuple(base), py::dict(), module);
    // overrides the base's C method, so no pybind11 sibling chain
    Guards guards;
    py::cpp_function find_class(
        [guards](py::object self, py::object module, py::object name) {
            if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr()))
                raise(py::module_::import("pickle").attr("UnpicklingError"), "refused global");
            py::object found = find_admitted(module.cast<std::string>(), name.cast<std::string>(), guards);
            if (protocol_class(found)) keep_snapshot(self, found);
            return found;
        },
        py::name("find_class"), py::is_method(cls), py::arg("module"), py::arg("name"));
    cls.attr("find_class") = find_class;
    return cls;
}

namespace {

// True when no byte of the message could be an opcode that names a global
// (GLOBAL, INST, STACK_GLOBAL, EXT1/2/4). Such a message can build plain data
// only: the unpickler never asks find_class for anything, so the plain
// unpickler decodes it exactly as the restricted one would. Most replies are
// such messages; bytes of data that happen to equal these opcodes only send
// a message the long way.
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

py::object restricted_loads(py::handle unpickler_cls, py::handle data) {
    bool plain = false;
    {
        py::buffer_info buf = py::reinterpret_borrow<py::buffer>(data).request();
        const auto *bytes = static_cast<const unsigned char *>(buf.ptr);
        const size_t size = static_cast<size_t>(buf.size * buf.itemsize);
        check_opcodes(bytes, size);
        plain = names_no_global(bytes, size);
    }
    if (plain) return loaded_module("pickle").attr("loads")(data);
    py::object stream = loaded_module("io").attr("BytesIO")(data);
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
