// Storing a settings tree as a file: the whole text is made and encoded first,
// then written to a fresh file beside the target and renamed over it, so a
// tree that cannot be written or encoded, or a failing write, leaves an
// existing file as it was. An existing file is replaced only when the caller
// could open it for writing, and the new file takes its owner, group and
// mode. Files that cannot be replaced that way (devices, pipes, hard-linked
// files, files whose owner or group the caller cannot give) are written in
// place once the bytes are complete: the room for them is reserved first,
// and the old contents are put back when a write fails after all.
#include "jsonfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

namespace vesk::jsonfile {
namespace py = pybind11;

namespace {

void remove_quietly(py::handle os, py::handle path) {
    try {
        os.attr("unlink")(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// The bytes a text-mode file opened without an encoding would receive for
// `text` (the platform's default encoding and line ends, as `read` expects
// them); a text that cannot be encoded fails here with the encoder's error.
py::bytes encoded_text(py::handle text) {
    py::module_ io = py::module_::import("io");
    py::object buffer = io.attr("BytesIO")();
    py::object wrapper = io.attr("TextIOWrapper")(buffer);
    py::bytes data;
    closing(wrapper, [&] {
        wrapper.attr("write")(text);
        wrapper.attr("flush")();
        data = buffer.attr("getvalue")();
    });
    return data;
}

[[noreturn]] void raise_errno(int err, py::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// Writes all of `size` bytes at the descriptor's position, or from `offset`
// when it is not negative. Interrupted and short writes are continued, so a
// signal never leaves the bytes half written (its handler runs once the
// interpreter takes over again). Returns 0, or the errno of the write that
// failed.
int write_fully(int fd, const char *data, size_t size, off_t offset) {
    py::gil_scoped_release unlocked;
    size_t done = 0;
    while (done < size) {
        ssize_t n = offset < 0 ? ::write(fd, data + done, size - done)
                               : ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Reads the whole regular file behind `fd` (`size` bytes) into `out`; false
// when it cannot be read (a file this process may write but not read).
bool read_fully(int fd, size_t size, std::string &out) {
    py::gil_scoped_release unlocked;
    out.assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, &out[done], size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the contents of the existing file `path` by `data` without making
// a new file. A regular file gets room for the new bytes before any of its
// bytes change, so a full disk or a size limit leaves it as it was; should a
// write still fail, its old bytes are written back. A device or pipe takes
// the bytes as they come.
void write_in_place(py::handle os, py::handle path, const py::bytes &data, bool regular) {
    // a regular file is opened for reading too, so that its old bytes can be
    // put back; one that may be written but not read is written all the same
    py::object write_only = os.attr("O_WRONLY") | os.attr("O_CLOEXEC");
    py::object opened;
    if (regular) {
        try {
            opened = os.attr("open")(path, os.attr("O_RDWR") | os.attr("O_CLOEXEC"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_PermissionError)) throw;
        }
    }
    if (!opened) opened = os.attr("open")(path, write_only);
    const int fd = opened.cast<int>();
    std::string_view bytes = data;
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) raise_errno(errno, path);
        if (!S_ISREG(st.st_mode)) {
            if (int err = write_fully(fd, bytes.data(), bytes.size(), -1)) raise_errno(err, path);
        } else {
            const off_t old_size = st.st_size;
            const off_t new_size = static_cast<off_t>(bytes.size());
            std::string old;
            const bool restorable = read_fully(fd, static_cast<size_t>(old_size), old);
            if (new_size > old_size) {
                int err = ::posix_fallocate(fd, 0, new_size);
                if (err != 0) {
                    // the fallback of posix_fallocate may have grown the file
                    while (::ftruncate(fd, old_size) != 0 && errno == EINTR) {
                    }
                    raise_errno(err, path);
                }
            }
            int err = write_fully(fd, bytes.data(), bytes.size(), 0);
            if (err == 0 && ::ftruncate(fd, new_size) != 0) err = errno;
            if (err != 0) {
                // the bytes that may have changed are written back, and the
                // file is cut back to its old length
                if (restorable) write_fully(fd, old.data(), std::min(old.size(), bytes.size()), 0);
                while (::ftruncate(fd, old_size) != 0 && errno == EINTR) {
                }
                raise_errno(err, path);
            }
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    os.attr("close")(fd);
}

// A new, empty file beside `path`, created exclusively with the usual
// permissions (0666 less the umask); returns its descriptor and name.
std::pair<py::object, py::object> create_sibling(py::handle os, py::handle path) {
    py::object ospath = os.attr("path");
    py::object dir = ospath.attr("dirname")(path);
    if (!py::bool_(dir)) dir = os.attr("curdir");
    py::object base = ospath.attr("basename")(path);
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") |
                       os.attr("O_CLOEXEC");
    for (int attempt = 0;; ++attempt) {
        py::object tag = os.attr("urandom")(6).attr("hex")();
        py::object name = ospath.attr("join")(
            dir, py::str(".{}.{}.tmp").attr("format")(base, tag));
        try {
            py::object fd = os.attr("open")(name, flags, 0666);
            return {fd, name};
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 20) continue;
            // name the file the caller asked for, not the scratch file
            if (e.matches(PyExc_OSError)) e.value().attr("filename") = path;
            throw;
        }
    }
}

// Gives the new file behind `fd` the owner, group and mode of the file it is
// to replace (`st`, its os.stat result); false when the system does not let
// the caller give them all.
bool takes_identity(py::handle os, py::handle stat, py::handle fd, py::handle st) {
    const py::object uid = st.attr("st_uid"), gid = st.attr("st_gid");
    auto owned_as_before = [&](py::handle now) {
        return py::object(now.attr("st_uid")).equal(uid) && py::object(now.attr("st_gid")).equal(gid);
    };
    if (!owned_as_before(os.attr("fstat")(fd))) {
        try {
            os.attr("fchown")(fd, uid, gid);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_PermissionError)) throw;
            return false;
        }
    }
    // after the owner: a change of owner may clear the set-id bits
    const py::object mode = stat.attr("S_IMODE")(st.attr("st_mode"));
    os.attr("fchmod")(fd, mode);
    py::object now = os.attr("fstat")(fd);
    return owned_as_before(now) && py::object(stat.attr("S_IMODE")(now.attr("st_mode"))).equal(mode);
}

void write(py::object target, py::object fpath) {
    // refused trees and texts without an encoding fail here, before the file
    // system is touched
    py::object text = dumps_text(target, py::int_(0));
    py::bytes data = encoded_text(text);

    py::module_ os = py::module_::import("os");
    py::object stat = py::module_::import("stat");
    py::object path = os.attr("fsdecode")(os.attr("fspath")(fpath));
    if (py::bool_(os.attr("path").attr("islink")(path)))
        path = os.attr("path").attr("realpath")(path);

    // An existing device or pipe is written in place: it cannot be replaced.
    // So is a file with more than one name (hard links), since a new file
    // renamed over one name would leave the others with the old text.
    py::object mode = py::none(), st = py::none();
    bool linked = false;
    try {
        st = os.attr("stat")(path);
        mode = st.attr("st_mode");
        linked = py::int_(st.attr("st_nlink")) > py::int_(1);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (!mode.is_none() && (linked || !py::bool_(stat.attr("S_ISREG")(mode)))) {
        write_in_place(os, path, data, py::bool_(stat.attr("S_ISREG")(mode)));
        return;
    }

    // Only a file that the caller could open for writing is replaced: the
    // system's own check, made by opening it (nothing is changed by that), so
    // a read-only file or another user's file refuses with the system's
    // PermissionError and stays as it was.
    if (!mode.is_none()) os.attr("close")(os.attr("open")(path, os.attr("O_WRONLY") | os.attr("O_CLOEXEC")));

    py::object fd, tmp;
    try {
        std::tie(fd, tmp) = create_sibling(os, path);
    } catch (py::error_already_set &e) {
        // a directory that may not be written, holding a file that may: the
        // file's contents are replaced in place
        if (!e.matches(PyExc_PermissionError) || mode.is_none()) throw;
        write_in_place(os, path, data, true);
        return;
    }
    try {
        // the new file takes the old one's owner, group and mode; where it
        // cannot (another user's file, a group the caller is not in), the old
        // file is written in place and keeps them
        if (!mode.is_none() && !takes_identity(os, stat, fd, st)) {
            os.attr("close")(fd);
            remove_quietly(os, tmp);
            write_in_place(os, path, data, true);
            return;
        }
        std::string_view bytes = data;
        int err = write_fully(fd.cast<int>(), bytes.data(), bytes.size(), -1);
        if (err == 0 && ::fsync(fd.cast<int>()) != 0) err = errno;
        if (err != 0) {
            ::close(fd.cast<int>());
            raise_errno(err, path);
        }
        os.attr("close")(fd);
        os.attr("replace")(tmp, path);
    } catch (py::error_already_set &) {
        remove_quietly(os, tmp);
        throw;
    }
}

}  // namespace

void register_saving(py::module_ &m) {
    def_function(m, "write", &write, py::arg("target"), py::arg("fpath"));
}

}  // namespace vesk::jsonfile
