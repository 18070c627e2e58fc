// Chunk writes of the run loops: the write of the pending chunk when it is
// due and at the end of a call, the watch over the run file between writes,
// and what becomes of the completed points when a call ends with an error.
//
// The run file is watched cheaply: the loop remembers the file it writes to
// (device and inode) and how the file looked after its own last write (size
// and change times). Before every write one stat() tells whether the file at
// the path is still that file and whether anyone else has written to it; only
// then is the file opened to see that the run's group, its DATA group and
// every channel's dataset are still there with the rows the run wrote. The
// first write of a run creates the datasets; a later one never does.
//
// When a call ends with an error, the points every recorded channel holds
// completely are kept: in the run file when the error came from elsewhere and
// the file takes them, else in a recovery file beside it (or in the system's
// temporary directory when that is impossible), laid out like a run file:
// the name lists, the run group with its VOLS and DATA, the channel datasets
// made as the run file's are, and the run index of its first point. It is
// made in a folder of this user's own and then given the first free name,
// so that nothing another user planted there is followed or replaced. Values
// the run's datasets cannot take (a text where numbers were recorded) are
// never stored: the recovery file holds the points before the first of them.
// A Ctrl-C while the points are kept only ends the wait for a busy run file:
// it reaches the script once they are in a file.
#include "root/root.h"
#include "run/run.h"

#include "vesk/safe_files.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vesk::exproot {

namespace run_detail {

namespace {

// True when the chunk write failed because the run file is open elsewhere in
// this process (a reader in another thread, a notebook cell reading it): the
// HDF5 library then refuses the write with its own OSError, without errno,
// where another process's reader gives BlockingIOError.
bool open_in_this_process(py::error_already_set &err) {
    if (!err.matches(PyExc_OSError) || err.matches(PyExc_BlockingIOError) || err.matches(PyExc_FileExistsError))
        return false;
    py::object value = err.value();
    if (!py::getattr(value, "errno", py::none()).is_none()) return false;
    return to_str(py::str(value)).find("file is already open for") != std::string::npos;
}

long long nanoseconds(const timespec &t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// stat() of `path`: false when nothing is there (the file or a directory on
// its way is gone); other failures raise the system's error.
bool stat_of(const std::string &path, struct stat &st) {
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The file `st` tells of, as the watch keeps it.
void remember(RunFileWatch &watch, const struct stat &st) {
    watch.known = true;
    watch.dev = st.st_dev;
    watch.ino = st.st_ino;
    watch.size = st.st_size;
    watch.mtime_ns = nanoseconds(st.st_mtim);
    watch.ctime_ns = nanoseconds(st.st_ctim);
}

// True when `st` tells of the file the watch keeps, unchanged.
bool unchanged(const RunFileWatch &watch, const struct stat &st) {
    return st.st_size == watch.size && nanoseconds(st.st_mtim) == watch.mtime_ns &&
           nanoseconds(st.st_ctim) == watch.ctime_ns;
}

[[noreturn]] void not_the_run_file(py::handle file, const std::string &what) {
    raise(PyExc_OSError, "the run file \"" + to_str(file) + "\" is no longer the run's file: " + what);
}

// The first `n` rows of every column of `rows`, as a new list.
py::list head_rows(py::handle rows, Py_ssize_t n) {
    py::list out;
    py::object cut = steal(PySlice_New(nullptr, py::int_(n).ptr(), nullptr));
    for (py::handle column : rows) out.append(py::reinterpret_borrow<py::object>(column)[cut]);
    return out;
}

constexpr int kMostRecoveryNames = 10000;  // numbered recovery names tried beside the first

bool is_os_error(py::error_already_set &e) { return e.matches(PyExc_OSError); }

// Removes the file `path`; never raises and runs no Python code.
void remove_file(py::handle path) noexcept {
    PyObject *bytes = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &bytes)) {
        ::unlink(PyBytes_AS_STRING(bytes));
        Py_DECREF(bytes);
    }
    PyErr_Clear();  // only a path that is no path text: nothing to remove
}

// The most bytes a text in `v` (texts, bytes, lists, tuples and arrays of
// them) takes in the run file: texts are stored as UTF-8.
Py_ssize_t longest_text_bytes(py::handle v, py::object &ndarray, int depth = 0) {
    PyObject *o = v.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        if (PyUnicode_AsUTF8AndSize(o, &n)) return n;
        PyErr_Clear();
        return PyUnicode_GetLength(o) * 4;  // lone surrogates: escaped, longer still
    }
    if (PyBytes_Check(o)) return PyBytes_GET_SIZE(o);
    if (depth > 4) return 0;
    Py_ssize_t most = 0;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        for (py::handle item : v) most = std::max(most, longest_text_bytes(item, ndarray, depth + 1));
        return most;
    }
    if (!ndarray) ndarray = py::module_::import("numpy").attr("ndarray");
    if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(ndarray.ptr()))) {
        const std::string kind = to_str(v.attr("dtype").attr("kind"));
        if (kind == "U" || kind == "S" || kind == "O") return longest_text_bytes(v.attr("tolist")(), ndarray, depth + 1);
    }
    return 0;
}

