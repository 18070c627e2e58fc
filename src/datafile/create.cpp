// Where a run's data go: save-directory candidates, creation of a run file
// with its two name lists, the append test, and the run keys of a file.
#include "datafile.h"

#include "vesk/disk_space.h"
#include "vesk/safe_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace vesk::datafile {

namespace {

constexpr Py_ssize_t kNameWidth = 128;  // bytes of one "S128" entry

}  // namespace

// A name as the file stores it: ASCII with other characters dropped, cut to
// the entry width. Numpy drops trailing zero bytes when it reads an entry
// back, so they are dropped here too. A name that is not a text fails with
// the error of its missing `encode`.
py::bytes stored_form(py::handle name) {
    py::object enc = name.attr("encode")("ascii", "ignore");
    std::string raw = enc.cast<std::string>();
    if (static_cast<Py_ssize_t>(raw.size()) > kNameWidth) raw.resize(kNameWidth);
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    return py::bytes(raw);
}

namespace {

py::object encode_names(py::handle names) {
    py::list out;
    for (py::handle n : names) out.append(stored_form(n));
    return mod_attr("np").attr("array")(out, py::arg("dtype") = "S128");
}

// Entries of a root name-list dataset as a list of bytes.
py::list read_entries(py::object &f, const char *constant) {
    py::object ds = f[mod_attr(constant)];
    return py::list(ds[py::make_tuple()].attr("tolist")());
}

py::str decode_ascii(py::handle entry) {
    return py::str(entry.attr("decode")("ascii"));
}

// Holds an exclusive flock on an existing file while it is re-created, so a
// file that another process has open is refused before the truncation
// (HDF5 truncates first and only then finds its own lock refused).
class CreateGuard {
public:
    explicit CreateGuard(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;  // missing or unwritable: the library decides
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd_);
            fd_ = -1;
            errno = err;  // EWOULDBLOCK becomes BlockingIOError
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw py::error_already_set();
        }
    }
    ~CreateGuard() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool held() const { return fd_ >= 0; }
    CreateGuard(const CreateGuard &) = delete;
    CreateGuard &operator=(const CreateGuard &) = delete;

private:
    int fd_ = -1;
};

// The members that `names` make in a group: a name with "/" makes a group
// named by its first part.
py::set members_of(py::handle names) {
    py::set out;
    for (py::handle name : names)
        if (PyUnicode_Check(name.ptr())) out.add(name.attr("split")("/", 1)[py::int_(0)]);
    return out;
}

// True when every run group of the file holds sweep datasets (VOLS) and
// channel datasets (DATA) only under the names given.
bool runs_recorded_under(py::object &f, py::handle vnames, py::handle channels) {
    py::object group_type = mod_attr("h5py").attr("Group");
    py::set sweeps = members_of(vnames), recorded = members_of(channels);
    const std::pair<const char *, py::set *> parts[] = {{"NAME_OF_VOLS", &sweeps}, {"DATA_MATRIX_NAME", &recorded}};
    for (py::handle key : py::list(f.attr("keys")())) {
        py::object run = f.attr("get")(key);
        if (!py::isinstance(run, group_type)) continue;
        for (const auto &[constant, names] : parts) {
            py::object part = run.attr("get")(mod_attr(constant));
            if (!py::isinstance(part, group_type)) continue;
            for (py::handle member : py::list(part.attr("keys")()))
                if (!names->contains(member)) return false;
        }
    }
    return true;
}

}  // namespace

void register_dir_choices(py::module_ &m) {
    def_function(m, "dir_choices", [](py::object path) {
        py::module_ self = self_module();
        py::object exists = self.attr("os").attr("path").attr("exists");
        py::object noslash = self.attr("cm").attr("os_noslash");
        py::object pre = py::none();
        py::object cand = path;
        for (unsigned long long i = 1; exists(cand).cast<bool>(); ++i) {
            pre = cand;
            cand = noslash(path) + py::str("_" + std::to_string(i));
        }
        return py::make_tuple(pre, cand);
    }, py::arg("path"));
}

