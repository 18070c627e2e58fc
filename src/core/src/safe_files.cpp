// Files made where other users may write: private folders and renames that
// never replace anything.
#include "vesk/safe_files.h"

#include "vesk/core.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace vesk {

namespace {

constexpr char kRandomPart[] = "XXXXXX";  // what mkdtemp() replaces by random characters

[[noreturn]] void raise_errno_two(int err, const std::string &from, const std::string &to) {
    py::object os = py::module_::import("os");
    py::object a = os.attr("fsdecode")(py::bytes(from)), b = os.attr("fsdecode")(py::bytes(to));
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
    throw py::error_already_set();
}

// write() of all of `n` bytes; false (errno set) when it fails.
bool write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The name `to` made exclusively (O_EXCL: nothing that has the name, a link
// included, is followed or replaced) and filled with the bytes of `from`,
// for file systems that can neither rename without replacing nor link. The
// new file is locked (as HDF5 locks the files it opens) until it is whole, so
// that no reader takes a part of it for the file; it gets the mode of `from`.
// False when something has the name; `from` is removed once `to` is whole.
bool copy_to_new(const std::string &from, const std::string &to) {
    int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (src < 0) raise_errno_two(errno, from, to);
    struct stat st;
    if (::fstat(src, &st) != 0) {
        const int err = errno;
        ::close(src);
        raise_errno_two(err, from, to);
    }
    const mode_t mode = st.st_mode & 07777;
    int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    if (dst < 0) {
        const int err = errno;
        ::close(src);
        if (err == EEXIST) return false;
        raise_errno_two(err, from, to);
    }
    int err = 0;
    if (::flock(dst, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) err = errno;
    std::vector<char> buffer(1 << 20);
    while (!err) {
        ssize_t r = ::read(src, buffer.data(), buffer.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else if (r == 0) {
            break;
        } else if (!write_all(dst, buffer.data(), static_cast<size_t>(r))) {
            err = errno;
        }
    }
    if (!err && ::fchmod(dst, mode) != 0) err = errno;
    if (!err && ::fsync(dst) != 0 && errno != EINVAL && errno != EROFS) err = errno;
    ::close(src);
    if (::close(dst) != 0 && !err && errno != EINTR) err = errno;
    if (err) {
        ::unlink(to.c_str());  // made here, by this call: no one else's
        raise_errno_two(err, from, to);
    }
    ::unlink(from.c_str());
    return true;
}

}  // namespace

std::string fs_bytes(py::handle path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

size_t name_limit(py::handle place) {
    long most = -1;
    try {
        most = ::pathconf(fs_bytes(place).c_str(), _PC_NAME_MAX);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return most > 0 ? static_cast<size_t>(most) : 255;
}

py::str fitted_name(py::handle stem, py::handle tail, size_t limit) {
    py::str s = py::reinterpret_borrow<py::str>(stem);
    py::str t = py::reinterpret_borrow<py::str>(tail);
    Py_ssize_t n = py::len(s);
    for (;;) {
        py::str name = py::str(s[py::slice(0, n, 1)]) + t;
        if (fs_bytes(name).size() <= limit || n == 0) return name;
        --n;
    }
}

py::object private_folder(py::handle place, py::handle prefix) {
    const size_t limit = name_limit(place);
    const size_t random = sizeof(kRandomPart) - 1;
    py::str fitted = fitted_name(prefix, py::str(""), limit > random ? limit - random : 0);
    py::object where = py::module_::import("os").attr("path").attr("abspath")(place);
    std::string name = fs_bytes(where) + "/" + fs_bytes(fitted) + kRandomPart;
    // from the folder's making to its name in hand no Python code runs, so
    // that no Ctrl-C leaves a folder behind that nobody knows of
    if (!::mkdtemp(name.data())) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, where.ptr());
        throw py::error_already_set();
    }
    return steal(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

void remove_private_folder(py::handle folder) noexcept {
    // no Python code runs here (a Ctrl-C comes to the caller once it is
    // done), and the error the caller may hold stays as it was
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *bytes = nullptr;
    if (PyUnicode_FSConverter(folder.ptr(), &bytes)) {
        const std::string dir(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
        Py_DECREF(bytes);
        std::vector<std::string> names;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (dirent *e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(d);
        }
        for (const std::string &name : names) ::unlink((dir + "/" + name).c_str());
        ::rmdir(dir.c_str());
    }
    PyErr_Clear();  // only a path that is no path text: nothing to remove
    PyErr_Restore(type, value, tb);
}

bool rename_new(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) raise_errno_two(errno, from, to);
    // a file system without the flag: a hard link is made only where nothing
    // has the name, and is never made through a link
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    // nor hard links (some shared and FUSE folders): the name made exclusively
    return copy_to_new(from, to);
}

}  // namespace vesk
