// Free space of a file's file system and the process's file-size limit.
#include "vesk/disk_space.h"

#include <pybind11/pybind11.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace vesk {

namespace py = pybind11;

namespace {
// Gives the directory to ask about, because the file itself may not exist yet: "a.bin" gives ".",
// "/a.bin" gives "/", "/x/a.bin" gives "/x".
std::string directory_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
}  // namespace

// Takes the smaller of two bounds; one that cannot be read or is unlimited drops out, so with
// neither the answer is UINT64_MAX.
uint64_t writable_bytes(const std::string &path) {
    uint64_t room = UINT64_MAX;
    struct statvfs fs;
    if (::statvfs(directory_of(path).c_str(), &fs) == 0)
        room = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    struct rlimit lim;
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        struct stat st;
        // The limit caps the whole file, so bytes already in it count; a file that cannot be
        // examined counts as empty.
        uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        uint64_t left = lim.rlim_cur > size ? lim.rlim_cur - size : 0;
        if (left < room) room = left;
    }
    return room;
}

// Returns quietly when the room suffices, otherwise throws an OSError.
void require_space(const std::string &path, uint64_t need) {
    uint64_t room = writable_bytes(path);
    if (room >= need + kSpaceMargin) return;
    std::string text = "not enough free space to write " + std::to_string(need) + " bytes to " + path +
                       ": " + std::to_string(room) + " bytes left, " +
                       std::to_string(need + kSpaceMargin) + " needed with the margin";
    // Called with two arguments, OSError fills in its errno, so Python callers can test for
    // ENOSPC.
    py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(ENOSPC, text);
    PyErr_SetObject(PyExc_OSError, err.ptr());
    throw py::error_already_set();
}

}  // namespace vesk
