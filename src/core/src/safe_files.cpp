// Files made where other users may write: private folders and renames that
// never replace anything.
#include "vesk/safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace vesk {

std::string fs_bytes(py::handle path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

py::object private_folder(py::handle place, const std::string &prefix) {
    return py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = place);
}

void remove_private_folder(py::handle folder) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        const std::string dir = fs_bytes(folder);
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
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

bool rename_new(const std::string &from, const std::string &to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        // a file system without the flag: a hard link is made only where
        // nothing has the name, and is never made through a link
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        if (errno == EEXIST) return false;
    }
    const int err = errno;
    py::object os = py::module_::import("os");
    py::object a = os.attr("fsdecode")(py::bytes(from)), b = os.attr("fsdecode")(py::bytes(to));
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
    throw py::error_already_set();
}

}  // namespace vesk
