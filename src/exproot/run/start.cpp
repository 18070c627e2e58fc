// Run start: Root.run chooses the loop, refuses optimisation placeholders,
// lets Root.initiate_run prepare the run (last swept key as point channel,
// plan, save path and directory, run file and run group, sweep values,
// settings copies, channel names to the plot keys), makes the per-run state
// and runs the loop in the caller's thread or in one worker thread.
#include "root/root.h"
#include "run/run.h"

#include "vesk/safe_files.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vesk::exproot {

namespace {

py::object data_file_in(py::handle dir) {
    return run_detail::common_module().attr("os_slash")(dir) + py::str("DATA.hdf5");
}

// True when the settings tree holds an optimisation placeholder anywhere in
// its dictionaries and lists.
bool holds_opt(py::handle node, py::handle m_isit) {
    RecursionGuard guard(" while looking for optimisation placeholders");
    if (PyDict_CheckExact(node.ptr())) {
        for (auto kv : py::reinterpret_borrow<py::dict>(node))
            if (holds_opt(kv.second, m_isit)) return true;
        return false;
    }
    if (PyList_CheckExact(node.ptr())) {
        for (py::handle item : py::reinterpret_borrow<py::list>(node))
            if (holds_opt(item, m_isit)) return true;
        return false;
    }
    return truthy(py::reinterpret_borrow<py::object>(m_isit)(node, "opt"));
}

// Where a DIR_TO_SAVE / FILE_TO_SAVE entry is copied to: the save directory
// followed by the entry; an entry that would lead out of the save directory
// (an absolute path, one that climbs with "..", or "." itself) goes to the
// save directory followed by the entry's last path component instead.
py::object copy_target(py::handle save_path, py::handle entry) {
    py::object os_path = py::module_::import("os.path");
    py::object slashed = run_detail::common_module().attr("os_slash")(save_path);
    std::string norm = to_str(os_path.attr("normpath")(entry));
    std::string sep = to_str(py::module_::import("os").attr("sep"));
    bool out = py::bool_(os_path.attr("isabs")(entry)) || norm == "." || norm == ".." ||
               norm.rfind(".." + sep, 0) == 0;
    if (!out) return slashed + py::reinterpret_borrow<py::object>(entry);
    return slashed + os_path.attr("basename")(os_path.attr("abspath")(entry));
}

// The name an earlier settings copy moves to before a new copy takes its
// place: the run key it belongs to goes behind the name, before a file's
// extension (settings -> settings_LOG_0, notes.txt -> notes_LOG_0.txt); a
// name already taken gets a number behind the run key.
py::object aside_name(py::handle target, py::handle run_key, bool is_dir) {
    py::object os_path = py::module_::import("os.path");
    py::object stem = py::reinterpret_borrow<py::object>(target), ext = py::str("");
    if (!is_dir) {
        py::tuple parts = os_path.attr("splitext")(target);
        stem = parts[0];
        ext = parts[1];
    }
    py::object base = stem + py::str("_") + py::reinterpret_borrow<py::object>(run_key);
    py::object name = base + ext;
    for (int n = 1; truthy(os_path.attr("lexists")(name)); ++n)
        name = base + py::str("_{}").format(n) + ext;
    return name;
}

// Before an appended run copies its settings into a directory that holds the
// copy of an earlier run, that copy is moved aside under the earlier run's key.
void keep_earlier_copies(py::object self, py::handle earlier_key) {
    py::object os_path = py::module_::import("os.path");
    py::object os = py::module_::import("os");
    auto keep = [&](py::handle entry) {
        py::object target = copy_target(self.attr("SAVE_PATH"), entry);
        target = os_path.attr("normpath")(target);
        if (!truthy(os_path.attr("lexists")(target))) return;
        bool is_dir = truthy(os_path.attr("isdir")(target));
        os.attr("rename")(target, aside_name(target, earlier_key, is_dir));
    };
    for (py::handle entry : self.attr("DIR_TO_SAVE")) keep(entry);
    for (py::handle entry : self.attr("FILE_TO_SAVE")) keep(entry);
}

// A sweep whose definition is a one-use iterable (a generator, a map, an
// iterator put into a sweep value's `arg` after it was made) would hand its
// values to the sweep-value writer and leave none to measure: such a run is
// refused before anything of it is made or sent.
void refuse_one_use_sweeps(py::handle vols) {
    if (!PyDict_Check(vols.ptr())) return;  // vol_write refuses it
    py::object iterator = py::module_::import("collections.abc").attr("Iterator");
    for (auto kv : py::reinterpret_borrow<py::dict>(vols)) {
        int one_use = PyObject_IsInstance(kv.second.ptr(), iterator.ptr());
        if (one_use < 0) throw py::error_already_set();
        if (one_use == 1)
            raise(PyExc_TypeError,
                  "run - the sweep of setting \"" + to_str(kv.first) + "\" is a one-use iterable (" +
                      to_str(py::type::handle_of(kv.second).attr("__name__")) +
                      "): its values would be used up before they are measured; give them as a list, "
                      "a range or an array");
    }
}

// Runs `step`, a short opening of the run file `file` at the run's start,
// waiting out for a few seconds a file that another program (or a reader in
// this one) holds busy at that moment, as the run's writes do; the wait is
// said once. A hold that outlasts the wait ends the start with one error that
// names the file, before anything of the run is sent. A Ctrl-C is held over
// each opening (cut short, the file would stay open, held by the traceback)
// and comes after it; one noted by an outer hold cuts the wait short: the
// refusal passes on.
template <typename Step>
void when_run_file_free(py::handle file, Step step) {
    constexpr int kAttempts = 100;
    constexpr double kPause = 0.05;
    for (int attempt = 1;; ++attempt) {
        run_detail::InterruptHold hold;
        try {
            step();
            hold.release();
            return;
        } catch (py::error_already_set &e) {
            hold.release();  // a Ctrl-C that came ends the wait in place of the error
            if (!run_detail::busy_run_file(e) || run_detail::InterruptHold::signal_came()) throw;
            if (attempt >= kAttempts) {
                std::string why = to_str(py::str(e.value()));
                raise(PyExc_BlockingIOError,
                      "run - the run file " + to_str(file) + " is held by another program: it stayed busy for " +
                          std::to_string(static_cast<int>(kAttempts * kPause)) + " s (" + why +
                          "); nothing of this run was measured or set: close the file there and run again");
            }
            if (attempt == 1) vprint("the run file", file, "is held by another program: the run waits for it");
        }
        run_detail::sleep_for(kPause);
    }
}

// Removes the run group `key` that this run made in the run file `file`,
// when the start failed or was interrupted and the opening that made the
// group could not remove it. A file that stays busy keeps the group: readers
// skip a run group without its sweep values. Never raises.
void undo_run_group(py::handle file, py::handle key) noexcept {
    try {
        when_run_file_free(file, [&] {
            py::object f = run_detail::datafile_module().attr("h5py").attr("File")(file, "r+");
            closing(f, [&] {
                if (f.contains(key)) f.attr("__delitem__")(key);
            });
        });
    } catch (py::error_already_set &) {
    } catch (...) {
    }
    PyErr_Clear();
}

// Makes the run group `key` of the run file `file` this run's and writes the
// sweep values `vols` into it, in one opening of the file, so that a reader
// never finds the run group without them: the group is made only when
// nothing has that name yet, and vol_write's own opening of the file, made
// while this one is open, shares it. A failure, or a Ctrl-C noted by `hold`
// meanwhile, removes the group again before the file is closed. False when
// another run took the key. `made` is set once the group is made, `removed`
// once a group this start made was removed again.
bool claim_with_sweeps(py::handle file, py::handle key, py::handle vols, const run_detail::InterruptHold &hold,
                       bool &made, bool &removed) {
    py::object df = run_detail::datafile_module();
    py::object f = df.attr("h5py").attr("File")(file, "r+");
    bool claimed = false;
    closing(f, [&] {
        if (f.contains(key)) return;
        claimed = made = true;
        auto remove = [&] {
            if (f.contains(key)) f.attr("__delitem__")(key);
            removed = true;
        };
        try {
            df.attr("vol_write")(file, vols, key);
        } catch (py::error_already_set &) {
            try {
                remove();
            } catch (py::error_already_set &) {  // the error of the start passes on
            }
            throw;
        }
        if (hold.interrupted()) remove();
    });
    return claimed;
}

// Makes the run group `key` of the run file `file` this run's with its sweep
// values `vols` (claim_with_sweeps), as one step that a Ctrl-C does not cut
// in two: the interrupt is held meanwhile. False when another run took the
// key. A failure, or a Ctrl-C that came meanwhile, leaves no run group of
// this start in the file.
bool start_run_group(py::handle file, py::handle key, py::handle vols) {
    run_detail::InterruptHold hold;
    bool claimed = false, made = false, removed = false;
    try {
        when_run_file_free(file, [&] { claimed = claim_with_sweeps(file, key, vols, hold, made, removed); });
    } catch (py::error_already_set &) {
        if (made && !removed) undo_run_group(file, key);
        hold.release();  // a Ctrl-C that came ends the start in place of the error
        throw;
    }
    if (claimed && hold.interrupted() && !removed) undo_run_group(file, key);
    hold.release();
    return claimed;
}

// The time now, as the file system stamps changes, in nanoseconds. A file
// changed before this moment never bears a later time (the file system's
// stamps may lag the clock, never lead it).
long long file_clock_now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// True when something at `path` was made or changed after `since` (a
// file_clock_now() value): another run made it meanwhile.
bool changed_since(py::handle path, long long since) {
    struct stat st;
    if (::lstat(fs_bytes(path).c_str(), &st) != 0) return false;
    return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec > since;
}

// Makes the new save directory `dir` for this run alone: a directory that
// another run made since it was chosen is not taken (false), so that two runs
// never share a new directory. Missing folders above it are made as
// common.mkdir makes them.
bool make_own_dir(py::handle dir) {
    py::object os = py::module_::import("os");
    py::object cm = run_detail::common_module();
    auto attempt = [&] {
        try {
            os.attr("mkdir")(dir);
            return true;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileExistsError)) return false;
            throw;
        }
    };
    try {
        return attempt();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    py::object parent = os.attr("path").attr("dirname")(cm.attr("os_noslash")(dir));
    if (truthy(parent)) cm.attr("mkdir")(parent);
    return attempt();
}

