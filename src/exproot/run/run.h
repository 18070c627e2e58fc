// Run engine of the experiment object: what its files share (fresh
// value lists, the sweep-point walk, the per-point measurement and its chunked
// writes) and the functions that attach the run methods to Root.
#pragma once
#include <string>
#include <vector>

#include "exproot.h"
#include "root/root.h"
#include "run/chunks.h"

namespace vesk::exproot {

// ------------------------------------------------------------ helpers
// A new list of `n` new empty lists (an empty list for n <= 0).
py::list empl(Py_ssize_t n);
// A new dict with one new empty list per element of `names`.
py::dict empd(py::handle names);
// Removes the last `n` items of `stack` and returns them in stack order;
// raises "pop - Stack empty" (stack untouched) when it holds fewer.
py::list popn(py::handle stack, py::handle n);
// Root.total() / Root.chunk_size() for `self`.
py::object run_total(py::handle self);
py::object run_chunk_size(py::handle self);
// Root.set_val for `self`.
py::object run_set_val(py::handle self, py::handle st);
// The points self.gen(self.stack, idx) hands out, as the run loops iterate
// them: Root's own walk without the generator around it, or what a
// replacement of gen returns.
py::object run_points(py::object self, py::object idx);

namespace run_detail {

py::object common_module();
py::object datafile_module();

// mapping[key] = value, through the mapping's own item assignment.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Python `a, b = item`: the two members of a pair, with the interpreter's
// unpacking errors for anything else.
std::pair<py::object, py::object> unpack_pair(py::handle item);

// A method of the experiment object as the run engine calls it: straight
// into its C++ form while the object uses Root's own method, through the
// object's attribute when an instance attribute or a subclass replaces it.
class RootMethod {
public:
    using Fn1 = py::object (*)(py::handle, py::handle);
    using Fn2 = py::object (*)(py::handle, py::handle, py::handle);
    RootMethod() = default;
    RootMethod(py::handle self, const char *name, Fn1 direct);
    RootMethod(py::handle self, const char *name, Fn2 direct);
    py::object operator()(py::handle a) const { return one_ ? one_(self_, a) : bound_(a); }
    py::object operator()(py::handle a, py::handle b) const { return two_ ? two_(self_, a, b) : bound_(a, b); }
    // True when calls go straight into Root's own C++ form.
    bool direct() const { return one_ || two_; }

    // Garbage-collector support for the objects that hold one.
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(self_.ptr());
        Py_VISIT(bound_.ptr());
        return 0;
    }
    void clear() {
        py::object gone[] = {std::move(self_), std::move(bound_)};
        one_ = nullptr;
        two_ = nullptr;
    }

private:
    py::object self_, bound_;
    Fn1 one_ = nullptr;
    Fn2 two_ = nullptr;
};

// Root.set_val as one loop call makes it: the object's own set_val, or the
// replacement a subclass or an instance attribute puts in its place, and the
// collaborators of the own form (wbash, common.SEL_ACT), all found when the
// call starts instead of at every point.
class SetVal {
public:
    SetVal() = default;
    explicit SetVal(py::handle self);
    void operator()(py::handle st) const;

private:
    py::object self_;
    RootMethod method_, wbash_;
    py::object sel_act_;
};

// A small function written in Python (the generator shells of the walks),
// defined from `source` in a namespace of its own under this module's name;
// `name` is the name the source defines, `qualname` the one it shows.
py::object python_function(const char *source, const char *name, const char *qualname);

// time.sleep(seconds), releasing the GIL as the interpreter's sleep does.
void sleep_for(py::handle seconds);
void sleep_for(double seconds);

// Holds SIGINT while a step runs that a Ctrl-C must not cut in two (a chunk
// write, the keeping of a failed call's points, the making of a run group,
// the sending of a point's plot keys):
// the interpreter's handler is replaced by one that only notes the signal
// (a Ctrl-C that came just before the hold is noted too); release() puts the
// handler back and, when a signal came, calls it (Python's own handler
// raises KeyboardInterrupt); dismiss() puts it back and drops what came; the
// destructor puts it back and hands a signal that came to the interpreter's
// handler at its next check. Signals reach only the main thread, so
// elsewhere nothing is held. A hold made while another is in force holds
// nothing of its own: the outer one notes and delivers the signal. One note
// serves them all. A hold made with Second::breaks lets a second signal
// through at once (KeyboardInterrupt where it lands), for waits that a stuck
// peer could draw out. Every reading of the note first runs the handlers of
// signals that came while only C++ ran.
class InterruptHold {
public:
    enum class Second { noted, breaks };
    explicit InterruptHold(Second second = Second::noted);
    ~InterruptHold();
    void release();
    void dismiss();
    // From now on a signal gets through at once when it is the second
    // Ctrl-C: the next one when `interrupted_already` (a Ctrl-C ended the
    // call under way), else the one after a signal noted.
    void break_on(bool interrupted_already);
    // True when this hold noted a signal that is still to be delivered.
    bool interrupted() const;
    // True while a hold is in force and a signal came: what is done under it
    // may cut a wait short.
    static bool signal_came();
    InterruptHold(const InterruptHold &) = delete;
    InterruptHold &operator=(const InterruptHold &) = delete;

private:
    // Puts the handler back; true when a signal came.
    bool restore();
    py::object previous_;
    bool held_ = false;
};

// A wait of `seconds` between two attempts on a busy run file, cut short by
// a Ctrl-C noted by a hold.
void busy_wait(double seconds);

// The per-point measurement shared by the normal and the ahead loops: one
// object per loop call, holding the call's channel tables, the pending-value
// count and the bound methods it calls on the experiment object.
class Measurer {
public:
    Measurer(py::object self, bool use_tmp, bool ret_data);

