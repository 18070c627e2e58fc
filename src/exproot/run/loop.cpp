// The normal measurement loop (Root.run_action) and the per-point work it
// shares with the ahead loops: settings, delay, LASTDO, ACTIONS, trace and
// point channels, plot keys, the stop poll and the pause wait. The chunk
// writes to the run file are in chunks.cpp.
#include "root/root.h"
#include "run/run.h"

#include "vesk/restricted_pickle.h"

#include <cxxabi.h>
#include <poll.h>

#include <csignal>

#include <algorithm>
#include <string>

namespace vesk::exproot {

namespace run_detail {

namespace {

void append(py::handle list, py::handle value) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) < 0) throw py::error_already_set();
    } else {
        py::reinterpret_borrow<py::object>(list).attr("append")(value);
    }
}

}  // namespace

Measurer::Measurer(py::object self, bool use_tmp, bool ret_data)
    : self_(std::move(self)), ret_data_(ret_data) {
    if (ret_data_) {
        data_ = empd(self_.attr("CHANNEL_NAMES_SHOT"));
        self_.attr("DATA") = data_;
    }
    set_val = SetVal(self_);
    eval_ = use_tmp ? RootMethod(self_, "eval_str_tmp", &root_eval_str_tmp)
                    : RootMethod(self_, "eval_str", &root_eval_str);
    qmethod_ = RootMethod(self_, "qmethod", &root_qmethod);
    wmethod_ = RootMethod(self_, "wmethod", &root_wmethod);
    map_ = self_.attr("map");
    n_delay_ = interned("DELAY");
    n_lastdo_ = interned("LASTDO");
    n_actions_ = interned("ACTIONS");
    n_temp_ = interned("Temp");
    n_chunk_ = interned("CHUNK");
    n_grapher_ = interned("GRAPHER");
    n_cz_ = interned("cz");
    n_stop_ = interned("ShouldStop");
    n_pause_ = interned("ShouldPause");
    zero_ = py::int_(0);
    load_channels(self_.attr("TRACE_SHOT"), trace_);
    load_channels(self_.attr("POINT_SHOT"), point_);
    start_watch();
    watch_run_file();
}

void Measurer::start_watch() {
    // the requests of the loop wait for their reply or a dropped connection
    // (the watch ends with the loop call, closing the monitor)
    if (!run_requests_.watch_connection(py::getattr(self_, "__socket__", py::none()))) return;
    monitor_ = run_requests_.monitor;
    poll_ = monitor_.attr("poll");
    recv_event_ = py::module_::import("zmq.utils.monitor").attr("recv_monitor_message");
    monitor_fd_ = monitor_.attr("getsockopt")(py::module_::import("zmq").attr("FD")).cast<int>();
    // a first look at the monitor: after it, anything new that reaches the
    // monitor signals the descriptor; what is already there is looked at by
    // the first point
    event_waiting_ = truthy(poll_(0));
}

bool Measurer::connection_dropped() {
    if (!monitor_) return false;
    // ZeroMQ signals the monitor socket's descriptor whenever something may
    // have reached it; while it stays quiet nothing has, and the socket
    // itself need not be asked (what most points find)
    pollfd signalled{monitor_fd_, POLLIN, 0};
    if (!event_waiting_ && ::poll(&signalled, 1, 0) == 0) return false;
    event_waiting_ = false;
    // the monitor reports only disconnections: any event is one
    bool dropped = false;
    while (truthy(poll_(0))) {
        recv_event_(monitor_);
        dropped = true;
    }
    return dropped;
}

void Measurer::rollback(const std::vector<Py_ssize_t> &lengths, long long pending) {
    py::object chunk = self_.attr("CHUNK");
    size_t i = 0;
    for (py::handle column : chunk) {
        if (i < lengths.size() && PyList_Check(column.ptr()) && PyList_GET_SIZE(column.ptr()) > lengths[i] &&
            PyList_SetSlice(column.ptr(), lengths[i], PyList_GET_SIZE(column.ptr()), nullptr) < 0)
            throw py::error_already_set();
        ++i;
    }
    pending_ = pending;
}

void Measurer::load_channels(py::handle shot, std::vector<Channel> &out) {
    py::object items = py::reinterpret_borrow<py::object>(shot).attr("items")();
    for (py::handle item : items) {
        auto [name, rk] = unpack_pair(item);
        Channel ch;
        ch.text = py::str(rk);
        ch.rec = rk.attr("rec_idx").cast<Py_ssize_t>();
        ch.temp_key = py::str("CHANNEL-") + name;
        if (ret_data_) ch.data = data_[name];
        ch.name = name;
        out.push_back(std::move(ch));
    }
}

