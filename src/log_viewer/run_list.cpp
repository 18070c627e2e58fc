// LogViewer's run list: filling it from the listed directory, its key
// handler (open, flag important), the mouse slots and the open action.
#include "viewer.h"

#include <tuple>
#include <utility>

namespace vesk::log_viewer {

namespace {

py::object slashed(py::handle path) { return vattr("cm").attr("os_slash")(path); }

py::object entry_path(py::object self, py::object name) {
    return vattr("pathlib").attr("Path")(slashed(py::str(self.attr("log_path"))) + name);
}

// valuable(dir) as a pair of truths (hasdata, important). A run file that
// cannot be read (damaged, held by a writer) still makes a run directory, an
// unimportant one; other failures propagate.
std::pair<bool, bool> run_state(py::object dir) {
    try {
        py::tuple state(vattr("valuable")(dir));
        return {truthy(state[0]), truthy(state[1])};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!truthy(vattr("os").attr("path").attr("isfile")(slashed(dir) + py::str("DATA.hdf5")))) throw;
        return {true, false};
    }
}

// Flags or unflags the run of the current entry: the file is written first
// and the entry restyled only once the file took the flag; a failure is told
// in one printed line and changes nothing.
void toggle_important(py::object self) {
    py::object item = self.attr("log_list").attr("currentItem")();
    if (item.is_none()) return;
    py::object fp = entry_path(self, item.attr("text")());
    try {
        py::tuple state(vattr("valuable")(py::str(fp)));
        if (!truthy(state[0])) return;
        bool important = truthy(state[1]);
        py::object df = vattr("datafile");
        df.attr("set_attr")(slashed(py::str(fp)) + py::str("DATA.hdf5"), df.attr("IMPORTANT"), !important);
        vattr("weight_item")(item, important ? 1 : 0);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object why = py::str(e.value()).attr("replace")("\n", " ");
        vprint(py::str("-log_viewer- the run \"{}\" keeps its flag: {}").attr("format")(py::str(fp), why));
    }
}

}  // namespace

void register_run_list(py::module_ &m) {
    py::object cls = m.attr("LogViewer");

    def_method(cls, "list_key_event", [](py::object self, py::object ev) {
        py::object key = ev.attr("key")();
        vprint(key);
        py::object log_list = self.attr("log_list");
        if (key.equal(vattr("theEnterKey")) || key.equal(vattr("leftKey")) || key.equal(vattr("rightKey"))) {
            self.attr("hit_action")(log_list.attr("currentItem")());
        } else if (key.equal(vattr("QtCore").attr("Qt").attr("Key_Space"))) {
            toggle_important(self);
        }
        vattr("QtWidgets").attr("QListWidget").attr("keyPressEvent")(log_list, ev);
    }, py::arg("ev"));

    def_method(cls, "fresh_log_list", [](py::object self) {
        py::object log_list = self.attr("log_list");
        log_list.attr("clear")();
        py::object p = py::str(self.attr("log_path"));
        py::object entries;
        try {
            entries = vattr("get_dirs")(p);
        } catch (py::error_already_set &) {
            // an unreadable directory still offers the way up
            py::object up = vattr("create_new_item")("..");
            log_list.attr("addItem")(up);
            log_list.attr("setCurrentItem")(up);
            throw;
        }
        int i = 0;
        for (py::handle d : entries) {
            py::object item = vattr("create_new_item")(d);
            py::object dir = slashed(p) + py::reinterpret_borrow<py::object>(d);
            bool hasdata = false, important = false;
            try {
                std::tie(hasdata, important) = run_state(dir);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;  // other failures leave a plain entry
            }
            if (important)
                vattr("weight_item")(item, 0);
            else if (hasdata)
                vattr("weight_item")(item, 1);
            log_list.attr("addItem")(item);
            if (i == 0) log_list.attr("setCurrentItem")(item);
            ++i;
        }
    });

    def_method(cls, "log_list_left_click", [](py::object, py::object) {}, py::arg("qmodelindex"));

    def_method(cls, "log_list_left_double_click", [](py::object self, py::object) {
        self.attr("hit_action")(self.attr("log_list").attr("currentItem")());
    }, py::arg("qmodelindex") = 0);

    def_method(cls, "hit_action", [](py::object self, py::object item) {
        if (item.is_none()) return;  // no current entry: nothing to open
        py::object tx = item.attr("text")();
        if (tx.equal(py::str(".."))) {
            // ".." always goes up, whatever the parent holds
            self.attr("log_path") = self.attr("log_path").attr("parent");
            self.attr("fresh_log_list")();
            return;
        }
        py::object fp = entry_path(self, tx);
        // a run that cannot be read is opened too: loading it tells what failed
        if (run_state(py::str(fp)).first) {
            self.attr("data_path") = slashed(py::str(fp)) + py::str("DATA.hdf5");
            self.attr("load_data")();
            self.attr("load_code")();
            self.attr("exec_code")();
        } else {
            self.attr("log_path") = fp;
            self.attr("fresh_log_list")();
        }
    }, py::arg("item"));
}

}  // namespace vesk::log_viewer
