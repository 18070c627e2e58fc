// numpy values of the restricted decoder: dtypes made from a type text the
// decoder has read itself (never from a message's dtype state), scalars of
// exactly one item, and arrays copied into fresh memory of exactly their
// size.
#include "pickle_vm.h"

#include "vesk/core.h"

#include <algorithm>
#include <cstring>

namespace vesk::pickle_vm {

namespace {

// Reads a plain decimal number. Nine digits at most keep the sum far from overflow, and a leading
// zero is refused unless the text is just "0".
bool digits(const char *s, size_t n, uint64_t &value) {
    if (n == 0 || n > 9 || (n > 1 && s[0] == '0')) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    return true;
}

// The result counts only when `ok` is true: a bool or other type gives 0, and an overflow gives
// -1, which is also a legal value.
long long int_item(PyObject *o, bool &ok) {
    ok = PyLong_CheckExact(o);
    if (!ok) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    ok = !overflow;
    return v;
}

}  // namespace

// Reads a kind letter and a size: "f8" gives 8 bytes, "U5" gives 20, since numpy stores four bytes
// per character. `out` is written only on success.
bool parse_dtype_text(const char *s, size_t n, DtypeSpec &out) {
    if (n < 2) return false;
    uint64_t size = 0;
    if (!digits(s + 1, n - 1, size)) return false;
    const char kind = s[0];
    switch (kind) {
    case 'b': if (size != 1) return false; break;
    case 'i': case 'u': if (size != 1 && size != 2 && size != 4 && size != 8) return false; break;
    case 'f': if (size != 2 && size != 4 && size != 8 && size != 16) return false; break;
    case 'c': if (size != 8 && size != 16 && size != 32) return false; break;
    case 'S': break;
    case 'U':
        // Bounds the character count before it becomes bytes; the largest one allowed lands
        // exactly on the general limit of 2^30 below.
        if (size > (uint64_t(1) << 28)) return false;
        size *= 4;
        break;
    default: return false;
    }
    if (size > (uint64_t(1) << 30)) return false;
    out.kind = kind;
    out.itemsize = size;
    out.text.assign(s, n);
    out.order = size > 1 && kind != 'S' ? '=' : '|';
    return true;
}

// Compares a pickled state with what the type text already implies. Only the byte order is taken
// over into `spec`, and only after every check has passed.
bool take_dtype_state(DtypeSpec &spec, PyObject *const *items, size_t k) {
    if (k != 8) return false;
    bool ok = false;
    // The call sets `ok` before the right-hand side reads it, so this order of the operands
    // matters.
    if (int_item(items[0], ok) != 3 || !ok) return false;
    if (!PyUnicode_CheckExact(items[1]) || PyUnicode_GET_LENGTH(items[1]) != 1) return false;
    const Py_UCS4 order = PyUnicode_READ_CHAR(items[1], 0);
    // the byte order numpy writes: '<' or '>' for texts and for numbers of
    // several bytes, '|' for the others
    const bool ordered = spec.kind == 'U' || (spec.itemsize > 1 && spec.kind != 'S' && spec.kind != 'b');
    if (ordered ? (order != '<' && order != '>') : order != '|') return false;
    if (items[2] != Py_None || items[3] != Py_None || items[4] != Py_None) return false;
    // item size, alignment and flags as numpy writes them for the type
    long long want[3] = {-1, -1, 0};
    // "S5" must state 5, 1, 0 and "U5" must state 20, 4, 8; the other kinds keep -1, -1, 0.
    if (spec.kind == 'S') want[0] = static_cast<long long>(spec.itemsize), want[1] = 1;
    if (spec.kind == 'U') want[0] = static_cast<long long>(spec.itemsize), want[1] = 4, want[2] = 8;
    for (int i = 0; i < 3; ++i)
        if (int_item(items[5 + i], ok) != want[i] || !ok) return false;
    spec.order = static_cast<char>(order);
    return true;
}

// Puts the byte order before the type text, such as '<' and "f8" for "<f8". The caller owns the
// returned reference.
PyObject *new_dtype(const DtypeSpec &spec) {
    std::string text = spec.order + spec.text;
    py::object t = steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    static PyObject *const dtype_name = kept_name("dtype");
    py::object dtype = module_attr(loaded_module("numpy"), dtype_name);
    return dtype(t).release().ptr();
}

// The caller owns the returned reference; a Python error is thrown on as a C++ exception.
PyObject *new_scalar(PyObject *dtype, PyObject *data) {
    static PyObject *const scalar_name = kept_name("scalar");
    py::object scalar = module_attr(loaded_module("numpy.core.multiarray"), scalar_name);
    PyObject *args[2] = {dtype, data};
    PyObject *v = PyObject_Vectorcall(scalar.ptr(), args, 2, nullptr);
    if (!v) throw py::error_already_set();
    return v;
}

// Number of bytes to reverse at a time to reach the machine's order, 0 for none. A foreign "c16"
// gives 8, because its real and imaginary parts are swapped separately.
unsigned swap_unit(const DtypeSpec &spec) {
    const uint16_t probe = 1;
    const char native = *reinterpret_cast<const unsigned char *>(&probe) == 1 ? '<' : '>';
    if ((spec.order != '<' && spec.order != '>') || spec.order == native) return 0;
    switch (spec.kind) {
    case 'i': case 'u': case 'f': return spec.itemsize > 1 ? static_cast<unsigned>(spec.itemsize) : 0;
    case 'c': return static_cast<unsigned>(spec.itemsize / 2);
    case 'U': return 4;
    default: return 0;
    }
}

// `data` must hold `nbytes` bytes, already in the memory order that `fortran` names, since they
// are copied without rearranging. The caller owns the result.
PyObject *new_array(PyObject *dtype, const std::vector<uint64_t> &shape, bool fortran, const char *data,
                    uint64_t nbytes, unsigned swap) {
    py::object dims = steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    for (size_t i = 0; i < shape.size(); ++i)
        PyTuple_SET_ITEM(dims.ptr(), static_cast<Py_ssize_t>(i), steal(PyLong_FromUnsignedLongLong(shape[i])).release().ptr());
    static PyObject *const empty_name = kept_name("empty");
    py::object empty = module_attr(loaded_module("numpy"), empty_name);
    py::object order = steal(PyUnicode_FromString(fortran ? "F" : "C"));
    PyObject *args[3] = {dims.ptr(), dtype, order.ptr()};
    py::object array = steal(PyObject_Vectorcall(empty.ptr(), args, 3, nullptr));
    if (nbytes == 0) return array.release().ptr();  // no item: nothing left unset
    // every byte of the fresh array is written, or the array is refused
    Py_buffer view;
    // Either C or Fortran layout will do, as long as the memory is one unbroken run that a single
    // copy can fill.
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_ANY_CONTIGUOUS) < 0)
        throw py::error_already_set();
    const bool exact = view.len >= 0 && static_cast<uint64_t>(view.len) == nbytes;
    if (exact) {
        std::memcpy(view.buf, data, nbytes);
        // With a unit of 4, the bytes 1 2 3 4 become 4 3 2 1.
        if (swap > 1)
            for (unsigned char *u = static_cast<unsigned char *>(view.buf), *end = u + nbytes; u < end; u += swap)
                std::reverse(u, u + swap);
    }
    // Released before the refusal below, which leaves this function by an exception.
    PyBuffer_Release(&view);
    if (!exact) refuse("an array whose memory differs from its shape and dtype");
    return array.release().ptr();
}

}  // namespace vesk::pickle_vm