// Removes the directory `dir` when it is empty (this run made it and nothing
// went into it yet). Never raises.
void remove_if_empty(py::handle dir) noexcept {
    PyObject *path = nullptr;
    if (PyUnicode_FSConverter(dir.ptr(), &path)) {
        ::rmdir(PyBytes_AS_STRING(path));
        Py_DECREF(path);
    }
    PyErr_Clear();  // only the conversion of a path to bytes (no Python code runs)
}

constexpr int kMostTakenMeanwhile = 1000;  // keys or directories other runs may take meanwhile

// A sweep without values would give a run without points: every point of a
// run takes one value of every sweep. Such a run (a step that leads away from
// the sweep's end, a count of 0, an empty list) is refused before anything of
// it is made or sent, naming the sweep's setting.
void refuse_empty_sweeps(py::handle vols) {
    if (!PyDict_Check(vols.ptr())) return;  // vol_write refuses it
    py::object get_iter = run_detail::common_module().attr("get_iter");
    for (auto kv : py::reinterpret_borrow<py::dict>(vols)) {
        // the values as the run takes them; a sized definition is only measured
        Py_ssize_t count = -1;
        if (!PyCallable_Check(kv.second.ptr())) {
            count = PyObject_Length(kv.second.ptr());
            if (count < 0) clear_exception();
        }
        if (count < 0) count = py::len(get_iter(kv.second));
        if (count == 0)
            raise(PyExc_ValueError,
                  "run - the sweep of setting \"" + to_str(kv.first) + "\" has no values (" +
                      to_str(py::repr(kv.second)[py::slice(0, 80, 1)]) +
                      "): a run of it would measure no point; check its step, its direction and its count");
    }
}