py::list Measurer::eval_channels(std::vector<Channel> &chans, py::handle temp, py::handle chunk) {
    py::list values(0);
    for (Channel &ch : chans) {
        py::object w = eval_(ch.text);
        set_item(temp, ch.temp_key, w);
        if (PyList_Append(values.ptr(), w.ptr()) < 0) throw py::error_already_set();
        if (ch.rec != -1) {
            PyObject *c = chunk.ptr();
            if (PyList_CheckExact(c) && ch.rec >= 0 && ch.rec < PyList_GET_SIZE(c)) {
                append(PyList_GET_ITEM(c, ch.rec), w);
            } else {
                py::object column = py::reinterpret_borrow<py::object>(chunk)[py::int_(ch.rec)];
                append(column, w);
            }
            if (!plainly_taken(ch, w.ptr())) suspects_.push_back({&ch, w});
        }
        if (ret_data_) append(ch.data, w);
        ++pending_;
    }
    return values;
}

namespace {

// Runs `each` for every item of the iterable `seq` (a list is walked directly).
template <typename F>
void for_each_item(py::handle seq, F &&each) {
    if (PyList_CheckExact(seq.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), i));
            each(item);
        }
        return;
    }
    for (py::handle item : seq) each(item);
}

}  // namespace

void Measurer::measure(py::handle point, py::handle ri) {
    // what the chunk holds before the point, to take the point back out
    long long pending_before = pending_;
    suspects_.clear();
    if (pending_ == 0) first_ri_ = py::reinterpret_borrow<py::object>(ri);
    if (monitor_) {
        before_.clear();
        for (py::handle column : get_attr(self_, n_chunk_)) before_.push_back(py::len(column));
    }
    set_val(point);
    py::object delay = get_attr(self_, n_delay_);
    int nonzero = PyObject_RichCompareBool(delay.ptr(), zero_.ptr(), Py_NE);
    if (nonzero < 0) throw py::error_already_set();
    if (nonzero) sleep_for(delay);
    for_each_item(get_attr(self_, n_lastdo_), [&](py::handle text) { eval_(text); });
    for_each_item(get_attr(self_, n_actions_), [&](py::handle key) { qmethod_(map_(key)); });

    py::object temp = get_attr(self_, n_temp_);
    py::object chunk;
    if (!trace_.empty() || !point_.empty()) chunk = get_attr(self_, n_chunk_);
    py::list T = eval_channels(trace_, temp, chunk);
    py::list P = eval_channels(point_, temp, chunk);
    unplotted_T_ = T;
    unplotted_P_ = P;

    if (connection_dropped()) {
        forget_unplotted();
        rollback(before_, pending_before);
        if (ret_data_)  // the returned data lose the point too
            for (std::vector<Channel> *chans : {&trace_, &point_})
                for (Channel &ch : *chans)
                    if (PyList_Check(ch.data.ptr()) && PyList_GET_SIZE(ch.data.ptr()) > 0 &&
                        PyList_SetSlice(ch.data.ptr(), PyList_GET_SIZE(ch.data.ptr()) - 1,
                                        PyList_GET_SIZE(ch.data.ptr()), nullptr) < 0)
                        throw py::error_already_set();
        raise(PyExc_ConnectionError,
              "the connection to the instrument server dropped during the run: the server may have been "
              "restarted and lost the run's settings, so the run stops here; the points measured before "
              "are kept, the point under way is not recorded");
    }

    if (!suspects_.empty()) try_point(point, ri, pending_ - pending_before);

    py::object grapher = get_attr(self_, n_grapher_);
    if (grapher.is_none()) {
        forget_unplotted();
    } else {
        // a Ctrl-C waits for the end of both requests: the plot gets the
        // point whole, as the chunk holds it (one that came before they
        // started leaves the point to fail(), which sends it); a second one
        // ends a wait on a server that does not answer
        InterruptHold hold(InterruptHold::Second::breaks);
        forget_unplotted();
        plot_point(grapher, T, P);
        hold.release();
    }
    write_if_due(ri);
}

void Measurer::plot_point(py::handle grapher, py::handle T, py::handle P) {
    plot_keys(grapher, "-trs", T);
    plot_keys(grapher, "-pts", P);
}

