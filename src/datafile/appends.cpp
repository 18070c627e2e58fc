// Appending a chunk to channel datasets that already exist: what every chunk
// write of a run after its first one does, the per-point path of a run. It
// calls the HDF5 library h5py itself uses, directly on the file, instead of
// h5py's objects, whose Python layer costs more per call than the file
// operations themselves. Only the plain case goes this way: an existing run
// group and DATA group, and for every name a dataset of a standard integer
// or IEEE float type that grows along its first axis and whose chunk array
// has exactly that element type and the dataset's point shape. Anything else
// (booleans, complex numbers, values to convert, a file that cannot be
// opened) is left to the general path of data_write, which answers it
// through h5py as it always has.
#include "datafile.h"

#include "vesk/disk_space.h"

#include <hdf5.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace vesk::datafile {

namespace {

// An HDF5 identifier, closed with its own close function when dropped.
class Hid {
public:
    using Close = herr_t (*)(hid_t);
    Hid() = default;
    Hid(hid_t id, Close close) : id_(id), close_(close) {}
    Hid(Hid &&o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
    Hid &operator=(Hid &&o) noexcept {
        if (this != &o) {
            reset();
            id_ = o.id_;
            close_ = o.close_;
            o.id_ = -1;
        }
        return *this;
    }
    Hid(const Hid &) = delete;
    Hid &operator=(const Hid &) = delete;
    ~Hid() { reset(); }
    hid_t get() const { return id_; }
    explicit operator bool() const { return id_ >= 0; }
    // Closes now; false when the library reports a failure.
    bool close() {
        if (id_ < 0) return true;
        herr_t r = close_(id_);
        id_ = -1;
        return r >= 0;
    }

private:
    void reset() {
        if (id_ >= 0) close_(id_);
        id_ = -1;
    }
    hid_t id_ = -1;
    Close close_ = nullptr;
};

// The library prints nothing of its own while the append runs (h5py keeps it
// silent the same way): failures are answered here or by the general path.
class QuietErrors {
public:
    QuietErrors() {
        if (H5Eget_auto2(H5E_DEFAULT, &func_, &data_) < 0) func_ = nullptr;
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    QuietErrors(const QuietErrors &) = delete;
    QuietErrors &operator=(const QuietErrors &) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void *data_ = nullptr;
};

// The member `name` of `parent`, opened when it is an object of `type`.
Hid open_member(hid_t parent, const std::string &name, H5I_type_t type) {
    if (name.empty()) return {};
    Hid obj(H5Oopen(parent, name.c_str(), H5P_DEFAULT), H5Oclose);
    if (!obj) H5Eclear2(H5E_DEFAULT);  // no such member: no plain case
    if (!obj || H5Iget_type(obj.get()) != type) return {};
    return obj;
}

// `name` as h5py hands names to the library (UTF-8), when it is a text.
bool utf8_name(py::handle name, std::string &out) {
    if (!PyUnicode_CheckExact(name.ptr())) return false;
    Py_ssize_t len = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    out.assign(utf8, static_cast<size_t>(len));
    return true;
}

// An element type of the plain case: numpy's kind letter, the item size and
// the byte order ('<' or '>').
struct Element {
    char kind = 0;
    size_t size = 0;
    char order = 0;
};

// The standard type a dataset's type is, if it is one of them.
bool standard_element(hid_t type, Element &out) {
    struct Entry {
        hid_t type;
        Element element;
    };
    // the library's own type ids, valid for as long as the library is loaded
    static const Entry table[] = {
        {H5T_STD_I8LE, {'i', 1, '<'}},   {H5T_STD_I8BE, {'i', 1, '>'}},   {H5T_STD_I16LE, {'i', 2, '<'}},
        {H5T_STD_I16BE, {'i', 2, '>'}},  {H5T_STD_I32LE, {'i', 4, '<'}},  {H5T_STD_I32BE, {'i', 4, '>'}},
        {H5T_STD_I64LE, {'i', 8, '<'}},  {H5T_STD_I64BE, {'i', 8, '>'}},  {H5T_STD_U8LE, {'u', 1, '<'}},
        {H5T_STD_U8BE, {'u', 1, '>'}},   {H5T_STD_U16LE, {'u', 2, '<'}},  {H5T_STD_U16BE, {'u', 2, '>'}},
        {H5T_STD_U32LE, {'u', 4, '<'}},  {H5T_STD_U32BE, {'u', 4, '>'}},  {H5T_STD_U64LE, {'u', 8, '<'}},
        {H5T_STD_U64BE, {'u', 8, '>'}},  {H5T_IEEE_F32LE, {'f', 4, '<'}}, {H5T_IEEE_F32BE, {'f', 4, '>'}},
        {H5T_IEEE_F64LE, {'f', 8, '<'}}, {H5T_IEEE_F64BE, {'f', 8, '>'}},
    };
    H5T_class_t cls = H5Tget_class(type);
    if (cls != H5T_INTEGER && cls != H5T_FLOAT) return false;
    const size_t size = H5Tget_size(type);
    for (const Entry &e : table) {
        if (e.element.size == size && H5Tequal(type, e.type) > 0) {
            out = e.element;
            return true;
        }
    }
    return false;
}

// The element type of a numpy array's dtype, when it is a plain integer or
// float type.
bool array_element(py::handle arr, Element &out) {
    py::object dtype = arr.attr("dtype");
    if (!dtype.attr("fields").is_none() || !dtype.attr("subdtype").is_none()) return false;
    std::string kind = py::str(dtype.attr("kind"));
    std::string order = py::str(dtype.attr("byteorder"));
    if (kind.size() != 1 || order.size() != 1) return false;
    out.kind = kind[0];
    out.size = dtype.attr("itemsize").cast<size_t>();
    const char native = PY_LITTLE_ENDIAN ? '<' : '>';
    out.order = (order[0] == '=' || order[0] == '|') ? native : order[0];
    return out.kind == 'i' || out.kind == 'u' || out.kind == 'f';
}

bool same_element(const Element &a, const Element &b) {
    // one-byte types have no byte order
    return a.kind == b.kind && a.size == b.size && (a.size == 1 || a.order == b.order);
}

// One channel of the chunk, opened and checked.
struct Target {
    Hid dataset, type;  // the dataset and its element type (also the memory type)
    std::vector<hsize_t> dims;
    py::object rows;    // C-ordered array of the chunk's values
    hsize_t n = 0;      // rows to append
};

[[noreturn]] void raise_library_failure(const std::string &what) {
    raise(PyExc_OSError, "the HDF5 library failed to " + what);
}

void append(Target &t) {
    std::vector<hsize_t> grown = t.dims;
    grown[0] += t.n;
    if (H5Dset_extent(t.dataset.get(), grown.data()) < 0) raise_library_failure("extend the dataset");
    Hid file_space(H5Dget_space(t.dataset.get()), H5Sclose);
    if (!file_space) raise_library_failure("read the dataset's extent");
    std::vector<hsize_t> start(t.dims.size(), 0), count = t.dims;
    start[0] = t.dims[0];
    count[0] = t.n;
    if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0)
        raise_library_failure("select the rows to write");
    Hid memory_space(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), H5Sclose);
    if (!memory_space) raise_library_failure("describe the rows to write");
    py::buffer_info buf = py::reinterpret_borrow<py::buffer>(t.rows).request();
    if (H5Dwrite(t.dataset.get(), t.type.get(), memory_space.get(), file_space.get(), H5P_DEFAULT, buf.ptr) < 0)
        raise_library_failure("write the rows");
}

}  // namespace

