// Writers of a run group: the sweep values when a run starts, and the channel
// data appended chunk by chunk while it runs (the per-point path of a run).
#include "datafile.h"

#include "vesk/disk_space.h"
#include "vesk/restricted_pickle.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace vesk::datafile {

namespace {

bool numeric_kind(char k) { return k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'c'; }

char kind_of(py::handle dtype) { return dtype.attr("kind").cast<std::string>()[0]; }

// The storage type of texts: the table's entry for str.
py::object text_storage(py::module_ &self) {
    return self.attr("type_shoot")[py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))];
}

// Storage type of a new dataset from all of its first values: the first
// value's storage type, widened so that every value of `arr` fits (integers
// followed by reals store as reals, reals followed by complex as complex).
py::object whole_storage_type(py::module_ &self, py::object &np, py::handle values, py::handle arr) {
    py::object stype = self.attr("decide_type")(values);
    py::object dt;
    try {
        dt = np.attr("dtype")(stype);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return stype;  // left to the file library to refuse
    }
    // bytes, numpy's text scalars: stored as texts are
    const char k = kind_of(dt);
    if (k == 'S' || k == 'U') return text_storage(self);
    py::object have = arr.attr("dtype");
    if (!numeric_kind(k) || !numeric_kind(kind_of(have))) return stype;
    py::object wide = np.attr("result_type")(dt, have);
    if (wide.equal(dt)) return stype;
    return wide;
}

// Bytes an HDF5 chunk of a channel dataset is made to hold at least: enough
// points per chunk that the chunk index and per-chunk reads stay a small part
// of the file size and of the time to read it back, whatever the size of the
// first chunk written (a run's first write usually holds one point).
constexpr py::ssize_t kChunkBytes = 64 * 1024;

// Rows of one HDF5 chunk of a new channel dataset: the points of its first
// data chunk, raised to the points that fill kChunkBytes.
py::ssize_t rows_per_chunk(py::ssize_t first_rows, py::handle point, py::handle dtype) {
    py::ssize_t point_bytes = dtype.attr("itemsize").cast<py::ssize_t>();
    for (py::handle axis : point) point_bytes *= axis.cast<py::ssize_t>();
    if (point_bytes <= 0) return first_rows > 0 ? first_rows : 1;
    py::ssize_t rows = (kChunkBytes + point_bytes - 1) / point_bytes;
    return rows > first_rows ? rows : first_rows;
}

std::string chunk_head(const std::string &fn, const std::string &name) {
    return "-chunk_write-, writing file \"" + fn + "\", the channel name \"" + name + "\"";
}

// `x` converted to `dt` with numpy's warnings of the conversion (values out
// of range, NaN into integers) silenced: the caller compares the result.
py::object quiet_astype(py::object &np, py::handle x, py::handle dt) {
    py::object state = np.attr("errstate")(py::arg("all") = "ignore");
    state.attr("__enter__")();
    py::object conv;
    try {
        conv = x.attr("astype")(dt);
    } catch (...) {
        state.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    state.attr("__exit__")(py::none(), py::none(), py::none());
    return conv;
}

// `arr` converted to `wide`, or none when a value would change: integers
// into reals or complex numbers are checked by converting them back.
py::object exactly_as(py::object &np, py::handle arr, py::handle wide) {
    py::object have = arr.attr("dtype");
    py::object conv = arr.attr("astype")(wide);
    char src = kind_of(have), dst = kind_of(wide);
    if ((src == 'i' || src == 'u') && (dst == 'f' || dst == 'c')) {
        py::object back = quiet_astype(np, dst == 'c' ? conv.attr("real") : conv, have);
        if (!np.attr("array_equal")(back, arr).cast<bool>()) return py::none();
    }
    return conv;
}

// True when `v` is None or holds one (in lists, tuples and object arrays).
bool holds_none(py::handle v, py::object &ndarray, int depth = 0) {
    PyObject *o = v.ptr();
    if (o == Py_None) return true;
    if (depth >= 5) return false;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        for (py::handle item : v)
            if (holds_none(item, ndarray, depth + 1)) return true;
        return false;
    }
    if (!ndarray) ndarray = mod_attr("np").attr("ndarray");
    if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(ndarray.ptr())) && kind_of(v.attr("dtype")) == 'O')
        return holds_none(v.attr("tolist")(), ndarray, depth + 1);
    return false;
}