    // Sends the point's settings and measures it: settings, DELAY, LASTDO,
    // ACTIONS, trace and point channels, plot keys and, when due at run index
    // `ri`, the chunk write.
    void measure(py::handle point, py::handle ri);
    // After a measured point: the stop poll and the pause wait. True when the
    // loop must end (a stop was requested, also during a pause).
    bool should_end();
    // End of a call: writes what is pending, retrying every half second while
    // the run file is busy; any other failure ends the call as fail() does.
    void final_write();
    // Called inside the catch block of an error that ends the call: keeps
    // the points every recorded channel holds completely, so that nothing
    // measured is lost, then re-raises the error. They go to the run file,
    // or, when it stayed busy or refused the chunk, to a recovery file; an
    // Exception is then re-raised wrapped in a line that names that file and
    // the points it holds (an interrupt keeps its type and gets the line as a
    // note).
    [[noreturn]] void fail();
    Measurer(const Measurer &) = delete;
    Measurer &operator=(const Measurer &) = delete;
    // Result of the call: DATA when asked for, else None.
    py::object result() const;

    SetVal set_val;   // Root.set_val of the call

    // One channel of the call (public for the value checks of loop.cpp).
    struct Channel {
        py::object name;
        py::object text;
        py::object temp_key;  // "CHANNEL-" + name
        py::object data;      // DATA[name] when data is returned
        Py_ssize_t rec;
        // what the channel's dataset takes without a trial (loop.cpp): the
        // kind of its numpy type ('b', 'i', 'u', 'f', 'c', 'S'; 0 until the
        // run's first write; '?' for another type), value types it took
        // whatever their value (reals, complex numbers, booleans), integer
        // types it took, the array type, dtype and shape of the traces it
        // took, and the length of the traces it took as lists
        char kind = 0;
        PyTypeObject *plain[3] = {nullptr, nullptr, nullptr};
        PyTypeObject *ints[2] = {nullptr, nullptr};
        PyTypeObject *array_type = nullptr;
        py::object array_dtype, array_shape;
        Py_ssize_t list_length = -1;  // traces given as lists of this length
    };
    // A recorded value whose dataset's taking of it is not known: tried by
    // a write of its point alone before the run goes on.
    struct Suspect {
        Channel *channel;
        py::object value;
    };

private:
    void load_channels(py::handle shot, std::vector<Channel> &out);
    // What became of the completed points of a failed call (chunks.cpp).
    struct Salvage;
    // The points every channel holds completely, written to the run file or,
    // when it stays busy or refused the chunk, to a recovery file. Never raises.
    // `interrupted`: a Ctrl-C ended the call, so a busy run file is not
    // waited for.
    Salvage salvage(bool interrupted) noexcept;
    void recover(py::handle rows, Py_ssize_t complete, Salvage &out);
    // Connection watch: a ZeroMQ monitor of the object's request socket.
    // A dropped connection means the server may have been replaced by one
    // that knows nothing of the run's settings.
    void start_watch();
    bool connection_dropped();
    void rollback(const std::vector<Py_ssize_t> &lengths, long long pending);
    // The trace and point values of the point under way, from the moment
    // the chunk holds the point complete until its plot keys go out (or it
    // is taken back out): a call that ends in between, by a Ctrl-C or an
    // error, sends them on its way out (fail), so that the plot shows every
    // point the run keeps. Unset (null) otherwise.
    py::object unplotted_T_, unplotted_P_;
    void forget_unplotted() { unplotted_T_ = unplotted_P_ = py::object(); }
    void plot_point(py::handle grapher, py::handle T, py::handle P);
    // fail(): the plot keys of the point under way, when they are still owed;
    // the interrupt (a Ctrl-C that ended their wait) or exit that came
    // meanwhile, when one did.
    py::object send_unplotted() noexcept;
    py::list eval_channels(std::vector<Channel> &chans, py::handle temp, py::handle chunk);
    // True when the dataset of `ch` takes `value` as it is (without a trial).
    static bool plainly_taken(const Channel &ch, PyObject *value);
    // After the dataset of `ch` took `value`: what it takes from now on.
    void learn_taken(Channel &ch, py::handle value);
    // Tries the point under way (run index `ri`, `point_values` values
    // evaluated) alone on the run file when it holds suspects: ends the run
    // at that point, its values not recorded, when the run file does not take
    // one of them.
    void try_point(py::handle point, py::handle ri, long long point_values);
    // The sweep values at `point`, for a message.
    py::object sweep_position(py::handle point);
    // One write of `chunk` to the run file: true when written (the chunk is
    // then emptied), false when the file was busy (message printed). Other
    // errors pass. An interrupt (Ctrl-C) that arrives during the write is held
    // until the write is over and then raised.
    bool try_write(py::handle chunk);
    // The run file as the loop call starts (chunks.cpp); before a write, an
    // error unless the file at the path is still the run's file with its
    // datasets; after a write, what the write left.
    void watch_run_file();
    void check_run_file(py::handle file);
    void note_written(py::handle chunk);
    void look_into(py::handle file, bool learn);
    // One plot-key SET: GRAPHER + suffix with the point's values.
    void plot_keys(py::handle grapher, const char *suffix, py::handle values);
    void write_if_due(py::handle ri);

