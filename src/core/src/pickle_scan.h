// A dry run of a request-protocol message before it is unpickled: every
// opcode is followed on a stack of placeholders, so that what the message
// would build is known before anything is built. Refused (pickle
// UnpicklingError) are messages that name a global outside the protocol's
// list, call or set the state of anything but the protocol's own
// reconstructions, nest deeper than kMaxDepth, expand (counting shared
// references once per reference) beyond a bound, or would take more memory
// than a bound in proportion to their size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

constexpr uint32_t kMaxDepth = 100;  // containers inside containers

// Estimated memory a message may build: a fixed allowance plus this many
// bytes per byte of message.
constexpr uint64_t kBuildAllowance = 24ull << 20;
constexpr uint64_t kBuildPerByte = 3;

// Elements a message may expand to when every shared reference is counted
// where it is used (what hashing, comparing or printing the result walks).
constexpr uint64_t kExpandAllowance = 1ull << 22;
constexpr uint64_t kExpandPerByte = 16;

// Refuses (UnpicklingError naming the dtype) a dtype text that does not make
// a plain numeric, boolean or fixed-width text dtype; else its item size.
uint64_t check_dtype_text(const std::string &spec);

void scan_message(const unsigned char *data, size_t n);

}  // namespace vesk
