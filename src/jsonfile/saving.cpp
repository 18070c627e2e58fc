// Storing a settings tree as a file: the whole text is made first, written to
// a fresh file beside the target and renamed over it, so a tree that cannot be
// written, or a failing write, leaves an existing file as it was. Files that
// cannot be replaced that way (devices, pipes, hard-linked files) are written
// in place once the text is complete.
#include "jsonfile.h"

#include <functional>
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

// Writes `text` to an open file object and closes it on every path.
void write_and_close(py::object file, py::handle text, bool sync) {
    closing(file, [&] {
        file.attr("write")(text);
        file.attr("flush")();
        if (sync) py::module_::import("os").attr("fsync")(file.attr("fileno")());
    });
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

void write(py::object target, py::object fpath) {
    // refused trees fail here, before the file system is touched
    py::object text = dumps_text(target, py::int_(0));

    py::module_ os = py::module_::import("os");
    py::module_ io = py::module_::import("io");
    py::object stat = py::module_::import("stat");
    py::object path = os.attr("fsdecode")(os.attr("fspath")(fpath));
    if (py::bool_(os.attr("path").attr("islink")(path)))
        path = os.attr("path").attr("realpath")(path);

    // An existing device or pipe is written in place: it cannot be replaced.
    // So is a file with more than one name (hard links), since a new file
    // renamed over one name would leave the others with the old text; the
    // text is complete by now, so only a failing write can leave it partial.
    py::object mode = py::none();
    bool linked = false;
    try {
        py::object st = os.attr("stat")(path);
        mode = st.attr("st_mode");
        linked = py::int_(st.attr("st_nlink")) > py::int_(1);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (!mode.is_none() && (linked || !py::bool_(stat.attr("S_ISREG")(mode)))) {
        write_and_close(io.attr("open")(path, "w"), text, false);
        return;
    }

    py::object fd, tmp;
    try {
        std::tie(fd, tmp) = create_sibling(os, path);
    } catch (py::error_already_set &e) {
        // a directory that may not be written, holding a file that may: the
        // text is complete, so the file's contents are replaced in place
        if (!e.matches(PyExc_PermissionError) || mode.is_none()) throw;
        write_and_close(io.attr("open")(path, "w"), text, false);
        return;
    }
    try {
        py::object file;
        try {
            file = io.attr("open")(fd, "w");
        } catch (py::error_already_set &) {
            os.attr("close")(fd);
            throw;
        }
        write_and_close(file, text, true);
        if (!mode.is_none()) os.attr("chmod")(tmp, stat.attr("S_IMODE")(mode));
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