// A sweep's values are stored as numpy reads them: integers among reals (or
// complex numbers) as reals, which round an integer beyond 2**53, and no
// storage type of the run file holds both exactly. Such a run is refused
// before anything of it is made or sent, naming the sweep's setting and the
// integer.
void refuse_inexact_sweeps(py::handle vols) {
    if (!PyDict_Check(vols.ptr())) return;  // vol_write refuses it
    py::object get_iter = run_detail::common_module().attr("get_iter");
    py::object asarray = py::module_::import("numpy").attr("asarray");
    for (auto kv : py::reinterpret_borrow<py::dict>(vols)) {
        py::object values = get_iter(kv.second);
        if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) continue;  // read as they are
        py::object read;
        try {
            read = asarray(values);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;  // vol_write says what is wrong with them
        }
        const std::string kind = to_str(read.attr("dtype").attr("kind"));
        if (kind != "f" && kind != "c") continue;
        py::object integer;
        if (first_integer_reals_round(values, integer) < 0) continue;
        std::string shown;
        bounded_repr_into(integer, 80, shown);
        raise(PyExc_ValueError,
              "run - the sweep of setting \"" + to_str(kv.first) + "\" holds the integer " + shown + " among " +
                  (kind == "f" ? "reals" : "complex numbers") +
                  ": no storage type of the run file holds them all exactly (reals hold the integers up to "
                  "2**53); give them all as integers or all as reals");
    }
}