void Measurer::plot_keys(py::handle grapher, const char *suffix, py::handle values) {
    py::object key = py::reinterpret_borrow<py::object>(grapher) + py::str(suffix);
    py::object reply = wmethod_(key, values);
    if (failed_reply(reply)) {  // the request is built again only for a failure
        py::dict request;
        request[key] = values;
        check_engine_reply(self_, reply, request);
    }
}

bool Measurer::should_end() {
    if (truthy(get_attr(self_, n_stop_))) return true;
    while (truthy(get_attr(self_, n_pause_))) {
        sleep_for(exproot_module().attr("PAUSE_TIME"));
        py::object n = py::object(self_.attr("__pausen__")) + py::int_(1);
        py::setattr(self_, "__pausen__", n);
        py::object rest = py::reinterpret_steal<py::object>(PyNumber_Remainder(n.ptr(), py::int_(10).ptr()));
        if (!rest) throw py::error_already_set();
        if (rest.equal(py::int_(0))) vprint("pausing");
        // a stop request also ends the wait
        if (truthy(self_.attr("ShouldStop"))) return true;
    }
    return false;
}

// ------------------------------------------------------------------ values the run file takes
//
// A value the run file cannot take (a text where numbers are recorded, an
// integer that the reals recorded so far would round, a value of a type
// without a storage type) must end the run at the point that gave it, not at
// the next chunk write, by which time the instruments have been driven on.
// Every recorded value is looked at as it is measured: one whose dataset
// takes it whatever it is (a type the dataset took before, an integer it
// holds exactly) costs a comparison or two; any other makes its point a
// trial: the points before it are written, then the point alone, so that a
// refusal names this point and loses nothing before it. A channel's values
// change type seldom, so trials are few.