// `arr` converted to the dataset's element type `dt`, or none when the
// conversion would alter a value (a real into integers, a complex into reals,
// an integer out of range, a real that a narrower real type rounds).
py::object fit_or_none(py::object &np, py::object arr, py::handle dt) {
    py::object have = arr.attr("dtype");
    if (have.equal(dt)) return arr;
    char src = kind_of(have), dst = kind_of(dt);
    if (src == 'O' && dst == 'b') {
        // numpy reads None as false: a channel of booleans takes no None
        py::object ndarray;
        if (holds_none(arr, ndarray)) return py::none();
    }
    if (!numeric_kind(src) || !numeric_kind(dst)) return arr.attr("astype")(dt);
    py::object x = arr;
    if (src == 'c' && dst != 'c') {
        if (!np.attr("all")(np.attr("equal")(arr.attr("imag"), 0)).cast<bool>()) return py::none();
        x = arr.attr("real");
    }
    bool exact = dst == 'b' || dst == 'i' || dst == 'u';
    if (!exact) {
        // integers into reals or complex numbers: only those the type holds exactly
        if (src == 'i' || src == 'u') return exactly_as(np, x, dt);
        if (src == 'b' || np.attr("can_cast")(x.attr("dtype"), dt, "safe").cast<bool>()) return x.attr("astype")(dt);
        // reals or complex numbers into a narrower type (a float32 dataset):
        // only those it holds exactly, NaN included
        py::object conv = quiet_astype(np, x, dt);
        if (!np.attr("array_equal")(conv, x, py::arg("equal_nan") = true).cast<bool>()) return py::none();
        return conv;
    }
    if (np.attr("can_cast")(x.attr("dtype"), dt, "safe").cast<bool>()) return x.attr("astype")(dt);
    py::object conv = quiet_astype(np, x, dt);
    if (!np.attr("array_equal")(conv, x).cast<bool>()) return py::none();
    return conv;
}

// `arr` converted to the dataset's element type `dt`. Values that the
// conversion would alter are refused instead of being stored altered.
py::object fit_to(py::object &np, py::object arr, py::handle dt, const std::string &fn,
                  const std::string &name) {
    py::object conv = fit_or_none(np, arr, dt);
    if (conv.is_none())
        raise(PyExc_ValueError, chunk_head(fn, name) + "\n values change when stored as " + to_str(dt) +
                                    " , input is <" + to_str(arr.attr("dtype")) + "> \n");
    return conv;
}

// The wider numeric type (numpy's promotion) that a dataset of type `dt`
// takes for the values `arr`, or none when it keeps its type: a channel whose
// values widen (bool, then integers, then reals, then complex numbers) keeps
// every value as it was measured.
py::object widened_type(py::object &np, py::handle dt, py::handle arr) {
    py::object have = arr.attr("dtype");
    if (have.equal(dt) || !numeric_kind(kind_of(dt)) || !numeric_kind(kind_of(have))) return py::none();
    py::object wide = np.attr("result_type")(dt, have);
    if (wide.equal(dt)) return py::none();
    return wide;
}

// Runs the part of a chunk write that concerns one channel. An error of numpy
// or of the file library gets a context line naming the run file and the
// channel and keeps its kind; the chunk checks already name both.
template <typename F>
void for_channel(const std::string &fn, py::handle name, F &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_AssertionError)) throw;
        if (py::str(e.value()).attr("startswith")("-chunk_write-").cast<bool>()) throw;
        raise_annotated(e, chunk_head(fn, to_str(name)) + "\n");
    }
}

// One channel of a data chunk, checked before anything is written.
struct ChannelPlan {
    py::object name;
    py::object rows;     // the values, converted to the dataset's element type
    py::object dataset;  // existing dataset, or none until created
    py::object stype;    // storage type of a dataset still to be created
    py::ssize_t chunk_rows = 0;  // points per HDF5 chunk of a dataset still to be created
    py::tuple point;     // point shape
    py::ssize_t n = 0;   // points in this chunk
    bool create = false;
    py::object wide;     // wider type the existing dataset takes, or none
    py::object earlier;  // its rows so far, converted to that type
    bool mixed_texts = false;  // rows read with texts as UTF-8 among bytes (read_rows)
};