// Sweep and channel names become member names of the run file's groups
// (VOLS, DATA): a name HDF5 cannot hold as one member name would make
// groups of its parts, or name the group itself, and leave a run file
// that cannot be read back. Such a run is refused before anything of it is
// made or sent, naming the sweep or channel and what in its name HDF5 takes
// otherwise. `what` is "sweep" or "channel".
void refuse_unstorable_name(py::handle name, const char *what) {
    if (!PyUnicode_Check(name.ptr())) return;  // the run file's writers refuse it
    const std::string text = to_str(name);
    std::string why;
    if (text.empty())
        why = "an HDF5 file has no empty member name";
    else if (text == ".")
        why = "\".\" alone names the group that would hold it";
    else if (text.find('/') != std::string::npos)
        why = "the character \"/\" separates the groups of an HDF5 path";
    else if (text.find('\0') != std::string::npos)
        why = "the character \"\\x00\" ends a member name in an HDF5 file";
    else
        return;
    raise(PyExc_ValueError, std::string("run - the ") + what + " \"" + text +
                                "\" can not be a name in the run file: " + why + "; rename the " + what);
}

// The recorded channels of the channel tables (a "*" marks one computed
// only), looked at before planning reads their names.
void refuse_unstorable_channel_names(py::handle self) {
    for (const char *table : {"TRACE", "POINT"}) {
        py::object channels = self.attr(table);
        if (!PyDict_Check(channels.ptr())) continue;  // planning says what is wrong with it
        for (auto kv : py::reinterpret_borrow<py::dict>(channels)) {
            PyObject *k = kv.first.ptr();
            if (PyUnicode_Check(k) && PyUnicode_GET_LENGTH(k) > 0 && PyUnicode_READ_CHAR(k, 0) == '*') continue;
            refuse_unstorable_name(kv.first, "channel");
        }
    }
}

py::object path(py::object self) {
    py::object cm = run_detail::common_module();
    self.attr("SAVE_PATH") = cm.attr("os_slash")(self.attr("SAVE_PATH_MAJ")) + self.attr("SAVE_PATH_MNR");
    return self.attr("SAVE_PATH");
}

void copy_settings(py::object self) {
    py::object cm = run_detail::common_module();
    // the copy leaves out the save directory wherever it meets it, and every
    // link that leads into it
    py::list leave_out;
    leave_out.append(self.attr("SAVE_PATH"));
    for (py::handle entry : self.attr("DIR_TO_SAVE"))
        cm.attr("cpr")(entry, copy_target(self.attr("SAVE_PATH"), entry), py::arg("leave_out") = leave_out);
    for (py::handle entry : self.attr("FILE_TO_SAVE"))
        cm.attr("cp")(entry, copy_target(self.attr("SAVE_PATH"), entry));
}

