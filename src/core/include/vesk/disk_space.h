// Room left for writing a file: the run files are written by HDF5, which does
// not survive a write that runs out of space, so writers check first.
#pragma once
#include <cstdint>
#include <string>

namespace vesk {

// Bytes that can still be written to the file at `path` (which need not
// exist yet): what its file system leaves to this user, and no more than the
// process's file-size limit (RLIMIT_FSIZE) allows beyond the file's size.
uint64_t writable_bytes(const std::string &path);

// Raises OSError(ENOSPC) naming `path` and both figures unless `need` bytes
// plus a margin for the library's own bookkeeping can be written to it.
constexpr uint64_t kSpaceMargin = 1ull << 20;
void require_space(const std::string &path, uint64_t need);

}  // namespace vesk