namespace {

constexpr long long kExactInReals = 1LL << 53;  // integers up to this are exact as reals

// The kind of a dataset type the checks below know ('b', 'i', 'f', 'c' for
// numpy's bool, int64, float64, complex128; 'S' for texts), else '?'.
char known_kind(py::handle dtype) {
    const std::string code = to_str(dtype.attr("str"));
    if (code == "|b1") return 'b';
    if (code == "<i8") return 'i';
    if (code == "<f8") return 'f';
    if (code == "<c16") return 'c';
    if (!code.empty() && code[1] == 'S') return 'S';
    return '?';
}

// The kind a numeric dataset of kind `have` has after taking values of kind
// `given` (its widening: booleans, then integers, then reals, then complex).
char widened_kind(char have, char given) {
    static const std::string order = "bifc";
    const size_t a = order.find(have), b = order.find(given);
    if (have == 'S') return have;
    if (a == std::string::npos || b == std::string::npos) return given == 'S' || given == 'U' ? have : '?';
    return order[std::max(a, b)];
}

// True when the dataset of `ch` takes the number or text `w` as it is: a
// type it took whatever the value, a text where texts are stored, an
// integer it holds exactly (int64 within its range, reals and complex
// numbers within 2**53, texts always).
bool scalar_taken(const Measurer::Channel &ch, PyObject *w) {
    PyTypeObject *t = Py_TYPE(w);
    if (t == ch.plain[0] || t == ch.plain[1] || t == ch.plain[2]) return true;
    if (ch.kind == 'S' && (PyUnicode_Check(w) || PyBytes_Check(w))) return true;
    if (t != ch.ints[0] && t != ch.ints[1]) return false;
    if (ch.kind == 'S') return true;  // stored as its text
    py::object index;
    if (t != &PyLong_Type) {
        index = py::reinterpret_steal<py::object>(PyNumber_Index(w));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        w = index.ptr();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(w, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow) return false;
    if (ch.kind == 'i') return true;
    return (ch.kind == 'f' || ch.kind == 'c') && v >= -kExactInReals && v <= kExactInReals;
}

// The kind of a value as numpy stores it: 'b', 'i', 'u', 'f', 'c' for
// numbers, 'U' for texts, the dtype's kind for numpy's scalars and arrays,
// 0 for anything else.
char value_kind(py::handle value, bool numpy_value) {
    PyObject *w = value.ptr();
    if (PyBool_Check(w)) return 'b';
    if (PyLong_Check(w)) return 'i';
    if (PyFloat_Check(w)) return 'f';
    if (PyComplex_Check(w)) return 'c';
    if (PyUnicode_Check(w) || PyBytes_Check(w)) return 'U';
    if (numpy_value) return to_str(value.attr("dtype").attr("kind"))[0];
    return 0;
}

// Notes that the dataset of `ch` took the number `w` of kind `given`: an
// integer type by its magnitude, another type whatever its value.
void learn_scalar(Measurer::Channel &ch, PyObject *w, char given) {
    PyTypeObject *t = Py_TYPE(w);
    if (given == 'i' || given == 'u') {
        if (ch.kind != '?' && ch.ints[0] != t && ch.ints[1] != t) ch.ints[ch.ints[0] ? 1 : 0] = t;
        return;
    }
    if (t == ch.plain[0] || t == ch.plain[1] || t == ch.plain[2]) return;
    PyTypeObject **slot = &ch.plain[0];
    while (slot != &ch.plain[2] && *slot) ++slot;
    *slot = t;
}

}  // namespace

bool Measurer::plainly_taken(const Channel &ch, PyObject *w) {
    if (ch.kind == 0) return false;  // before the run's first write
    if (scalar_taken(ch, w)) return true;
    if (ch.list_length >= 0 && PyList_CheckExact(w) && PyList_GET_SIZE(w) == ch.list_length) {
        // a trace given as a list: every value taken
        for (Py_ssize_t i = 0; i < ch.list_length; ++i)
            if (!scalar_taken(ch, PyList_GET_ITEM(w, i))) return false;
        return true;
    }
    if (ch.array_type && Py_TYPE(w) == ch.array_type) {
        PyObject *dtype = PyObject_GetAttrString(w, "dtype");
        if (!dtype) {
            clear_exception();
            return false;
        }
        const bool same_dtype = dtype == ch.array_dtype.ptr();
        Py_DECREF(dtype);
        if (!same_dtype) return false;
        py::object shape = py::reinterpret_steal<py::object>(PyObject_GetAttrString(w, "shape"));
        if (!shape) {
            clear_exception();
            return false;
        }
        int same = PyObject_RichCompareBool(shape.ptr(), ch.array_shape.ptr(), Py_EQ);
        if (same < 0) clear_exception();
        return same == 1;
    }
    return false;
}

void Measurer::learn_taken(Channel &ch, py::handle value) {
    PyObject *w = value.ptr();
    // the type the run's first write gave the dataset
    py::list layout = watch_.layout;
    py::object made = ch.rec >= 0 && ch.rec < static_cast<Py_ssize_t>(layout.size())
                          ? py::object(py::reinterpret_borrow<py::tuple>(layout[py::int_(ch.rec)])[0])
                          : py::object();
    if (ch.kind == 0) ch.kind = made ? known_kind(made) : '?';
    py::module_ np = py::module_::import("numpy");
    const bool scalar = PyObject_IsInstance(w, np.attr("generic").ptr()) == 1;
    const bool array = !scalar && PyObject_IsInstance(w, np.attr("ndarray").ptr()) == 1;
    if (PyErr_Occurred()) clear_exception();
    if (PyList_CheckExact(w)) {
        // a trace given as a list of numbers
        const Py_ssize_t n = PyList_GET_SIZE(w);
        std::vector<char> kinds(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(w, i);
            const bool numpy_item = PyObject_IsInstance(item, np.attr("generic").ptr()) == 1;
            if (PyErr_Occurred()) clear_exception();
            kinds[i] = value_kind(py::handle(item), numpy_item);
            if (std::string("biufc").find(kinds[i]) == std::string::npos || kinds[i] == 0) return;
        }
        for (char k : kinds) ch.kind = widened_kind(ch.kind, k);
        if (ch.kind == '?' || ch.kind == 'S') return;
        for (Py_ssize_t i = 0; i < n; ++i) learn_scalar(ch, PyList_GET_ITEM(w, i), kinds[i]);
        ch.list_length = n;
        return;
    }
    const char given = value_kind(value, scalar || array);
    // texts taken by numbers were read as numbers: nothing follows for others;
    // other objects are tried every time
    if (given == 0 || given == 'U' || given == 'S' || given == 'O') return;
    // a dataset of a type the checks do not know (float32, int32, ...) takes
    // numpy values of its very type whatever they are, also once widened
    const bool own_type = ch.kind == '?' && made && (scalar || array) && made.equal(value.attr("dtype"));
    ch.kind = widened_kind(ch.kind, given);
    if (own_type && !array) {
        learn_scalar(ch, w, 'f');  // as a type taken whatever its value
        return;
    }
    if (array) {
        // an array of the dataset's own kind (integers into reals: their
        // magnitudes matter); where the dataset's type is not one of those
        // known, arrays of reals, complex numbers and booleans
        const bool whatever =
            own_type || (ch.kind == '?' ? given == 'b' || given == 'f' || given == 'c' : given == ch.kind);
        if (!whatever) return;
        ch.array_type = Py_TYPE(w);
        ch.array_dtype = value.attr("dtype");
        ch.array_shape = value.attr("shape");
    } else {
        learn_scalar(ch, w, given);
    }
}

py::object Measurer::sweep_position(py::handle point) {
    // the value of every sweep variable at the point, as the run sent them;
    // the point's own settings when they cannot be told
    try {
        py::object temp = get_attr(self_, n_temp_);
        py::dict at;
        for (py::handle name : self_.attr("get_vols")()) {
            if (!temp.contains(name)) return py::reinterpret_borrow<py::object>(point);
            at[name] = temp[name];
        }
        return std::move(at);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::reinterpret_borrow<py::object>(point);
    }
}

void Measurer::try_point(py::handle point, py::handle ri, long long point_values) {
    py::object chunk = get_attr(self_, n_chunk_);
    Py_ssize_t held = -1;  // points every column holds: the point under way is the last
    for (py::handle column : chunk) {
        Py_ssize_t n = py::len(column);
        if (held < 0 || n < held) held = n;
    }
    if (held < 1) return;
    if (held > 1) {
        // the points before it first, all of values the run file took before
        py::list earlier, current;
        for (py::handle column : chunk) {
            earlier.append(steal(PySequence_GetSlice(column.ptr(), 0, held - 1)));
            current.append(steal(PySequence_GetSlice(column.ptr(), held - 1, PY_SSIZE_T_MAX)));
        }
        if (!try_write(earlier)) return;  // a busy run file: the point goes with a later write
        py::setattr(self_, n_chunk_, current);
        pending_ = point_values;
        first_ri_ = py::reinterpret_borrow<py::object>(ri);  // what the pending chunk now begins with
    }
    try {
        if (!try_write(get_attr(self_, n_chunk_))) return;
    } catch (py::error_already_set &e) {
        // an interrupt, or the run file itself failing: the point is kept
        // with the others as for any error that ends a run
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_OSError)) throw;
        // the point is not recorded
        forget_unplotted();
        py::setattr(self_, n_chunk_, empl(self_.attr("lcm").cast<Py_ssize_t>()));
        pending_ = 0;
        const std::string said = to_str(e.value());
        const Suspect *culprit = &suspects_.front();
        for (const Suspect &s : suspects_)
            if (said.find("the channel name \"" + to_str(s.channel->name) + "\"") != std::string::npos) {
                culprit = &s;
                break;
            }
        std::string value, where;
        bounded_repr_into(culprit->value, 200, value);
        bounded_repr_into(sweep_position(point), 400, where);
        raise_annotated(e, "run - the channel \"" + to_str(culprit->channel->name) + "\" gave " + value +
                               " at the point of run index " + to_str(ri) + " (" + where +
                               "), a value the run file cannot take: the run ends at this point, which is not "
                               "recorded; the points before it are in run " + to_str(self_.attr("LOG_KEY")) +
                               " of " + to_str(self_.attr("DATA_FILE")) + "\n");
    }
    for (const Suspect &s : suspects_) learn_taken(*s.channel, s.value);
    suspects_.clear();
}

