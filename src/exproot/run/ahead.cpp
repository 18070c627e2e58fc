// Ahead modes: the loops take the sweep points in batches of CHUNK_SIZE; per
// batch they query the BEF keys, send ahead values for every point of the
// batch (one SET request per point), query the AFF keys, and then measure the
// points one after the other as the normal loop does, with references read
// from the run snapshot `Temp`.
//   run_action_ahead2: AHEAD holds (ahead key, normal key) pairs; a point's
//     ahead keys go out ahead, and their normal keys are set to None for its
//     measurement. Shows a bar of its own, advanced per measured point.
//   run_action_ahead:  AHEAD holds keys; the ahead stage sends the cumulative
//     mapping of the latest value of every ahead key met in the call. The
//     `progress` display wraps the collection of points.
// While a point is measured, `Temp` holds the ahead values as they stood at
// that point (not those of the batch's last point, which the ahead stage left
// there), so that its channels and the run file's sweep columns record the
// values it was measured at. They are put back in `Temp` without being sent
// again.
#include <cxxabi.h>

#include <vector>

#include "keypaths/keypaths.h"
#include "run/run.h"

namespace vesk::exproot {

namespace {

class AheadLoop {
public:
    AheadLoop(py::object self, bool cumulative, bool ret)
        : self_(std::move(self)), cumulative_(cumulative), meas_(self_, true, ret) {}

    py::object run(py::object idx, py::object progress) {
        if (!cumulative_) {
            py::dict pairs;
            for (py::handle pair : self_.attr("AHEAD")) {
                auto [ahead, normal] = run_detail::unpack_pair(pair);
                pairs[ahead] = normal;
            }
            self_.attr("AHEAD_DICT") = pairs;
            ahead_dict_ = pairs;
        }
        bay_ = py::list();
        self_.attr("action_setting_bay") = bay_;
        standing_ = py::dict();
        if (cumulative_) {
            ahead_all_ = py::dict();
            self_.attr("ahead_key_all") = ahead_all_;
        }
        py::object total = self_.attr("total")();
        last_ = total - py::int_(1);
        if (!cumulative_) bar_ = exproot_module().attr("tqdm")(py::arg("total") = total);

        try {
            py::object points = run_points(self_, idx);
            py::object source;
            if (cumulative_) {
                py::object numbered = py::module_::import("builtins").attr("enumerate")(points);
                source = py::iter(progress(numbered, py::arg("total") = total));
            } else {
                source = py::iter(points);
            }
            bool stopped = false;
            Py_ssize_t count = 0;
            for (;;) {
                PyObject *item = PyIter_Next(source.ptr());
                if (!item) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    break;
                }
                py::object got = py::reinterpret_steal<py::object>(item);
                py::object ri, point;
                if (cumulative_) {
                    std::tie(ri, point) = run_detail::unpack_pair(got);
                } else {
                    ri = py::int_(count++);
                    point = got;
                }
                bay_.append(py::make_tuple(ri, py::dict(point)));
                if (py::int_(py::len(bay_)) >= self_.attr("CHUNK_SIZE") || ri >= last_) {
                    if (process()) {
                        stopped = true;
                        break;
                    }
                }
            }
            // points collected after the last full batch, when the walk gave
            // fewer points than planned
            if (!stopped && py::len(bay_) > 0) process();
        } catch (abi::__forced_unwind &) {
            throw;  // the interpreter ends this thread: nothing of Python may run
        } catch (...) {
            try {
                meas_.fail();
            } catch (py::error_already_set &) {
                close_bar();  // the bar is closed however the call ends
                throw;
            }
        }
        try {
            meas_.final_write();
        } catch (py::error_already_set &) {
            close_bar();
            throw;
        }
        close_bar();
        return meas_.result();
    }

private:
    // Closes the progress bar; a failure of the display itself does not end
    // the call, a Ctrl-C while it closes comes once it is closed (in place of
    // an error the call ends with).
    void close_bar() {
        if (!bar_) return;
        py::object bar = std::move(bar_);
        run_detail::InterruptHold hold;
        try {
            bar.attr("close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                hold.dismiss();
                throw;
            }
        }
        hold.release();
    }

