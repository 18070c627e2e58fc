// The public face of the restricted decoder (pickle_vm.h): the message's
// bytes read in place, repeated replies answered from their earlier shape,
// and every failure while decoding turned into pickle.UnpicklingError.
#include "vesk/restricted_pickle.h"

#include "pickle_vm.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vesk {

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

// ------------------------------------------------------------ repeated replies
// A run asks the same questions point after point, and the replies repeat:
// "SUCCESS" to every SET, and to a GET a numpy scalar whose pickle differs
// from the previous one only in the scalar's data bytes. Such messages are
// answered from what the machine built for an earlier message of the same
// shape. The entries keep their objects for the life of the process (as
// interned names are kept) and are read and written under the GIL only.

constexpr size_t kShownError = 2000;     // characters of an error's text shown in a refusal
constexpr size_t kShortPlain = 64;       // plain replies repeated as they stand
constexpr size_t kScalarMessage = 256;   // scalar messages whose shape may be kept
constexpr size_t kScalarShapes = 16;     // shapes kept
constexpr size_t kShapeTrials = 64;      // scalar messages tried as shapes at most

struct PlainReply {
    std::string bytes;
    PyObject *value = nullptr;
};

// The pickle of a numpy scalar: `head`, then `itemsize` data bytes, then
// `tail`; any data bytes decode to the scalar of `dtype` holding them.
struct ScalarShape {
    std::string head, tail;
    size_t itemsize;
    PyObject *dtype;
};

struct RepeatedReplies {
    PlainReply plain;
    std::vector<ScalarShape> shapes;
    size_t trials = 0;
};

RepeatedReplies &repeated() {
    static RepeatedReplies *r = new RepeatedReplies();  // never freed: outlives the interpreter harmlessly
    return *r;
}

bool same(const unsigned char *p, const std::string &s) { return std::memcmp(p, s.data(), s.size()) == 0; }

// Whether the message of `n` bytes at `p` has the shape `s`.
bool has_shape(const ScalarShape &s, const unsigned char *p, size_t n) {
    return n == s.head.size() + s.itemsize + s.tail.size() && same(p, s.head) && same(p + n - s.tail.size(), s.tail);
}

// A value that no caller can change and that a repeated message may share.
bool immutable_plain(PyObject *v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyComplex_CheckExact(v) || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v);
}

// The value of a message of a shape seen before; null when there is none.
PyObject *known_reply(const unsigned char *p, size_t n) {
    RepeatedReplies &r = repeated();
    if (r.plain.value && n == r.plain.bytes.size() && same(p, r.plain.bytes)) {
        Py_INCREF(r.plain.value);
        return r.plain.value;
    }
    if (n > kScalarMessage) return nullptr;
    for (const ScalarShape &s : r.shapes) {
        if (!has_shape(s, p, n)) continue;
        py::object dtype = py::reinterpret_borrow<py::object>(s.dtype);
        py::object data = steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(p + s.head.size()),
                                                          static_cast<Py_ssize_t>(s.itemsize)));
        return pickle_vm::new_scalar(dtype.ptr(), data.ptr());
    }
    return nullptr;
}

// Keeps the shape of a message the machine has just decoded to `value`.
// A numpy scalar's shape is kept when the message is exactly the pickle
// that pickle.dumps writes for the value (protocol 3 or later), and the
// value's data stands in it once, as the argument of a SHORT_BINBYTES:
// the pickle of the scalar of that dtype holding other data differs from it
// in those bytes alone, and decodes to that scalar.
void remember_reply(const unsigned char *p, size_t n, PyObject *value) {
    RepeatedReplies &r = repeated();
    if (n <= kShortPlain && immutable_plain(value)) {
        Py_INCREF(value);
        PyObject *old = r.plain.value;
        r.plain.value = value;
        r.plain.bytes.assign(reinterpret_cast<const char *>(p), n);
        Py_XDECREF(old);
        return;
    }
    if (n > kScalarMessage || n < 2 || p[0] != 0x80 || p[1] < 3 || r.shapes.size() >= kScalarShapes ||
        r.trials >= kShapeTrials)
        return;
    py::object numpy = loaded_module("numpy");
    int is_scalar = PyObject_IsInstance(value, numpy.attr("generic").ptr());
    if (is_scalar < 0) throw py::error_already_set();
    if (!is_scalar) return;
    ++r.trials;
    py::handle v(value);
    py::object data = v.attr("tobytes")();
    py::object canonical = loaded_module("pickle").attr("dumps")(v, py::int_(p[1]));
    const std::string d = data.cast<std::string>(), c = canonical.cast<std::string>();
    const std::string message(reinterpret_cast<const char *>(p), n);
    if (d.empty() || d.size() > 255 || c != message) return;
    const size_t at = message.find(d);
    if (at < 2 || message.find(d, at + 1) != std::string::npos || p[at - 2] != 'C' || p[at - 1] != d.size())
        return;
    py::object dtype = v.attr("dtype");
    for (const ScalarShape &s : r.shapes)
        if (has_shape(s, p, n)) return;  // kept meanwhile by another thread
    r.shapes.push_back({message.substr(0, at), message.substr(at + d.size()), d.size(), dtype.release().ptr()});
}

}  // namespace