py::object Measurer::result() const { return ret_data_ ? data_ : py::none(); }

}  // namespace run_detail

namespace {

py::object run_action(py::object self, py::object idx, py::object ret, py::object progress) {
    check_exact_int(idx, "idx");
    self.attr("unpause")();
    run_detail::Measurer meas(self, false, py::bool_(ret));
    py::object points = run_points(self, idx);
    py::object numbered = py::module_::import("builtins").attr("enumerate")(points);
    py::object source = py::iter(progress(numbered, py::arg("total") = self.attr("total")()));
    try {
        for (;;) {
            PyObject *item = PyIter_Next(source.ptr());
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            py::object pair = py::reinterpret_steal<py::object>(item);
            auto [ri, point] = run_detail::unpack_pair(pair);
            meas.measure(point, ri);
            if (meas.should_end()) break;
        }
    } catch (abi::__forced_unwind &) {
        throw;  // the interpreter ends this thread: nothing of Python may run
    } catch (...) {
        meas.fail();
    }
    // let go of the progress display and the walk before the final writes
    source = py::object();
    numbered = py::object();
    points = py::object();
    meas.final_write();
    return meas.result();
}

}  // namespace

void register_run_action(py::module_ &m, py::object cls) {
    def_method(cls, "run_action", &run_action, py::arg("idx") = 0, py::arg("RET_DATA") = false,
               py::arg("progress") = m.attr("tqdm"));
}

}  // namespace vesk::exproot