// Texts longer than this are never a number's text (a complex number written
// with every digit takes about 50 characters): numpy is not asked to read
// them as numbers.
constexpr Py_ssize_t kLongestNumberText = 64;

// True when `v` is a text (str or bytes, numpy's scalars of them included, or
// an array of them) longer than kLongestNumberText: its length (an array's
// entry width) and unit. `ndarray` is numpy's array type, found when needed.
bool long_text(PyObject *v, py::object &ndarray, Py_ssize_t &length, const char *&unit) {
    if (PyFloat_Check(v) || PyLong_Check(v)) return false;
    if (PyUnicode_Check(v)) {
        length = PyUnicode_GetLength(v);
        unit = "characters";
    } else if (PyBytes_Check(v)) {
        length = PyBytes_GET_SIZE(v);
        unit = "bytes";
    } else {
        if (!ndarray) ndarray = mod_attr("np").attr("ndarray");
        if (!PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(ndarray.ptr()))) return false;
        py::object dtype = py::reinterpret_borrow<py::object>(v).attr("dtype");
        const char kind = kind_of(dtype);
        if (kind != 'S' && kind != 'U') return false;
        length = dtype.attr("itemsize").cast<Py_ssize_t>() / (kind == 'U' ? 4 : 1);
        unit = kind == 'U' ? "characters" : "bytes";
    }
    return length > kLongestNumberText;
}

// The UTF-8 form of the text `text`, cut to at most `width` bytes at a
// character boundary. Lone surrogates (undecodable bytes a text was read
// with) are written as their escapes.
py::bytes utf8_cut(py::handle text, Py_ssize_t width) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    py::object held;
    if (!s) {
        PyErr_Clear();
        held = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
        s = PyBytes_AS_STRING(held.ptr());
        n = PyBytes_GET_SIZE(held.ptr());
    }
    if (n > width) {
        n = width;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // no character split
    }
    return py::bytes(s, static_cast<size_t>(n));
}

// `v` with every text in it (nested in lists, tuples and text arrays) as its
// UTF-8 bytes cut to `width`: what a dataset of texts of that width takes.
py::object texts_as_utf8(py::handle v, Py_ssize_t width, py::object &ndarray, int depth = 0) {
    PyObject *o = v.ptr();
    if (PyUnicode_Check(o)) return utf8_cut(v, width);
    if (depth < 5 && (PyList_Check(o) || PyTuple_Check(o))) {
        py::list out(0);
        for (py::handle item : v) out.append(texts_as_utf8(item, width, ndarray, depth + 1));
        return out;
    }
    if (!ndarray) ndarray = mod_attr("np").attr("ndarray");
    if (depth < 5 && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(ndarray.ptr()))) {
        const char k = kind_of(v.attr("dtype"));
        if (k == 'U' || k == 'O') return texts_as_utf8(v.attr("tolist")(), width, ndarray, depth + 1);
    }
    return py::reinterpret_borrow<py::object>(v);
}

// `values` as numpy reads them. Numpy reads bytes among texts as ASCII
// texts, and refuses bytes that are not ASCII (an answer in another
// encoding): such values are read with every text as its UTF-8 bytes, the
// bytes as they are, and `mixed` is set, so that the texts can be cut again
// to the width of the dataset that takes them.
py::object read_rows(py::handle asarray, py::handle values, py::object &ndarray, bool &mixed) {
    try {
        return asarray(values);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    }
    mixed = true;
    return asarray(texts_as_utf8(values, PY_SSIZE_T_MAX, ndarray));
}

// Refuses a chunk entry that holds None where texts are stored: numpy would
// store the text "None", which an instrument may answer as well.
void refuse_none_in_texts(const std::string &fn, py::handle name, py::handle column, py::object &ndarray) {
    Py_ssize_t row = -1, i = 0;
    for (py::handle item : column) {
        if (holds_none(item, ndarray)) {
            row = i;
            break;
        }
        ++i;
    }
    if (row < 0) return;
    raise(PyExc_ValueError, chunk_head(fn, to_str(name)) + "\n None is not a text , input holds None in row " +
                                std::to_string(row) + " \n");
}

}  // namespace