// Texts of a written chunk longer than their channel's text entries (64
// bytes in a run file) are kept cut to their first bytes, as the run file's
// layout has it: said once per run and channel. `layout` is the watch's
// (dtype, point shape, chunks) per channel; only text channels are looked at.
void say_cut_texts(py::handle self, py::handle layout, py::handle chunk) {
    if (!layout || py::len(layout) == 0) return;
    py::list names = self.attr("CHANNEL_NAMES");
    py::object ndarray;
    Py_ssize_t i = 0;
    const Py_ssize_t n = std::min<Py_ssize_t>(py::len(layout), py::len(names));
    for (py::handle column : chunk) {
        if (i >= n) break;
        py::object dtype = py::reinterpret_borrow<py::tuple>(layout[py::int_(i)])[0];
        if (to_str(dtype.attr("kind")) == "S" && py::len(column) > 0) {
            const Py_ssize_t width = dtype.attr("itemsize").cast<Py_ssize_t>();
            if (longest_text_bytes(column, ndarray) > width &&
                first_run_report(self, py::make_tuple(py::str("TEXT CUT"), names[py::int_(i)])))
                runtime_warning(py::str("the channel \"{}\" of run {} of {} gave texts longer than {} bytes, the "
                                        "most a text of the run file keeps: they are stored cut to their first "
                                        "{} bytes")
                                    .format(names[py::int_(i)], self.attr("LOG_KEY"), self.attr("DATA_FILE"),
                                            width, width));
        }
        ++i;
    }
}

}  // namespace

// ------------------------------------------------------------------ the watch

bool busy_run_file(py::error_already_set &err) {
    return err.matches(PyExc_FileExistsError) || err.matches(PyExc_BlockingIOError) || open_in_this_process(err);
}

void run_file_deleted(py::handle self, py::handle file) {
    raise(PyExc_FileNotFoundError, "the run file \"" + to_str(file) +
                                       "\" is no longer the run's file: it was deleted (with the run group \"" +
                                       to_str(self.attr("LOG_KEY")) + "\" and the points written there)");
}

void run_file_replaced(py::handle self, py::handle file) {
    not_the_run_file(file, "another file has taken its place (the run group \"" + to_str(self.attr("LOG_KEY")) +
                               "\" and the points written there are not in it)");
}

void Measurer::watch_run_file() {
    watch_ = RunFileWatch();
    py::object file = py::getattr(self_, "DATA_FILE", py::none());
    if (!PyUnicode_Check(file.ptr())) return;  // no run file: the writes say what is wrong
    watch_.path = file;
    watch_.path_bytes = py::module_::import("os").attr("fsencode")(file).cast<std::string>();
    struct stat st;
    if (stat_of(watch_.path_bytes, st)) remember(watch_, st);
}