bool initiate_run(py::object self, py::object choose) {
    py::object cm = run_detail::common_module();
    py::object df = run_detail::datafile_module();
    reset_engine_warnings(self);  // failed settings are reported once per run

    // 1-2: the last top-level sweep becomes a point channel
    py::object last = py::none();
    py::object m_isit = cm.attr("m_isit");
    for (py::handle key : self.attr("keys")()) {
        py::object value = self[key];
        if (truthy(m_isit(value, "vol"))) last = py::reinterpret_borrow<py::object>(key);
    }
    vprint(last);
    if (!last.is_none()) self.attr("POINT")[last] = py::str("$") + last;

    // 3-6: plan, plot device, save path, sweep variables
    refuse_unstorable_channel_names(self);
    self.attr("sort")();
    if (!self.attr("GRAPHER").is_none())
        self.attr("GRAPHER") = cm.attr("offrep")(self.attr("map")(self.attr("GRAPHER")));
    self.attr("path")();
    py::object vols = self.attr("get_vols")();
    refuse_one_use_sweeps(vols);
    if (PyDict_Check(vols.ptr()))
        for (auto kv : py::reinterpret_borrow<py::dict>(vols)) refuse_unstorable_name(kv.first, "sweep");
    refuse_empty_sweeps(vols);
    refuse_inexact_sweeps(vols);

    // 7-9: choice, candidates, append test
    bool known = false;
    for (const char *c : {"A", "N", "C", "X"})
        if (choose.equal(py::str(c))) known = true;
    vassert(known);
    const long long choosing = file_clock_now();  // what appears after this, another run made
    py::tuple choices = df.attr("dir_choices")(self.attr("SAVE_PATH"));
    py::object pre_dir = choices[0];
    py::object new_dir = choices[1];
    bool appendable = false;
    if (!pre_dir.is_none()) {
        py::object file = data_file_in(pre_dir);
        if (truthy(py::module_::import("os.path").attr("isfile")(file)))
            when_run_file_free(file, [&] {
                appendable = truthy(df.attr("append_able")(file, vols, self.attr("CHANNEL_NAMES")));
            });
    }

    // 10: the choice, handed on to the later tests when it changes
    std::string c = choose.equal(py::str("A")) ? "A"
                    : choose.equal(py::str("C")) ? "C"
                    : choose.equal(py::str("N")) ? "N"
                                                 : "X";
    py::object earlier_key = py::none();  // the file's latest run before this one
    auto open_group = [&]() {
        // the run's rows go to a run group this run made: a key another run
        // took meanwhile gives the next free one
        py::object taken_key = py::none();
        for (int taken = 0;; ++taken) {
            py::tuple keys;
            when_run_file_free(self.attr("DATA_FILE"),
                               [&] { keys = df.attr("log_key_choices")(self.attr("DATA_FILE")); });
            earlier_key = keys[0];
            self.attr("LOG_KEY") = keys[1];
            if (start_run_group(self.attr("DATA_FILE"), keys[1], vols)) break;
            // the same key again, or other runs taking key after key
            if (py::object(keys[1]).equal(taken_key) || taken >= kMostTakenMeanwhile)
                raise(PyExc_FileExistsError, "run - the run key " + to_str(keys[1]) + " of the run file " +
                                                 to_str(self.attr("DATA_FILE")) +
                                                 " is taken: the file holds a member of that name; nothing of "
                                                 "this run was measured");
            taken_key = keys[1];
        }
    };
    if (c == "A") {
        if (!appendable) {
            c = "N";
        } else {
            self.attr("SAVE_PATH") = pre_dir;
            self.attr("DATA_FILE") = data_file_in(pre_dir);
            open_group();
        }
    }
    if (c == "C") {
        if (pre_dir.is_none()) {
            c = "N";
        } else {
            self.attr("fresh") = true;
            self.attr("SAVE_PATH") = pre_dir;
            self.attr("DATA_FILE") = data_file_in(pre_dir);
            // the run file covered is the one that was there, never one that
            // another run made (or wrote to) since the directory was chosen
            if (changed_since(self.attr("DATA_FILE"), choosing))
                raise(PyExc_FileExistsError,
                      "run - the run file " + to_str(self.attr("DATA_FILE")) +
                          " was made or written by another run while this run prepared to cover it: it is not "
                          "covered, and nothing of this run was measured");
            when_run_file_free(self.attr("DATA_FILE"),
                [&] { df.attr("create_basic")(self.attr("DATA_FILE"), vols, self.attr("CHANNEL_NAMES")); });
            open_group();
        }
    }
    if (c == "N") {
        self.attr("fresh") = true;
        // the directory and its run file are made as one step that a Ctrl-C
        // does not cut in two (it comes once the file is there); a failure
        // removes the directory again while it is empty, so that the next run
        // does not pass over it
        run_detail::InterruptHold hold;
        // a new directory that another run made meanwhile is left to it:
        // this run takes the next one
        for (int taken = 0; !make_own_dir(new_dir); ++taken) {
            py::object next = py::tuple(df.attr("dir_choices")(self.attr("SAVE_PATH")))[1];
            // a name that stays the next candidate (a broken link) is not a
            // directory another run made: refused as common.mkdir refuses it
            if (next.equal(new_dir)) break;
            if (taken >= kMostTakenMeanwhile)
                raise(PyExc_FileExistsError,
                      "run - the new save directory " + to_str(next) +
                          " was made by another run as soon as it was free, " + std::to_string(taken + 1) +
                          " times: nothing of this run was measured");
            new_dir = next;
        }
        try {
            self.attr("SAVE_PATH") = new_dir;
            cm.attr("mkdir")(new_dir);
            self.attr("DATA_FILE") = data_file_in(new_dir);
            df.attr("create_basic")(self.attr("DATA_FILE"), vols, self.attr("CHANNEL_NAMES"));
        } catch (py::error_already_set &) {
            remove_if_empty(new_dir);
            hold.release();  // a Ctrl-C that came ends the start in place of the error
            throw;
        }
        hold.release();
        open_group();
    }
    if (c == "X") {
        vprint("Experiment Aborted");
        return false;
    }

    // 11: settings copies into a fresh directory
    if (truthy(self.attr("fresh"))) {
        if (c == "A" && !earlier_key.is_none()) keep_earlier_copies(self, earlier_key);
        self.attr("copy_settings")();
        self.attr("fresh") = false;
    }

    // 12: channel names to the plot keys
    py::object grapher = self.attr("GRAPHER");
    if (!grapher.is_none()) {
        // watched as the run's own requests are: a dropped connection ends
        // them at once with ConnectionError, the socket made anew
        RunRequests watched(self);
        watched.watch_connection(py::getattr(self, "__socket__", py::none()));
        py::object wmethod = self.attr("wmethod");
        auto send_names = [&](const char *suffix, const char *shot) {
            py::object key = grapher + py::str(suffix);
            py::list names(self.attr(shot));
            py::dict request;
            request[key] = names;
            check_engine_reply(self, wmethod(key, names), request);
        };
        send_names("-pcn", "POINT_SHOT");
        send_names("-tcn", "TRACE_SHOT");
    }
    return true;
}

