// Appending a chunk to channel datasets that already exist: what every chunk
// write of a run after its first one does. It works on h5py's object ids
// (h5o.open, DatasetID.set_extent / write) instead of its Group and Dataset
// objects, which cost several times more per call than the file operations
// themselves. Only the plain case goes this way: an existing run group and
// DATA group, and for every name a dataset of a numeric or boolean type that
// grows along its first axis; anything else takes the general path of
// data_write.
#include "datafile.h"

#include <vector>

namespace vesk::datafile {

namespace {

bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The member `name` of the object `parent` (an h5py object id), opened when
// `name` is a text and the member is of the id type `type`; else none.
py::object open_member(py::handle open, py::handle parent, py::handle name, py::handle type) {
    if (!PyUnicode_CheckExact(name.ptr())) return py::object();
    PyObject *encoded = PyUnicode_AsUTF8String(name.ptr());  // h5py's own encoding of names
    if (!encoded) throw py::error_already_set();
    py::object id = open(parent, py::reinterpret_steal<py::object>(encoded));
    return is_instance(id, type) ? id : py::object();
}

// A dtype that h5py writes from an array of the same dtype without any
// conversion of its own: numbers and booleans, no fields, no sub-arrays.
bool plain_numeric(py::handle dtype) {
    std::string kind = py::str(dtype.attr("kind"));
    if (kind.size() != 1 || std::string("biufc").find(kind[0]) == std::string::npos) return false;
    return dtype.attr("fields").is_none() && dtype.attr("subdtype").is_none();
}

}  // namespace

bool open_plain_datasets(py::object &f, py::handle log_key, py::handle data_name, const py::list &names,
                         std::vector<PlainDataset> &out) {
    out.clear();
    if (names.size() == 0) return false;
    try {
        py::object h5py = mod_attr("h5py");
        py::object open = h5py.attr("h5o").attr("open");
        py::object group_id = h5py.attr("h5g").attr("GroupID");
        py::object dataset_id = h5py.attr("h5d").attr("DatasetID");
        py::object unlimited = h5py.attr("h5s").attr("UNLIMITED");
        py::object run = open_member(open, f.attr("id"), log_key, group_id);
        if (!run) return false;
        py::object group = open_member(open, run, data_name, group_id);
        if (!group) return false;
        py::set seen;
        for (py::handle name : names) {
            if (seen.contains(name)) return false;  // a channel named twice in one chunk
            seen.add(name);
            PlainDataset ds;
            ds.id = open_member(open, group, name, dataset_id);
            if (!ds.id) return false;
            ds.file_type = ds.id.attr("get_type")();
            ds.dtype = ds.file_type.attr("dtype");  // what the dataset's own dtype reads
            if (!plain_numeric(ds.dtype)) return false;
            // growing along the first axis: such a dataset is chunked
            py::object space = ds.id.attr("get_space")();
            ds.shape = space.attr("get_simple_extent_dims")();
            py::tuple most = space.attr("get_simple_extent_dims")(true);
            if (ds.shape.size() == 0 || !py::object(most[0]).equal(unlimited)) return false;
            out.push_back(std::move(ds));
        }
    } catch (py::error_already_set &e) {
        // a missing member, a name the library cannot take, ...: the general
        // path meets the same case and answers it as it always has
        if (!e.matches(PyExc_Exception)) throw;
        out.clear();
        return false;
    }
    return true;
}

void append_rows(const PlainDataset &ds, py::handle rows, py::ssize_t n, const py::tuple &point) {
    py::object h5py = mod_attr("h5py");
    py::ssize_t length = ds.shape[0].cast<py::ssize_t>();
    py::tuple count = py::make_tuple(n) + point;
    py::list start;
    start.append(length);
    for (size_t i = 0; i < point.size(); ++i) start.append(0);
    ds.id.attr("set_extent")(py::make_tuple(length + n) + point);
    py::object fspace = ds.id.attr("get_space")();
    fspace.attr("select_hyperslab")(py::tuple(start), count);
    py::object mspace = h5py.attr("h5s").attr("create_simple")(count);
    // as h5py's own dataset writes do: a C-ordered array, its memory type in
    // h5py's logical form (booleans as the two-valued enumeration); rows of
    // the dataset's own dtype are laid out as its file type
    py::object arr = mod_attr("np").attr("ascontiguousarray")(rows);
    py::object dtype = arr.attr("dtype");
    py::object mtype = dtype.equal(ds.dtype) ? ds.file_type
                                             : h5py.attr("h5t").attr("py_create")(dtype, py::arg("logical") = true);
    ds.id.attr("write")(mspace, fspace, arr, mtype);
}

}  // namespace vesk::datafile