bool append_plain(py::handle fn, py::handle chunked_data, const py::list &names, py::handle log_key,
                  py::handle data_name, const ChannelRunner &for_channel) {
    std::string run_name, group_name;
    if (names.size() == 0 || !utf8_name(log_key, run_name) || !utf8_name(data_name, group_name)) return false;
    // the file name as h5py.File passes it to the library
    std::string path_bytes = mod_attr("os").attr("fsencode")(fn).cast<std::string>();
    if (path_bytes.find('\0') != std::string::npos) return false;
    const std::string path = to_str(fn);

    QuietErrors quiet;
    // the file access h5py.File gives an existing file it opens in mode "a"
    Hid fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl || H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST) < 0) return false;
    Hid file(H5Fopen(path_bytes.c_str(), H5F_ACC_RDWR, fapl.get()), H5Fclose);
    if (!file) {
        H5Eclear2(H5E_DEFAULT);
        return false;  // no file, a busy file, ...: h5py.File says what it is
    }
    {
        std::vector<Target> targets(names.size());
        {
            Hid run = open_member(file.get(), run_name, H5I_GROUP);
            Hid group = run ? open_member(run.get(), group_name, H5I_GROUP) : Hid();
            if (!group) return false;
            py::object np = mod_attr("np");
            py::object asarray = np.attr("asarray"), contiguous = np.attr("ascontiguousarray");
            std::unordered_set<std::string> seen;
            for (size_t i = 0; i < names.size(); ++i) {
                std::string member;
                if (!utf8_name(names[i], member)) return false;
                if (!seen.insert(member).second) return false;  // a channel named twice in one chunk
                Target &t = targets[i];
                t.dataset = open_member(group.get(), member, H5I_DATASET);
                if (!t.dataset) return false;
                t.type = Hid(H5Dget_type(t.dataset.get()), H5Tclose);
                Element stored, given;
                if (!t.type || !standard_element(t.type.get(), stored)) return false;
                Hid space(H5Dget_space(t.dataset.get()), H5Sclose);
                int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
                if (rank < 1) return false;
                t.dims.assign(static_cast<size_t>(rank), 0);
                std::vector<hsize_t> most(static_cast<size_t>(rank), 0);
                if (H5Sget_simple_extent_dims(space.get(), t.dims.data(), most.data()) < 0 ||
                    most[0] != H5S_UNLIMITED)
                    return false;
                py::object column;
                try {
                    column = py::reinterpret_borrow<py::object>(chunked_data)[py::int_(i)];
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    return false;
                }
                // a text where numbers are stored: refused before numpy reads it
                refuse_long_text(path, names[i], column, [&] { return stored.kind; });
                // the chunk's values: exactly the dataset's element type and point shape
                try {
                    t.rows = asarray(column);
                    if (!array_element(t.rows, given) || !same_element(stored, given)) return false;
                    if (integers_altered(column, t.rows)) return false;  // refused by the general path
                    py::tuple shape = t.rows.attr("shape");
                    if (static_cast<int>(shape.size()) != rank) return false;
                    for (int d = 1; d < rank; ++d)
                        if (shape[d].cast<hsize_t>() != t.dims[static_cast<size_t>(d)]) return false;
                    t.n = shape[0].cast<hsize_t>();
                    t.rows = contiguous(t.rows);  // C order, as the library reads it
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    return false;
                }
            }
        }
        // HDF5 does not survive running out of space in the middle of a
        // write: the chunk is written only when it fits with a margin
        uint64_t bytes = 0;
        for (const Target &t : targets) bytes += t.rows.attr("nbytes").cast<uint64_t>();
        require_space(path, bytes);
        size_t done = 0;  // channels appended so far
        try {
            for (; done < targets.size(); ++done)
                if (targets[done].n > 0) for_channel(names[done], [&] { append(targets[done]); });
        } catch (...) {
            // a chunk is written whole or not at all: the channels already
            // appended get their earlier length back, so that they stay equal
            for (size_t i = 0; i < done; ++i)
                if (targets[i].n > 0 && H5Dset_extent(targets[i].dataset.get(), targets[i].dims.data()) < 0)
                    H5Eclear2(H5E_DEFAULT);
            throw;
        }
        for (Target &t : targets)
            if (!t.type.close() || !t.dataset.close()) raise_library_failure("close a dataset");
    }
    if (!file.close()) raise_library_failure("close the run file " + path);
    return true;
}

}  // namespace vesk::datafile