bool integers_altered(py::handle column, py::handle arr) {
    const char k = kind_of(arr.attr("dtype"));
    if (k != 'f' && k != 'c') return false;
    py::object integer;
    return first_integer_reals_round(column, integer) >= 0;
}

namespace {

// Refuses the values under `head` (a chunk entry, a sweep) that hold the
// integer `integer` in row `row`, which the type `dtype` does not hold.
[[noreturn]] void refuse_integer(const std::string &head, py::handle dtype, py::handle integer, Py_ssize_t row) {
    std::string shown;
    bounded_repr_into(integer, 80, shown);
    raise(PyExc_ValueError, head + "\n values change when stored as " + to_str(dtype) + " , input holds the integer " +
                                shown + " in row " + std::to_string(row) + " \n");
}

// Refuses a chunk entry that numpy read as reals (or complex numbers) while
// it holds integers those do not hold exactly: the same values given in two
// chunks would be refused by the dataset of the first.
void refuse_altered_integers(const std::string &fn, const std::string &name, py::handle column, py::handle arr) {
    const char k = kind_of(arr.attr("dtype"));
    if (k != 'f' && k != 'c') return;
    py::object integer;
    Py_ssize_t row = first_integer_reals_round(column, integer);
    if (row >= 0) refuse_integer(chunk_head(fn, name), arr.attr("dtype"), integer, row);
}

// The row of the first integer of the list or tuple `values` that 64-bit
// integers of numpy's kind `k` ('i' or 'u') do not hold, or -1.
Py_ssize_t first_integer_beyond_64_bits(py::handle values, char k, py::object &found) {
    py::object lo = steal(k == 'u' ? PyLong_FromLong(0) : PyLong_FromLongLong(LLONG_MIN));
    py::object hi = steal(k == 'u' ? PyLong_FromUnsignedLongLong(ULLONG_MAX) : PyLong_FromLongLong(LLONG_MAX));
    return first_integer_where(values, found, [&](const py::object &n) { return n < lo || n > hi; });
}

// The values of the sweep `name` as its dataset of storage type `stype`
// takes them (`arr`: as numpy read them): texts as their UTF-8 bytes cut to
// the entry width, as channel texts are; numbers as they are, refused when
// the dataset would not hold one of them exactly.
py::object sweep_data(py::object &np, const std::string &fn, py::handle name, py::handle values, py::handle arr,
                      py::handle stype, py::object &ndarray) {
    py::object dt;
    try {
        dt = np.attr("dtype")(stype);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::reinterpret_borrow<py::object>(values);  // left to the file library to refuse
    }
    const char k = kind_of(dt);
    if (k == 'S') return texts_as_utf8(values, dt.attr("itemsize").cast<Py_ssize_t>(), ndarray);
    py::object integer;
    Py_ssize_t row = -1;
    if (k == 'f' || k == 'c') row = first_integer_reals_round(values, integer);
    if ((k == 'i' || k == 'u') && kind_of(arr.attr("dtype")) == 'O') row = first_integer_beyond_64_bits(values, k, integer);
    if (row >= 0)
        refuse_integer("-vol_write-, writing file \"" + fn + "\", the sweep name \"" + to_str(name) + "\"", dt,
                       integer, row);
    return py::reinterpret_borrow<py::object>(values);
}

// The numpy type of a new dataset of storage type `stype`, refused with the
// channel and the value type when the run file has no form for it.
py::object storable_dtype(py::module_ &self, py::object &np, py::handle stype, const std::string &fn, const std::string &name) {
    try {
        py::object dt = np.attr("dtype")(stype);
        self.attr("h5py").attr("h5t").attr("py_create")(dt, py::arg("logical") = true);
        return dt;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        std::string type = PyType_Check(stype.ptr()) ? reinterpret_cast<PyTypeObject *>(stype.ptr())->tp_name
                                                     : to_str(stype);
        raise(PyExc_TypeError, chunk_head(fn, name) + "\n the run file has no storage type (dtype) for values of "
                                   "type " + type + " \n");
    }
}

// Replaces the dataset of `p` by one of its wider type, with the same shape,
// chunks and maximum shape and its earlier rows converted; returns it.
py::object widen_dataset(py::object &group, ChannelPlan &p) {
    py::object old = p.dataset;
    py::str spare = py::str(p.name) + py::str(".widening");
    for (int i = 1; group.contains(spare); ++i) spare = py::str(p.name) + py::str(".widening-" + std::to_string(i));
    py::object made = group.attr("create_dataset")(spare, py::arg("shape") = old.attr("shape"),
                                                   py::arg("chunks") = old.attr("chunks"),
                                                   py::arg("maxshape") = old.attr("maxshape"),
                                                   py::arg("dtype") = p.wide);
    if (py::len(p.earlier) > 0) made[py::make_tuple(py::ellipsis())] = p.earlier;
    group.attr("__delitem__")(p.name);
    group.attr("move")(spare, p.name);
    return group[p.name];
}

}  // namespace

