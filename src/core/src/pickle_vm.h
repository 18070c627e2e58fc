// The restricted decoder of request-protocol messages: one pickle machine
// that reads each opcode once, checks it and builds its object in the same
// step. It builds the protocol's values and nothing else, and refuses
// (pickle.UnpicklingError) a message that names another global, nests deeper
// than kMaxDepth, expands (counting every use of a shared object) beyond a
// bound, or would take more memory or work (hashing and comparing its keys)
// than a bound in proportion to its size.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::pickle_vm {

namespace py = pybind11;

constexpr uint32_t kMaxDepth = 100;  // containers inside containers

// Memory the objects of a message may take (as the interpreter lays them
// out, every object made counted once): a fixed allowance plus this many
// bytes per byte of message.
constexpr uint64_t kBuildAllowance = 24ull << 20;
constexpr uint64_t kBuildPerByte = 3;

// Memory those objects and what the decoder keeps besides (its stack, memo,
// records of containers and tuples, table of keys) may take together: what
// bounds the decoder's peak. An honest message keeps about as much as its
// objects take, or less.
constexpr uint64_t kTotalAllowance = 40ull << 20;
constexpr uint64_t kTotalPerByte = 3;

// Elements a message may place, every use of a shared object counted with
// its whole expanded size (what hashing, comparing or printing walks).
constexpr uint64_t kExpandAllowance = 1ull << 22;
constexpr uint64_t kExpandPerByte = 16;

// Keys of one hash a dict or set may hold (see Machine::count_hash).
constexpr uint32_t kMaxSameHash = 64;

// Work a message may cause, in steps of about one hash of a tuple item (a
// comparison of two items takes two): every element placed, every key
// hashed (what the hash walks) and compared with the earlier keys of its
// hash (what each comparison can walk), counted before it is done. A fixed
// allowance plus this many steps per byte of message; honest messages take
// at most about one and a half steps a byte.
constexpr uint64_t kWorkAllowance = 1ull << 15;
constexpr uint64_t kWorkPerByte = 2;

// Integers of at most this many bytes (binary) or decimal digits (text).
constexpr size_t kMaxIntBytes = 1024;
constexpr size_t kMaxIntDigits = 2466;

// Raises pickle.UnpicklingError("pickle data refused: <why>").
[[noreturn]] void refuse(const std::string &why);

// Decodes one message; a new reference.
PyObject *decode(const unsigned char *data, size_t n);

// ---- numpy values (pickle_numpy.cpp)

// A plain numpy dtype: boolean, integer, float, complex or fixed-width bytes
// ('S') or text ('U'), in a byte order.
struct DtypeSpec {
    char kind = 0;        // 'b' (boolean), 'i', 'u', 'f', 'c', 'S', 'U'
    char order = '|';     // '<', '>', '|' or '='
    uint64_t itemsize = 0;
    std::string text;     // the type as numpy's own pickles name it ("f8", "U3")
};

// Reads the type text numpy's dtype pickles carry ("f8", "b1", "U3"); false
// for anything but the kinds above.
bool parse_dtype_text(const char *s, size_t n, DtypeSpec &out);

// Checks the 8 items of a dtype state (3, order, None, None, None, item size,
// alignment, flags) against the values numpy writes for that type and takes
// its byte order; false when they differ.
bool take_dtype_state(DtypeSpec &spec, PyObject *const *items, size_t k);

// A new dtype object made from `spec` alone.
PyObject *new_dtype(const DtypeSpec &spec);

// A numpy scalar of `dtype` (made by new_dtype) holding `data`, a bytes
// object of exactly the item size.
PyObject *new_scalar(PyObject *dtype, PyObject *data);

// The size of the units whose bytes are swapped to bring an item of this
// spec into the machine's own byte order; 0 when it is in that order.
unsigned swap_unit(const DtypeSpec &spec);

// A fresh array of `dtype` and `shape` holding a copy of `data` (exactly the
// array's size), in C or Fortran order, the bytes of every `swap` bytes
// reversed when `swap` is more than 1.
PyObject *new_array(PyObject *dtype, const std::vector<uint64_t> &shape, bool fortran, const char *data,
                    uint64_t nbytes, unsigned swap = 0);

}  // namespace vesk::pickle_vm