    py::object self_;
    RunRequests run_requests_{self_};  // the GETs made while the loop measures are the run's
    RootMethod eval_, qmethod_, wmethod_;
    py::object map_;
    // names of the attributes read at every point
    py::object n_delay_, n_lastdo_, n_actions_, n_temp_, n_chunk_, n_grapher_, n_cz_, n_stop_, n_pause_;
    py::object zero_;  // the integer 0
    std::vector<Channel> trace_, point_;
    std::vector<Suspect> suspects_;  // of the point under way
    bool ret_data_;
    py::object data_;
    long long pending_ = 0;
    py::object first_ri_;  // run index of the first point the pending chunk holds
    std::vector<Py_ssize_t> before_;  // the chunk's column lengths before the point under way
    bool refused_ = false;  // the run file did not take a chunk: salvage goes to a recovery file
    RunFileWatch watch_;
    py::object monitor_;  // the monitor of the request socket (run_requests_ owns it)
    py::object poll_, recv_event_;
    int monitor_fd_ = -1;  // the descriptor ZeroMQ signals the monitor socket's activity on
    bool event_waiting_ = false;  // the monitor held an event before the first point
};

}  // namespace run_detail

// ------------------------------------------------------------ registration
// Each attaches its methods to the Root class, in class-body order.
void register_run_total(py::module_ &m, py::object cls);         // total
void register_run_gen(py::module_ &m, py::object cls);           // gen, gen_rec
void register_run_chunk_size(py::module_ &m, py::object cls);    // chunk_size
void register_run_start(py::module_ &m, py::object cls);         // path, initiate_run, copy_settings, run
void register_run_set_val(py::module_ &m, py::object cls);       // set_val, set_single
void register_run_action(py::module_ &m, py::object cls);        // run_action
void register_run_controls(py::module_ &m, py::object cls);      // stop ... disable_grapher
void register_run_opt(py::module_ &m, py::object cls);           // setup_opt ... opt_function2
void register_run_ahead(py::module_ &m, py::object cls);         // run_action_ahead, run_action_ahead2

}  // namespace vesk::exproot