// The worker of a run in the background: `action` (the loop) called as
// action(self, start). While it measures, an exit function of the
// interpreter stands by: when the interpreter ends before the run does (the
// script ended and its wait for the worker was cut short by a Ctrl-C), it
// asks the run to stop and waits for it, so that the points measured are
// written before the interpreter ends the thread. A second Ctrl-C ends that
// wait; the thread is then ended by the interpreter, its pending points lost.
py::object in_background(py::object action) {
    return py::cpp_function([action](py::object self, py::object start) {
        py::object atexit = py::module_::import("atexit");
        py::object thread = py::module_::import("threading").attr("current_thread")();
        py::object root = py::module_::import("weakref").attr("ref")(self);
        py::object stand_by = py::cpp_function(
            [root, thread]() {
                if (!truthy(thread.attr("is_alive")())) return;
                py::object r = root();
                if (r.is_none()) return;
                r.attr("ShouldStop") = true;
                thread.attr("join")();
            },
            py::name("stop_background_run"));
        atexit.attr("register")(stand_by);
        try {
            action(self, start);
        } catch (abi::__forced_unwind &) {
            throw;  // the interpreter ends this thread: nothing of Python may run
        } catch (py::error_already_set &) {
            atexit.attr("unregister")(stand_by);
            throw;
        }
        atexit.attr("unregister")(stand_by);
    }, py::name("run_in_background"));
}