void refuse_long_text(const std::string &fn, py::handle name, py::handle column,
                      const std::function<char()> &stored_kind) {
    py::object ndarray;
    Py_ssize_t length = 0, row = -1;
    const char *unit = "";
    PyObject *c = column.ptr();
    if (PyList_Check(c) || PyTuple_Check(c)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(c); ++i)
            if (long_text(PySequence_Fast_GET_ITEM(c, i), ndarray, length, unit)) {
                row = i;
                break;
            }
        if (row < 0) return;
    } else if (!long_text(c, ndarray, length, unit)) {
        return;
    }
    if (!numeric_kind(stored_kind())) return;
    raise(PyExc_ValueError, chunk_head(fn, to_str(name)) +
                                "\n texts can not be stored as numbers , input holds a text of " +
                                std::to_string(length) + " " + unit +
                                (row < 0 ? std::string() : " in row " + std::to_string(row)) + " \n");
}

void register_vol_write(py::module_ &m) {
    def_function(m, "vol_write", [](py::object fn, py::object vols, py::object log_key) {
        check_exact_str(fn, "fn");
        check_exact_dict(vols, "vols");
        check_exact_str(log_key, "log_key");
        RunFileTurn turn(fn, true);
        py::module_ self = self_module();
        py::object np = self.attr("np");
        py::object get_iter = self.attr("cm").attr("get_iter");
        py::object vols_name = self.attr("NAME_OF_VOLS");
        const std::string path = to_str(fn);
        py::object ndarray;
        require_space(path, 0);
        with_run_file(fn, "a", [&](py::object &f) {
            py::object run = f.contains(log_key) ? py::object(f[log_key])
                                                 : f.attr("create_group")(log_key);
            py::object vg = run.contains(vols_name) ? py::object(run[vols_name])
                                                    : run.attr("create_group")(vols_name);
            py::list entries = py::dict(vols).attr("items")();
            for (py::handle item : entries) {
                py::object name = item[py::int_(0)];
                py::object definition = item[py::int_(1)];
                if (vg.contains(name)) vg.attr("__delitem__")(name);
                py::object values = get_iter(definition);
                bool mixed = false;
                py::object arr = read_rows(np.attr("asarray"), values, ndarray, mixed);
                py::object stype = whole_storage_type(self, np, mixed ? arr : values, arr);
                py::object data = sweep_data(np, path, name, values, arr, stype, ndarray);
                vg.attr("create_dataset")(name, py::make_tuple(py::len(values)),
                                          py::arg("dtype") = stype, py::arg("data") = data);
            }
        });
    }, py::arg("fn"), py::arg("vols"), py::arg("log_key"));
}

