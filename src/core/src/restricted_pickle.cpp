// The public face of the restricted decoder (pickle_vm.h): the message's
// bytes read in place, and every failure while decoding turned into
// pickle.UnpicklingError.
#include "vesk/restricted_pickle.h"

#include "pickle_vm.h"

#include <new>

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

}  // namespace

py::object restricted_loads(py::handle data) {
    MessageBytes message(data);
    try {
        return steal(pickle_vm::decode(message.bytes(), message.size()));
    } catch (py::error_already_set &e) {
        // a value the message gives that Python itself refuses (an
        // unhashable key, a text that is no UTF-8, a number too large)
        if (e.matches(loaded_module("pickle").attr("UnpicklingError")) || !e.matches(PyExc_Exception)) throw;
        py::object error = loaded_module("pickle").attr("UnpicklingError")("pickle data refused: " + to_str(e.value()));
        raise_from(error, e);
    } catch (const std::bad_alloc &) {
        pickle_vm::refuse("out of memory");
    }
}

}  // namespace vesk