void run(py::object self, py::object choose, py::object block, py::object mode, py::object run_whole,
         py::object action) {
    // a run whose worker is still alive owns the socket and the run state
    py::object th = py::getattr(self, "th", py::none());
    if (!th.is_none() && truthy(th.attr("is_alive")()))
        raise(PyExc_RuntimeError,
              "run - a previous run of this object is still running in its worker thread; "
              "stop it or wait for its end before starting another run");

    // 1-2: mode and loop
    py::object brrrt = exproot_module().attr("brrrt");
    bool ahead = !brrrt.attr("search")(mode).is_none() || mode.equal(py::str("A"));
    if (action.is_none()) {
        py::object cls = py::type::of(self);
        action = cls.attr(ahead ? "run_action_ahead2" : "run_action");
    }

    // 3: refusal of optimisation placeholders, before anything of the run
    vassert(!holds_opt(self.attr("base"), run_detail::common_module().attr("m_isit")),
            "Can't do run with opt instance");

    // 4
    if (!truthy(self.attr("initiate_run")(choose))) return;

    // 5-6: start position and per-run state
    py::object start = truthy(run_whole) ? py::object(py::int_(0)) : self.attr("dynstart");
    self.attr("Temp") = py::dict();
    self.attr("stack") = py::list();
    self.attr("CHUNK") = empl(self.attr("lcm").cast<Py_ssize_t>());
    py::object size = self.attr("chunk_size")();
    self.attr("cz") = (size > py::int_(10)) ? size : py::object(py::int_(10));
    self.attr("ShouldStop") = false;

    // 7
    if (truthy(block)) {
        action(self, start);
        return;
    }
    py::tuple args = py::make_tuple(self, start);
    py::object thread = py::module_::import("threading").attr("Thread")(py::arg("target") = in_background(action),
                                                                        py::arg("args") = args);
    self.attr("th") = thread;
    thread.attr("start")();
}

constexpr const char *kRunDoc =
    "Run the experiment.\n"
    "\n"
    "Choose: \"A\" appends data when the save path exists and the experiment is similar;\n"
    "        \"N\" creates a new path every time, with an incremental number \"_XX\";\n"
    "        \"C\" deletes the old data and covers the latest \"_XX\" path with new data;\n"
    "        \"X\" only initiates: no experiment is run and no data is saved (for debugging).\n"
    "block:  True blocks the program; False runs the experiment in a thread.\n"
    "mode:   \"N\" runs the normal sequence; \"A\" runs the ahead actions in a number of chunks,\n"
    "        as instruments such as an arbitrary waveform generator in its sequence mode need.\n";

}  // namespace

void register_run_start(py::module_ &, py::object cls) {
    def_method(cls, "path", [](py::object self) { return path(self); });
    {
        py::options options;
        options.disable_function_signatures();
        def_method(cls, "initiate_run", [](py::object self, py::object Choose) {
            return initiate_run(self, Choose);
        }, py::arg("Choose") = "A", "[A]append [N]new  [C]cover [X]abort");
    }
    def_method(cls, "copy_settings", [](py::object self) {
        copy_settings(self);
        return py::none();
    });
    {
        py::options options;
        options.disable_function_signatures();
        def_method(cls, "run", [](py::object self, py::object Choose, py::object block, py::object mode,
                                  py::object run_whole, py::object action) {
            run(self, Choose, block, mode, run_whole, action);
            return py::none();
        }, py::arg("Choose") = "A", py::arg("block") = true, py::arg("mode") = "N",
           py::arg("run_whole") = true, py::arg("action") = py::none(), kRunDoc);
    }
}

}  // namespace vesk::exproot