void register_names(py::module_ &m) {
    def_function(m, "get_vnames", [](py::object vols) {
        return steal(PySequence_List(vols.ptr()));
    }, py::arg("vols"));

    def_function(m, "create_basic", [](py::object fn, py::object vols, py::object pn_) {
        check_exact_str(fn, "fn");
        check_exact_dict(vols, "vols");
        check_exact_list(pn_, "pn_");
        py::module_ self = self_module();
        py::object os = self.attr("os");
        std::string path = os.attr("fsencode")(fn).cast<std::string>();
        CreateGuard guard(path);
        require_space(path, 0);
        // The file is made complete in a folder of this user's own and only
        // then given the name `fn`: a failure (a full disk) never leaves at
        // `fn` a file that is not a run file, nor truncates the one that was
        // there, and no name another user planted beside it is followed.
        // What was at `fn` when the call began is covered, keeping its mode;
        // a name that appeared meanwhile is not.
        const bool covering = truthy(os.attr("path").attr("lexists")(fn));
        py::object dir = os.attr("path").attr("dirname")(fn);
        if (!truthy(dir)) dir = py::str(".");
        py::object base = os.attr("path").attr("basename")(fn);
        py::object folder = private_folder(dir, py::str(".") + base + py::str(".creating-"));
        try {
            py::object part = os.attr("path").attr("join")(folder, base);
            py::object f = self.attr("h5py").attr("File")(part, "w");
            closing(f, [&] {
                py::object cn = encode_names(pn_);
                py::object vn = encode_names(self.attr("get_vnames")(vols));
                f.attr("create_dataset")(self.attr("NAME_OF_VOL_NAMES"), py::arg("data") = vn);
                f.attr("create_dataset")(self.attr("NAME_OF_CN"), py::arg("data") = cn);
            });
            if (covering) {
                // the covered file's readers are the new one's: its mode stays
                struct stat was;
                if (::lstat(path.c_str(), &was) == 0 && S_ISREG(was.st_mode))
                    os.attr("chmod")(part, py::int_(was.st_mode & 07777));
                os.attr("replace")(part, fn);
            } else if (!rename_new(fs_bytes(part), path)) {
                errno = EEXIST;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_FileExistsError, fn.ptr());
                throw py::error_already_set();
            }
        } catch (...) {
            remove_private_folder(folder);
            throw;
        }
        remove_private_folder(folder);
    }, py::arg("fn"), py::arg("vols") = py::dict(), py::arg("pn_") = py::list());

    def_function(m, "load_basic", [](py::object fn) {
        check_exact_str(fn, "fn");
        py::list cn, vn, keys;
        with_run_file(fn, "r", [&](py::object &f) {
            for (py::handle e : read_entries(f, "NAME_OF_CN")) cn.append(decode_ascii(e));
            for (py::handle e : read_entries(f, "NAME_OF_VOL_NAMES")) vn.append(decode_ascii(e));
            py::object prefix = mod_attr("LOG_NAME");
            for (py::handle k : f.attr("keys")())
                if (k.attr("startswith")(prefix).cast<bool>()) keys.append(k);
        });
        return py::make_tuple(cn, vn, keys);
    }, py::arg("fn"));

    // True when the file holds exactly these names. A name that does not
    // survive storing unchanged (a character outside ASCII, more than 128
    // bytes) never matches: the file cannot tell it from another name that
    // shortens to the same entry.
    def_function(m, "append_able", [](py::object fn, py::object vols, py::object pn_) {
        check_exact_str(fn, "fn");
        check_exact_dict(vols, "vols");
        check_exact_list(pn_, "pn_");
        bool same = true;
        with_run_file(fn, "r", [&](py::object &f) {
            py::list vnames = mod_attr("get_vnames")(vols);
            py::list stored_v = read_entries(f, "NAME_OF_VOL_NAMES");
            py::list stored_c = read_entries(f, "NAME_OF_CN");
            py::list given_c = pn_;
            if (py::len(stored_v) != py::len(vnames) || py::len(stored_c) != py::len(given_c)) {
                same = false;
                return;
            }
            auto compare = [&](py::list &stored, py::list &given) {
                for (size_t i = 0; i < py::len(stored); ++i) {
                    py::str have = decode_ascii(stored[i]);
                    py::handle name = given[i];
                    if (!PyUnicode_Check(name.ptr())) return false;
                    if (!have.equal(name)) return false;
                }
                return true;
            };
            same = compare(stored_v, vnames) && compare(stored_c, given_c);
            // names stored shortened (by an earlier writer) match a given name
            // that is the short form itself: the runs' own datasets, named in
            // full, tell the channels apart
            if (same) same = runs_recorded_under(f, vnames, given_c);
        });
        return same;
    }, py::arg("fn"), py::arg("vols") = py::dict(), py::arg("pn_") = py::list());

    def_function(m, "log_key_choices", [](py::object fn) {
        check_exact_str(fn, "fn");
        std::unordered_set<std::string> members;
        with_run_file(fn, "r", [&](py::object &f) {
            for (py::handle k : f.attr("keys")()) {
                PyObject *b = PyUnicode_AsEncodedString(k.ptr(), "utf-8", "surrogatepass");
                if (!b) throw py::error_already_set();
                members.insert(py::reinterpret_steal<py::bytes>(b).cast<std::string>());
            }
        });
        std::string prefix = mod_attr("LOG_NAME").cast<std::string>() + "_";
        py::object last = py::none();
        std::string cand;
        for (unsigned long long i = 0;; ++i) {
            cand = prefix + std::to_string(i);
            if (!members.count(cand)) break;
            last = py::str(cand);
        }
        return py::make_tuple(last, py::str(cand));
    }, py::arg("fn"));
}

}  // namespace vesk::datafile