    void query(const char *list_name) {
        py::object qmethod = self_.attr("qmethod");
        py::object map = self_.attr("map");
        for (py::handle key : self_.attr(list_name)) qmethod(map(key));
    }

    // The ahead values as they stand once `sent` went out for a point (what
    // set_val recorded in Temp for it, grouped settings unpacked, over what
    // the points before it left), kept for that point's measurement.
    void note_standing(py::handle sent) {
        py::dict flat;
        expand_settings(sent, flat);
        check(PyDict_Update(standing_.ptr(), flat.ptr()));
        own_.push_back(py::reinterpret_borrow<py::dict>(steal(PyDict_Copy(standing_.ptr()))));
    }

    // The ahead stage of one point: its settings that go out ahead; the
    // point keeps the rest for its measurement.
    void send_ahead(py::dict point) {
        py::list noted;
        if (cumulative_) {
            py::object keys = self_.attr("AHEAD");
            for (auto kv : point) {
                int found = PySequence_Contains(keys.ptr(), kv.first.ptr());
                if (found < 0) throw py::error_already_set();
                if (found) {
                    ahead_all_[kv.first] = kv.second;
                    noted.append(kv.first);
                }
            }
            meas_.set_val(ahead_all_);
            note_standing(ahead_all_);
            for (py::handle k : noted) check(PyDict_DelItem(point.ptr(), k.ptr()));
            return;
        }
        py::dict ahead, normal;
        for (auto kv : point) {
            if (ahead_dict_.contains(kv.first)) {
                ahead[kv.first] = kv.second;
                noted.append(kv.first);
                normal[ahead_dict_[kv.first]] = py::none();
            }
        }
        meas_.set_val(ahead);
        note_standing(ahead);
        for (py::handle k : noted) check(PyDict_DelItem(point.ptr(), k.ptr()));
        for (auto kv : normal) point[kv.first] = kv.second;
    }

    // One batch: BEF, ahead stage, AFF, measurement stage. True when a stop
    // request ended it.
    bool process() {
        query("BEF");
        Py_ssize_t n = py::len(bay_);
        own_.clear();
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::tuple entry = bay_[py::int_(i)];
            send_ahead(entry[1]);
        }
        query("AFF");
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::tuple entry = bay_[py::int_(i)];
            if (bar_) bar_.attr("update")(1);
            py::object temp = self_.attr("Temp");
            for (auto kv : own_[static_cast<size_t>(i)]) run_detail::set_item(temp, kv.first, kv.second);
            meas_.measure(entry[1], entry[0]);
            if (meas_.should_end()) {
                check(PyList_SetSlice(bay_.ptr(), 0, PyList_GET_SIZE(bay_.ptr()), nullptr));
                return true;
            }
        }
        check(PyList_SetSlice(bay_.ptr(), 0, PyList_GET_SIZE(bay_.ptr()), nullptr));
        return false;
    }

    py::object self_;
    bool cumulative_;
    run_detail::Measurer meas_;
    py::dict ahead_dict_, ahead_all_;
    py::dict standing_;              // every ahead value of the call as it stands, by Temp key
    std::vector<py::dict> own_;      // per point of the batch: the ahead values it is measured at
    py::list bay_;
    py::object last_;
    py::object bar_;
};

py::object ahead_call(py::object self, py::object idx, py::object ret, py::object progress, bool cumulative) {
    check_exact_int(idx, "idx");
    self.attr("unpause")();
    AheadLoop loop(self, cumulative, truthy(ret));
    return loop.run(idx, progress);
}

}  // namespace

void register_run_ahead(py::module_ &m, py::object cls) {
    def_method(cls, "run_action_ahead", [](py::object self, py::object idx, py::object RET_DATA,
                                           py::object progress) {
        return ahead_call(self, idx, RET_DATA, progress, true);
    }, py::arg("idx") = 0, py::arg("RET_DATA") = false, py::arg("progress") = m.attr("tqdm"));
    def_method(cls, "run_action_ahead2", [](py::object self, py::object idx, py::object RET_DATA,
                                            py::object progress) {
        return ahead_call(self, idx, RET_DATA, progress, false);
    }, py::arg("idx") = 0, py::arg("RET_DATA") = false, py::arg("progress") = m.attr("tqdm"));
}

}  // namespace vesk::exproot