void Measurer::look_into(py::handle file, bool learn) {
    py::object df = datafile_module();
    py::list names = self_.attr("CHANNEL_NAMES");
    py::object key = self_.attr("LOG_KEY");
    py::object data_name = df.attr("DATA_MATRIX_NAME");
    py::object h5py = df.attr("h5py");
    py::object group_type = h5py.attr("Group"), dataset_type = h5py.attr("Dataset");
    py::object f = h5py.attr("File")(file, "r");
    closing(f, [&] {
        const std::string where = "\"" + to_str(key) + "/" + to_str(data_name) + "\"";
        py::object run = f.contains(key) ? py::object(f[key]) : py::object(py::none());
        if (!run.is_none() && !py::isinstance(run, group_type)) run = py::none();
        py::object group = (!run.is_none() && run.contains(data_name)) ? py::object(run[data_name]) : py::none();
        if (!group.is_none() && !py::isinstance(group, group_type)) group = py::none();
        // the run start made the run group
        if (run.is_none()) not_the_run_file(file, "the run group \"" + to_str(key) + "\" is missing");
        if (learn) {
            // the run's datasets are there once one of them is (a run without
            // recorded channels: once its DATA group is)
            bool any = !group.is_none() && names.size() == 0;
            for (py::handle name : names)
                if (!group.is_none() && group.contains(name)) any = true;
            if (!any) return;
        } else if (!watch_.made) {
            return;  // nothing written yet: the first write makes the run's datasets
        }
        if (group.is_none()) not_the_run_file(file, "the group " + where + " of the run's data is missing");
        std::vector<long long> rows;
        py::list layout;
        for (py::handle name : names) {
            py::object ds = group.contains(name) ? py::object(group[name]) : py::object(py::none());
            if (ds.is_none() || !py::isinstance(ds, dataset_type))
                not_the_run_file(file, "the dataset of the channel \"" + to_str(name) + "\" in " + where + " is missing");
            py::tuple shape = ds.attr("shape");
            long long n = shape.size() ? shape[0].cast<long long>() : 0;
            if (!learn && rows.size() < watch_.rows.size() && n != watch_.rows[rows.size()])
                not_the_run_file(file, "the dataset of the channel \"" + to_str(name) + "\" in " + where + " holds " +
                                           std::to_string(n) + " points where the run wrote " +
                                           std::to_string(watch_.rows[rows.size()]));
            rows.push_back(n);
            if (learn)
                layout.append(py::make_tuple(ds.attr("dtype"), shape[py::slice(1, shape.size(), 1)], ds.attr("chunks")));
        }
        if (learn) {
            watch_.rows = std::move(rows);
            watch_.layout = layout;
            watch_.made = true;
        }
    });
}

void Measurer::check_run_file(py::handle file) {
    if (!watch_.path || (file.ptr() != watch_.path.ptr() && !py::reinterpret_borrow<py::object>(file).equal(watch_.path)))
        watch_run_file();  // the loop writes to another file now: watched from here on
    if (!watch_.path) return;
    struct stat st;
    // the run start made the run file with the run group: a write never
    // makes it anew
    if (!stat_of(watch_.path_bytes, st)) run_file_deleted(self_, file);
    if (!watch_.known) remember(watch_, st);  // it appeared after the call began
    if (st.st_dev != watch_.dev || st.st_ino != watch_.ino) run_file_replaced(self_, file);
    if (watch_.looked && unchanged(watch_, st)) return;  // as the loop's last write left it
    // first write of the call, or someone else wrote to the file: a look inside
    look_into(file, !watch_.looked);
    watch_.looked = true;
}

