// The normal measurement loop (Root.run_action) and the per-point work it
// shares with the ahead loops: settings, delay, LASTDO, ACTIONS, trace and
// point channels, plot keys, the stop poll and the pause wait. The chunk
// writes to the run file are in chunks.cpp.
#include "root/root.h"
#include "run/run.h"

#include <poll.h>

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