namespace {

// "<numpy.ndarray of shape (1,) and dtype('S8388608'): 8388608 bytes>" for a
// numpy value whose repr may be long; empty when it is short.
std::string numpy_summary(py::handle obj, size_t room) {
    PyObject *numpy = PyImport_GetModule(kept_name("numpy"));  // only values numpy made are numpy's
    if (!numpy) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return "";
    }
    py::object np = steal(numpy);
    const bool array = PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr()));
    if (!array && !PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(np.attr("generic").ptr())))
        return "";
    // every item byte may take four characters of repr (escapes, separators)
    const uint64_t nbytes = obj.attr("nbytes").cast<uint64_t>();
    if (nbytes <= room / 4) return "";
    std::string shown = "<" + type_name(obj);
    if (array) shown += " of shape " + to_repr(obj.attr("shape"));
    return shown + " and " + to_repr(obj.attr("dtype")) + ": " + std::to_string(nbytes) + " bytes>";
}

}  // namespace

bool bounded_repr_into(py::handle obj, size_t limit, std::string &out) {
    if (out.size() >= limit) return false;
    RecursionGuard guard(" while printing a value");
    PyObject *o = obj.ptr();
    auto walk = [&](const char *open, const char *close, py::iterable items, bool pairs) {
        out += open;
        bool first = true, whole = true;
        for (py::handle item : items) {
            if (out.size() >= limit) {
                whole = false;
                break;
            }
            if (!first) out += ", ";
            first = false;
            if (pairs) {
                whole &= bounded_repr_into(item[py::int_(0)], limit, out);
                out += ": ";
                whole &= bounded_repr_into(item[py::int_(1)], limit, out);
            } else {
                whole &= bounded_repr_into(item, limit, out);
            }
        }
        if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 1) out += ",";
        out += close;
        return whole;
    };
    if (PyList_CheckExact(o)) return walk("[", "]", py::reinterpret_borrow<py::iterable>(obj), false);
    if (PyTuple_CheckExact(o)) return walk("(", ")", py::reinterpret_borrow<py::iterable>(obj), false);
    if (PyDict_CheckExact(o))
        return walk("{", "}", py::reinterpret_borrow<py::dict>(obj).attr("items")(), true);
    if (PyAnySet_CheckExact(o)) return walk("{", "}", py::reinterpret_borrow<py::iterable>(obj), false);
    size_t room = limit - out.size() + 8;
    if (PyUnicode_CheckExact(o) && static_cast<size_t>(PyUnicode_GET_LENGTH(o)) > room) {
        out += to_repr(py::reinterpret_borrow<py::object>(obj)[py::slice(0, static_cast<Py_ssize_t>(room), 1)]);
        return false;
    }
    if (PyBytes_CheckExact(o) && static_cast<size_t>(PyBytes_GET_SIZE(o)) > room) {
        out += to_repr(py::reinterpret_borrow<py::object>(obj)[py::slice(0, static_cast<Py_ssize_t>(room), 1)]);
        return false;
    }
    if (PyLong_CheckExact(o) && _PyLong_NumBits(o) > 4 * room) {
        out += "<int of " + std::to_string(_PyLong_NumBits(o)) + " bits>";
        return false;
    }
    py::object cm = loaded_module("Vesk.Utils.common");
    py::handle type((PyObject *)Py_TYPE(o));
    if (type.is(cm.attr("OP")) || type.is(cm.attr("ERROR"))) {
        out += type.is(cm.attr("OP")) ? "OP(" : "ERROR(";
        py::dict fields = py::reinterpret_borrow<py::dict>(py::getattr(obj, "__dict__", py::dict()));
        bool first = true, whole = true;
        for (auto item : fields) {
            if (out.size() >= limit) {
                whole = false;
                break;
            }
            if (!first) out += ", ";
            first = false;
            out += bounded_text(item.first, 64) + "=";
            whole &= bounded_repr_into(item.second, limit, out);
        }
        out += ")";
        return whole;
    }
    std::string summary = numpy_summary(obj, room);
    if (!summary.empty()) {
        out += summary;
        return false;
    }
    out += to_repr(obj);
    return true;
}

std::string bounded_text(py::handle obj, size_t limit) {
    PyObject *o = obj.ptr();
    if (PyUnicode_CheckExact(o)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        if (static_cast<size_t>(n) <= limit) return to_str(obj);
        py::object head = steal(PyUnicode_Substring(o, 0, static_cast<Py_ssize_t>(limit)));
        return to_str(head) + "... [" + std::to_string(static_cast<size_t>(n) - limit) + " more characters cut]";
    }
    std::string shown;
    // a value whose whole repr fits is shown as str() shows it
    if (bounded_repr_into(obj, limit, shown) && shown.size() <= limit) return to_str(obj);
    return shown + "... [cut]";
}

py::object restricted_loads(py::handle data) {
    MessageBytes message(data);
    try {
        if (PyObject *known = known_reply(message.bytes(), message.size())) return steal(known);
        py::object value = steal(pickle_vm::decode(message.bytes(), message.size()));
        remember_reply(message.bytes(), message.size(), value.ptr());
        return value;
    } catch (py::error_already_set &e) {
        // a value the message gives that Python itself refuses (an
        // unhashable key, a text that is no UTF-8, a number too large)
        if (e.matches(loaded_module("pickle").attr("UnpicklingError")) || !e.matches(PyExc_Exception)) throw;
        py::object error = loaded_module("pickle").attr("UnpicklingError")("pickle data refused: " +
                                                                           bounded_text(e.value(), kShownError));
        raise_from(error, e);
    } catch (const std::bad_alloc &) {
        pickle_vm::refuse("out of memory");
    }
}

}  // namespace vesk