void Measurer::note_written(py::handle chunk) {
    if (!watch_.path) return;
    try {
        if (watch_.made) {
            size_t i = 0;
            for (py::handle column : chunk) {
                if (i < watch_.rows.size()) watch_.rows[i] += static_cast<long long>(py::len(column));
                ++i;
            }
        } else {
            // the write made the run's datasets: their rows and layout
            look_into(watch_.path, true);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt passes; a failure leaves the next look to tell
    }
    try {
        struct stat st;
        if (stat_of(watch_.path_bytes, st)) remember(watch_, st);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// ------------------------------------------------------------------ writes

bool Measurer::try_write(py::handle chunk) {
    py::object file = self_.attr("DATA_FILE");
    py::object data_write = datafile_module().attr("data_write");
    InterruptHold hold;
    try {
        check_run_file(file);
        data_write(file, chunk, self_.attr("CHANNEL_NAMES"), self_.attr("LOG_KEY"));
    } catch (py::error_already_set &err) {
        if (busy_run_file(err)) {
            vprint(err.matches(PyExc_FileExistsError) ? "hdf5 file writing IO temporarily not existing"
                                                      : "hdf5 file writing IO temporarily blocked");
            hold.release();
            return false;
        }
        refused_ = true;  // the run file did not take the chunk: no further attempt
        hold.release();   // a Ctrl-C during the attempt ends the call as an interrupt
        throw;
    }
    self_.attr("CHUNK") = empl(self_.attr("lcm").cast<Py_ssize_t>());
    pending_ = 0;
    note_written(chunk);
    hold.release();  // the chunk is written: a Ctrl-C now ends the run
    say_cut_texts(self_, watch_.layout, chunk);
    return true;
}

void Measurer::write_if_due(py::handle ri) {
    if (pending_ <= 0) return;
    py::object cz = get_attr(self_, n_cz_);
    int due = -1;
    if (PyLong_CheckExact(ri.ptr()) && PyLong_CheckExact(cz.ptr())) {
        // the usual case in machine integers: Python's modulo, sign of the divisor
        int overflow = 0;
        long long a = PyLong_AsLongLongAndOverflow(ri.ptr(), &overflow);
        long long b = overflow ? 0 : PyLong_AsLongLongAndOverflow(cz.ptr(), &overflow);
        if (!overflow && b != 0 && a != LLONG_MIN) {
            long long r = a % b;
            if (r != 0 && ((r < 0) != (b < 0))) r += b;
            due = r == 0;
        }
    }
    if (due < 0) {
        py::object rest = py::reinterpret_steal<py::object>(PyNumber_Remainder(ri.ptr(), cz.ptr()));
        if (!rest) throw py::error_already_set();
        due = PyObject_RichCompareBool(rest.ptr(), zero_.ptr(), Py_EQ);
        if (due < 0) throw py::error_already_set();
    }
    if (!due) return;
    try_write(self_.attr("CHUNK"));
}

void Measurer::final_write() {
    try {
        while (pending_ > 0)
            if (!try_write(self_.attr("CHUNK"))) sleep_for(0.5);
    } catch (abi::__forced_unwind &) {
        throw;  // the interpreter ends this thread: nothing of Python may run
    } catch (...) {
        fail();
    }
}

// ------------------------------------------------------------------ salvage

struct Measurer::Salvage {
    Py_ssize_t complete = 0;  // completed points that were not in the run file
    bool in_run_file = false; // they went to the run file after all
    bool busy = false;        // the run file stayed busy
    py::object path;          // the recovery file that holds them
    Py_ssize_t stored = 0;    // points it holds
    std::string trouble;      // why no recovery file could be written
    py::object escaped;       // an error beyond Exception (SystemExit, ...) that came meanwhile
};

Measurer::Salvage Measurer::salvage(bool interrupted) noexcept {
    Salvage out;
    if (pending_ <= 0) return out;
    // the error that ends the call is held by the caller; work with a clean
    // error indicator and leave it clean
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        py::object chunk = self_.attr("CHUNK");
        Py_ssize_t complete = -1;
        for (py::handle column : chunk) {
            Py_ssize_t n = py::len(column);
            if (complete < 0 || n < complete) complete = n;
        }
        if (complete > 0) {
            out.complete = complete;
            py::list rows = head_rows(chunk, complete);
            // an error from elsewhere: the run file takes the points when it can
            // (a Ctrl-C, the one that ended the call or one held by fail(),
            // cuts the waits for a busy file short: the points then go to a
            // recovery file at once)
            for (int attempt = 0;
                 attempt < 10 && !refused_ && pending_ > 0 && (attempt == 0 || !InterruptHold::signal_came());
                 ++attempt) {
                bool written = false;
                try {
                    written = try_write(rows);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    break;  // the file refuses them (refused_)
                }
                if (!written) {
                    out.busy = true;
                    if (interrupted || InterruptHold::signal_came()) break;
                    busy_wait(0.5);
                }
            }
            if (pending_ == 0) {
                out.in_run_file = true;
            } else {
                recover(rows, complete, out);
            }
        }
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) {
            out.trouble = to_str(error_summary(e));
        } else {
            out.escaped = e.value();  // an interrupt or an exit: fail() passes it on
            out.trouble = to_str(py::type::handle_of(out.escaped).attr("__name__"));
        }
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return out;
}

void Measurer::recover(py::handle rows, Py_ssize_t complete, Salvage &out) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object df = datafile_module();
    py::object data_write = df.attr("data_write");
    py::object file = self_.attr("DATA_FILE");
    py::object key = self_.attr("LOG_KEY");
    py::list names = self_.attr("CHANNEL_NAMES");
    py::object run_dir = os_path.attr("dirname")(file);
    py::str stem = py::str(os_path.attr("splitext")(os_path.attr("basename")(file))[py::int_(0)]) + py::str("-") +
                   py::str(key) + py::str("-recovered");
    py::object vols;
    try {
        vols = self_.attr("get_vols")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        vols = py::dict();
    }
    if (!PyDict_CheckExact(vols.ptr())) vols = py::dict();
    const bool laid_out = py::len(watch_.layout) == names.size() && names.size() > 0;

    // The run index of the first point it holds (the points are
    // consecutive): the reader lays each point on its own grid cell.
    auto record_run_index = [&](py::handle path) {
        PyObject *ri = first_ri_.ptr();
        if (!ri || PyBool_Check(ri) || !PyIndex_Check(ri)) return;
        py::object index = steal(PyNumber_Index(ri));
        int overflow = 0;
        long long first = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow || (first == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return;
        }
        py::object f = df.attr("h5py").attr("File")(path, "a");
        closing(f, [&] { py::object(f[key]).attr("attrs")[kRecoveredRunIndex] = py::int_(first); });
    };

    // A file laid out like the run file: name lists, the run group with its
    // sweep values, and (when the run's datasets are known) the channel
    // datasets made as the run file's are. `whole` false: the datasets only.
    auto make = [&](py::handle path, bool whole) {
        if (whole) {
            df.attr("create_basic")(path, vols, names);
            df.attr("vol_write")(path, vols, key);
            record_run_index(path);
        }
        if (!laid_out) return;
        py::object f = df.attr("h5py").attr("File")(path, "a");
        closing(f, [&] {
            py::object group = f.attr("require_group")(key).attr("require_group")(df.attr("DATA_MATRIX_NAME"));
            for (size_t i = 0; i < names.size(); ++i) {
                py::tuple entry = watch_.layout[i];
                py::tuple point = entry[1];
                group.attr("create_dataset")(names[i], py::arg("shape") = py::make_tuple(0) + point,
                                             py::arg("chunks") = entry[2],
                                             py::arg("maxshape") = py::make_tuple(py::none()) + point,
                                             py::arg("dtype") = entry[0]);
            }
        });
    };
    // True when the first `n` points can be stored; an OSError (the place,
    // not the values) passes.
    auto storable = [&](py::handle path, Py_ssize_t n) {
        py::str probe = py::str(path) + py::str(".probe");  // in the private folder too
        remove_file(probe);
        bool ok = true;
        try {
            make(probe, false);
            data_write(probe, head_rows(rows, n), names, key);
        } catch (py::error_already_set &e) {
            remove_file(probe);
            if (!e.matches(PyExc_Exception) || is_os_error(e)) throw;
            ok = false;
        }
        remove_file(probe);
        return ok;
    };

    py::list places;
    places.append(run_dir);
    places.append(py::module_::import("tempfile").attr("gettempdir")());
    // room for the longest ending a recovery name gets ("-10000.hdf5", and
    // ".hdf5.probe" inside the private folder)
    const std::string longest_ending = "-" + std::to_string(kMostRecoveryNames) + ".hdf5";
    for (py::handle place : places) {
        const bool far = !place.equal(run_dir);
        const size_t limit = name_limit(place);
        const size_t room = limit > longest_ending.size() ? limit - longest_ending.size() : 0;
        py::str base = fitted_name(stem, py::str(""), room);
        if (far)  // far from the run: named after its directory too, cut to fit
            base = fitted_name(py::str(os_path.attr("basename")(run_dir)), py::str("-") + base, room);
        // made whole in a folder of this user's own, then given the first
        // free name; a name someone planted is passed over, never followed
        py::object folder;
        try {
            folder = private_folder(place, py::str(".") + base + py::str("-"));
            py::object inner = os_path.attr("join")(folder, base + py::str(".hdf5"));
            make(inner, true);
            Py_ssize_t n = complete;
            try {
                data_write(inner, rows, names, key);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception) || is_os_error(e)) throw;
                // a value the datasets cannot take: the longest run of points
                // before it that they take
                Py_ssize_t good = 0, bad = complete;
                while (bad - good > 1) {
                    Py_ssize_t mid = good + (bad - good) / 2;
                    (storable(inner, mid) ? good : bad) = mid;
                }
                n = good;
                if (n > 0) data_write(inner, head_rows(rows, n), names, key);
            }
            if (n == 0) {
                remove_private_folder(folder);
                out.trouble = "they hold values the run file cannot take";
                return;
            }
            if (far) os.attr("chmod")(inner, 0600);  // readable by its owner only
            const std::string from = fs_bytes(inner);
            py::object path = os_path.attr("join")(place, base + py::str(".hdf5"));
            for (int i = 1; !rename_new(from, fs_bytes(path)); ++i) {
                if (i > kMostRecoveryNames) raise(PyExc_FileExistsError, "no free name for " + to_str(path));
                path = os_path.attr("join")(place, base + py::str("-" + std::to_string(i) + ".hdf5"));
            }
            remove_private_folder(folder);
            out.path = path;
            out.stored = n;
            return;
        } catch (py::error_already_set &e) {
            if (folder) remove_private_folder(folder);
            if (!e.matches(PyExc_Exception)) throw;
            out.trouble = to_str(error_summary(e));
        }
    }
}

