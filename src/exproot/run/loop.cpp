// The normal measurement loop (Root.run_action) and the per-point work it
// shares with the ahead loops: settings, delay, LASTDO, ACTIONS, trace and
// point channels, plot keys, chunked writes to the run file, the stop poll and
// the pause wait.
#include "root/root.h"
#include "run/run.h"

#include <poll.h>

#include <climits>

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

// Holds SIGINT while a chunk is written: the interpreter's handler is
// replaced by one that only notes the signal; release() puts the handler back
// and, when a signal came, calls it (Python's own handler raises
// KeyboardInterrupt). Signals reach only the main thread, so elsewhere
// nothing is held. Holds never overlap (one chunk write at a time), so one
// note serves them all.
class InterruptHold {
public:
    InterruptHold() {
        Names &n = names();
        if (!_PyOS_IsMainThread()) return;  // the thread Python's signal handlers run in
        previous_ = n.getsignal(n.sigint);
        if (!PyCallable_Check(previous_.ptr())) return;  // ignored or default: nothing to hold
        noted() = false;
        n.signal(n.sigint, n.note);
        held_ = true;
    }
    ~InterruptHold() {
        if (!held_) return;
        try {
            restore();
        } catch (...) {
            PyErr_Clear();
        }
    }
    void release() {
        if (!held_) return;
        restore();
        if (noted()) previous_(names().sigint, py::none());
    }
    InterruptHold(const InterruptHold &) = delete;
    InterruptHold &operator=(const InterruptHold &) = delete;

private:
    // the signal module's own functions (without the enum conversions of the
    // signal wrapper) and the noting handler, found once and kept for good
    struct Names {
        py::object getsignal, signal, sigint, note;
    };
    static Names &names() {
        static Names *n = [] {
            py::module_ sig = py::module_::import("_signal");
            auto *made = new Names{sig.attr("getsignal"), sig.attr("signal"), sig.attr("SIGINT"),
                                   py::cpp_function([](py::args) { noted() = true; }, py::name("held_interrupt"))};
            return made;
        }();
        return *n;
    }
    static bool &noted() {
        static bool flag = false;
        return flag;
    }
    void restore() {
        held_ = false;
        names().signal(names().sigint, previous_);
    }
    py::object previous_;
    bool held_ = false;
};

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
}

Measurer::~Measurer() {
    if (!monitor_) return;
    try {
        watched_.attr("monitor")(py::none(), 0);
    } catch (...) {
    }
    try {
        monitor_.attr("close")(py::arg("linger") = 0);
    } catch (...) {
    }
    PyErr_Clear();
}

void Measurer::start_watch() {
    py::object sock = py::getattr(self_, "__socket__", py::none());
    if (sock.is_none() || !py::hasattr(sock, "monitor")) return;
    py::module_ zmq = py::module_::import("zmq");
    // ZeroMQ closes sockets asynchronously, so the previous loop's monitor
    // endpoint may still be bound: every watch gets an address of its own
    static unsigned long long watches = 0;
    std::string addr = "inproc://vesk.run-watch." + std::to_string(reinterpret_cast<uintptr_t>(sock.ptr())) + "." +
                       std::to_string(++watches);
    sock.attr("monitor")(addr, zmq.attr("EVENT_DISCONNECTED"));
    watched_ = sock;
    monitor_ = sock.attr("context").attr("socket")(zmq.attr("PAIR"));
    monitor_.attr("connect")(addr);
    poll_ = monitor_.attr("poll");
    recv_event_ = py::module_::import("zmq.utils.monitor").attr("recv_monitor_message");
    monitor_fd_ = monitor_.attr("getsockopt")(zmq.attr("FD")).cast<int>();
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

py::list Measurer::eval_channels(const std::vector<Channel> &chans, py::handle temp, py::handle chunk) {
    py::list values(0);
    for (const Channel &ch : chans) {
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

    if (connection_dropped()) {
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

    py::object grapher = get_attr(self_, n_grapher_);
    if (!grapher.is_none()) {
        plot_keys(grapher, "-trs", T);
        plot_keys(grapher, "-pts", P);
    }
    write_if_due(ri);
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

bool Measurer::try_write(py::handle chunk, py::handle file) {
    py::object data_write = datafile_module().attr("data_write");
    InterruptHold hold;
    try {
        data_write(file, chunk, self_.attr("CHANNEL_NAMES"), self_.attr("LOG_KEY"));
    } catch (py::error_already_set &err) {
        if (err.matches(PyExc_FileExistsError)) {
            vprint("hdf5 file writing IO temporarily not existing");
            hold.release();
            return false;
        }
        if (err.matches(PyExc_BlockingIOError)) {
            vprint("hdf5 file writing IO temporarily blocked");
            hold.release();
            return false;
        }
        writing_ = true;  // a write that cannot succeed: no further attempt
        throw;
    }
    self_.attr("CHUNK") = empl(self_.attr("lcm").cast<Py_ssize_t>());
    pending_ = 0;
    hold.release();  // the chunk is written: a Ctrl-C now ends the run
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

void Measurer::final_write() {
    while (pending_ > 0)
        if (!try_write(self_.attr("CHUNK"))) sleep_for(0.5);
}

std::string Measurer::salvage() noexcept {
    if (writing_ || pending_ <= 0) return "";
    std::string recovery;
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
            py::list trimmed;
            for (py::handle column : chunk) {
                py::object sl = py::reinterpret_steal<py::object>(
                    PySlice_New(nullptr, py::int_(complete).ptr(), nullptr));
                trimmed.append(py::reinterpret_borrow<py::object>(column)[sl]);
            }
            bool written = false;
            for (int attempt = 0; attempt < 10 && !written; ++attempt) {
                written = try_write(trimmed);
                if (!written) sleep_for(0.5);
            }
            if (!written) {
                // the run file stays busy (a reader holds it): the points go
                // to a file of their own beside it, named after the run key
                py::object os_path = py::module_::import("os").attr("path");
                py::object file = self_.attr("DATA_FILE");
                py::object stem = os_path.attr("splitext")(file)[py::int_(0)];
                py::str path = py::str(stem) + py::str("-") + py::str(self_.attr("LOG_KEY")) +
                               py::str("-recovered.hdf5");
                if (try_write(trimmed, path)) recovery = to_str(path);
            }
        }
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return recovery;
}

void Measurer::fail() {
    std::string recovery = salvage();
    if (recovery.empty()) throw;
    try {
        throw;
    } catch (py::error_already_set &e) {
        std::string note = "the run file " + to_str(self_.attr("DATA_FILE")) +
                           " stayed busy: the completed points of run " + to_str(self_.attr("LOG_KEY")) +
                           " not yet written there are in the recovery file " + recovery;
        if (e.matches(PyExc_Exception)) raise_wrapped(e, note + "\n");
        e.value().attr("add_note")(note);  // an interrupt keeps its type
        throw;
    }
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