void register_data_write(py::module_ &m) {
    // Appends one chunk: entry i of `chunked_data` holds the rows of the
    // channel `chunked_names[i]`. Every channel is checked before the first
    // row is written, so a refused chunk leaves the file as it was.
    def_function(m, "data_write", [](py::object fn, py::object chunked_data, py::object chunked_names,
                                     py::object log_key) {
        check_exact_str(fn, "fn");
        check_exact_list(chunked_names, "chunked_names");
        check_exact_str(log_key, "log_key");
        RunFileTurn turn(fn, true);  // a whole chunk, never half of it, for a reader in this process
        py::module_ self = self_module();
        py::object np = self.attr("np");
        py::object asarray = np.attr("asarray");

        py::list names = py::reinterpret_borrow<py::list>(chunked_names);
        const size_t count = names.size();
        py::object ndarray;
        std::vector<ChannelPlan> plans(count);
        std::vector<py::tuple> shapes(count);
        std::vector<py::object> values(count);

        const std::string path = to_str(fn);
        py::object data_name = self.attr("DATA_MATRIX_NAME");
        // a run's usual chunk: straight to the datasets (see appends.cpp)
        auto runner = [&path](py::handle name, const std::function<void()> &body) { for_channel(path, name, body); };
        if (append_plain(fn, chunked_data, names, log_key, data_name, runner)) return;
        with_run_file(fn, "a", [&](py::object &f) {
            // The chunk is looked at only once the file is open, so a busy
            // file is reported as busy whatever the chunk holds.
            py::object run = py::none(), group = py::none();
            if (f.contains(log_key)) run = f[log_key];
            if (!run.is_none() && run.contains(data_name)) group = run[data_name];
            for (size_t i = 0; i < count; ++i) {
                plans[i].name = names[i];
                for_channel(path, names[i], [&]() {
                    values[i] = chunked_data[py::int_(i)];
                    refuse_long_text(path, names[i], values[i], [&]() -> char {
                        // the dataset's type, or the type the channel's first
                        // entry in this chunk gives a dataset still to be made
                        if (!group.is_none() && group.contains(names[i])) {
                            py::object dtype = py::getattr(group[names[i]], "dtype", py::none());
                            return dtype.is_none() ? 0 : kind_of(dtype);
                        }
                        size_t first = 0;
                        while (!names[first].equal(names[i])) ++first;
                        try {
                            return kind_of(np.attr("dtype")(self.attr("decide_type")(chunked_data[py::int_(first)])));
                        } catch (py::error_already_set &e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            return 0;  // the write says what is wrong with it
                        }
                    });
                    plans[i].rows = read_rows(asarray, values[i], ndarray, plans[i].mixed_texts);
                    refuse_altered_integers(path, to_str(names[i]), values[i], plans[i].rows);
                    shapes[i] = plans[i].rows.attr("shape");
                });
            }

            // texts for a dataset of texts: their UTF-8 bytes, cut to its width
            auto as_texts = [&](ChannelPlan &p, py::handle dt, py::handle given) {
                if (kind_of(dt) != 'S') return;
                const char have = kind_of(p.rows.attr("dtype"));
                if (have == 'O') refuse_none_in_texts(path, p.name, given, ndarray);
                if (have != 'U' && have != 'O' && !p.mixed_texts) return;
                const Py_ssize_t width = dt.attr("itemsize").cast<Py_ssize_t>();
                p.rows = asarray(texts_as_utf8(given, width, ndarray));
            };

            py::dict planned;  // name -> index of its first plan in this chunk
            py::set existing;  // names of existing datasets planned so far
            for (size_t i = 0; i < count; ++i) for_channel(path, names[i], [&]() {
                ChannelPlan &p = plans[i];
                const py::tuple &s = shapes[i];
                std::string name = to_str(p.name);
                if (s.size() == 0) {
                    vassert(false, chunk_head(path, name) + ", shape not storable as " + to_repr(s) + "\n");
                    raise(PyExc_IndexError, "tuple index out of range");
                }
                p.n = s[0].cast<py::ssize_t>();
                p.point = py::tuple(s[py::slice(1, s.size(), 1)]);

                py::tuple dshape;
                py::object dtype;
                bool have = false;
                if (planned.contains(p.name)) {
                    ChannelPlan &first = plans[planned[p.name].cast<size_t>()];
                    dshape = py::tuple(py::make_tuple(0) + first.point);
                    dtype = first.rows.attr("dtype");
                    have = true;
                } else if (!group.is_none() && group.contains(p.name)) {
                    p.dataset = group[p.name];
                    dshape = p.dataset.attr("shape");
                    dtype = p.dataset.attr("dtype");
                    have = true;
                }
                if (have) {
                    // messages are formed only for a chunk that fails
                    const bool same_rank = s.size() == dshape.size();
                    if (!same_rank)
                        vassert(false, chunk_head(path, name) + "\n chunk dimention changed , input is <" +
                                           to_repr(s) + "> , dataset is <" + to_repr(dshape) + "> \n");
                    py::tuple dpoint(dshape[py::slice(1, dshape.size(), 1)]);
                    const bool same_point = p.point.equal(dpoint);
                    if (!same_point)
                        vassert(false, chunk_head(path, name) + "\n chunk sub dimention must be same , input is <" +
                                           to_repr(p.point) + "> , dataset is <" + to_repr(dpoint) + "> \n");
                    // a name given twice in one chunk keeps its type
                    const bool once = !existing.contains(p.name);
                    existing.add(p.name);
                    if (same_rank && same_point) {
                        as_texts(p, dtype, values[i]);
                        py::object fitted = fit_or_none(np, p.rows, dtype);
                        // values the stored type would alter: the dataset takes
                        // the wider type when every value, stored or new, keeps
                        py::object wide = fitted.is_none() && p.dataset && once
                                              ? widened_type(np, dtype, p.rows) : py::none();
                        if (!wide.is_none()) {
                            py::object earlier = exactly_as(np, p.dataset[py::make_tuple()], wide);
                            fitted = earlier.is_none() ? py::none() : exactly_as(np, p.rows, wide);
                            if (!fitted.is_none()) {
                                p.wide = wide;
                                p.earlier = earlier;
                            }
                        }
                        p.rows = fitted.is_none() ? fit_to(np, p.rows, dtype, path, name) : fitted;
                    }
                } else {
                    p.create = true;
                    // bytes among texts: typed as the bytes they are read as
                    p.stype = whole_storage_type(self, np, p.mixed_texts ? p.rows : values[i], p.rows);
                    py::object dt = storable_dtype(self, np, p.stype, path, name);
                    as_texts(p, dt, values[i]);
                    p.rows = fit_to(np, p.rows, dt, path, name);
                    p.chunk_rows = rows_per_chunk(p.n, p.point, dt);
                    planned[p.name] = py::int_(i);
                }
            });

            // HDF5 does not survive running out of space in the middle of a
            // write: the chunk is written only when it fits with a margin
            uint64_t bytes = 0;
            for (const ChannelPlan &p : plans) bytes += p.rows.attr("nbytes").cast<uint64_t>();
            require_space(path, bytes);

            if (run.is_none()) run = f.attr("create_group")(log_key);
            if (group.is_none()) group = run.attr("create_group")(data_name);
            py::object unlimited = py::make_tuple(py::none());
            // (dataset, length before) of every channel grown so far
            std::vector<std::pair<py::object, py::ssize_t>> grown;
            try {
                for (size_t i = 0; i < count; ++i) for_channel(path, names[i], [&]() {
                    ChannelPlan &p = plans[i];
                    py::object ds = p.dataset;
                    if (p.create) {
                        ds = group.attr("create_dataset")(
                            p.name, py::arg("shape") = py::make_tuple(0) + p.point,
                            py::arg("chunks") = py::make_tuple(p.chunk_rows) + p.point,
                            py::arg("maxshape") = unlimited + p.point, py::arg("dtype") = p.stype);
                    } else if (!ds) {
                        ds = group[p.name];  // a channel named twice in one chunk
                    } else if (p.wide) {
                        ds = widen_dataset(group, p);
                    }
                    if (p.n == 0) return;
                    py::ssize_t length = py::tuple(ds.attr("shape"))[0].cast<py::ssize_t>();
                    ds.attr("resize")(py::make_tuple(length + p.n) + p.point);
                    grown.emplace_back(ds, length);
                    ds[py::slice(length, length + p.n, 1)] = p.rows;
                });
            } catch (...) {
                // a chunk is written whole or not at all: the channels already
                // grown get their earlier length back, latest first (a name
                // given twice returns to its first length), so they stay equal
                for (auto it = grown.rbegin(); it != grown.rend(); ++it) {
                    try {
                        py::tuple shape = it->first.attr("shape");
                        py::list back(shape);
                        back[0] = py::int_(it->second);
                        it->first.attr("resize")(py::tuple(back));
                    } catch (py::error_already_set &) {
                    }
                }
                throw;
            }
        });
    }, py::arg("fn"), py::arg("chunked_data"), py::arg("chunked_names"), py::arg("log_key"));
}

}  // namespace vesk::datafile