py::object Measurer::send_unplotted() noexcept {
    if (!unplotted_P_) return py::object();
    py::object T = std::move(unplotted_T_), P = std::move(unplotted_P_);
    forget_unplotted();
    py::object escaped;
    try {
        py::object grapher = get_attr(self_, n_grapher_);
        if (!grapher.is_none()) plot_point(grapher, T, P);
    } catch (py::error_already_set &e) {
        // the call ends with its own error, which this one must not hide; a
        // Ctrl-C that ended the wait (or an exit) is passed on by fail()
        if (!e.matches(PyExc_Exception)) escaped = e.value();
    } catch (...) {
    }
    PyErr_Clear();
    return escaped;
}

void Measurer::fail() {
    // a Ctrl-C while the points are kept is noted, and reaches the script
    // once they are in a file
    InterruptHold hold;
    bool ended_by_interrupt = false;
    try {
        throw;
    } catch (py::error_already_set &e) {
        ended_by_interrupt = !e.matches(PyExc_Exception);
    } catch (...) {
    }
    Salvage s = salvage(ended_by_interrupt);
    // the plot requests of the point under way: a second Ctrl-C ends their
    // wait on a server that does not answer
    hold.break_on(ended_by_interrupt);
    py::object plot_escaped = send_unplotted();
    const bool plot_cut = plot_escaped && PyErr_GivenExceptionMatches(plot_escaped.ptr(), PyExc_KeyboardInterrupt);
    if (plot_escaped && !plot_cut && !s.escaped) s.escaped = plot_escaped;
    std::string note;
    if (s.complete > 0 && !s.in_run_file) {
        const std::string file = to_str(self_.attr("DATA_FILE"));
        const std::string key = to_str(self_.attr("LOG_KEY"));
        if (s.busy) note = "the run file " + file + " stayed busy: ";
        if (s.path) {
            note += std::to_string(s.stored) + " completed points of run " + key + " that are not in the run file " +
                    file + " are in the recovery file " + to_str(s.path);
            if (s.stored < s.complete)
                note += "; the " + std::to_string(s.complete - s.stored) +
                        " points after them hold values the run file cannot take and are not stored";
        } else {
            note += "the " + std::to_string(s.complete) + " completed points of run " + key +
                    " that are not in the run file " + file + " could not be kept: " + s.trouble;
        }
    }
    try {
        throw;
    } catch (py::error_already_set &e) {
        const bool interrupt = !e.matches(PyExc_Exception);
        if (s.escaped) {
            // an exit or the like that came while the points were kept
            hold.dismiss();
            if (!note.empty()) s.escaped.attr("add_note")(note);
            s.escaped.attr("__context__") = e.value();
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(s.escaped.ptr())), s.escaped.ptr());
            throw py::error_already_set();
        }
        if (interrupt || !(plot_cut || hold.interrupted())) {
            // an interrupt that ended the call keeps its type, and a second
            // one has only cut the wait for a busy run file short
            hold.dismiss();
            if (note.empty()) throw;
            if (!interrupt) raise_wrapped(e, note + "\n");
            e.value().attr("add_note")(note);
            throw;
        }
        // the error the call ended with, as it would have reached the script
        py::object ended = e.value();
        if (!note.empty()) {
            try {
                raise_wrapped(e, note + "\n");
            } catch (py::error_already_set &wrapped) {
                ended = wrapped.value();
            }
        }
        // the interrupt that came while the points were kept reaches the
        // script now, in the error it ended
        try {
            if (plot_cut) {
                // it came through at once, ending the plot requests' wait
                hold.dismiss();
                PyErr_SetNone(PyExc_KeyboardInterrupt);
                throw py::error_already_set();
            }
            hold.release();
        } catch (py::error_already_set &ki) {
            ki.value().attr("__context__") = ended;
            if (!note.empty()) ki.value().attr("add_note")(note);
            throw;
        }
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(ended.ptr())), ended.ptr());
        throw py::error_already_set();
    }
}

}  // namespace run_detail

}  // namespace vesk::exproot
