// What the run list shows of a directory: its sub-directories newest first,
// and whether a directory is a run directory and its run flagged important.
#include "viewer.h"

#include <algorithm>
#include <vector>

namespace vesk::log_viewer {

void register_dirs(py::module_ &m) {
    def_function(m, "valuable", [](py::object path) {
        py::object os = vattr("os");
        py::object cm = vattr("cm");
        py::object hasdata = py::bool_(false);
        py::object important = py::bool_(false);
        py::str run_file("DATA.hdf5");
        for (py::handle f : os.attr("listdir")(path)) {
            if (!py::reinterpret_borrow<py::object>(f).equal(run_file)) continue;
            py::object full = cm.attr("os_slash")(path) + py::reinterpret_borrow<py::object>(f);
            if (!truthy(os.attr("path").attr("isfile")(full))) continue;
            hasdata = py::bool_(true);
            py::object df = vattr("datafile");
            important = df.attr("get_attr")(full, df.attr("IMPORTANT"), false);
        }
        return py::make_tuple(hasdata, important);
    }, py::arg("path"));

    def_function(m, "get_dirs", [](py::object path) {
        py::list dirs;
        dirs.append("..");
        py::object getmtime = vattr("os").attr("path").attr("getmtime");
        struct Entry {
            double mtime;
            py::object path;
        };
        std::vector<Entry> entries;
        for (py::handle e : vattr("Path")(path).attr("iterdir")()) {
            // an entry without a modification time (a link to nothing, an
            // entry removed meanwhile) is no directory to list
            try {
                entries.push_back({getmtime(e).cast<double>(), py::reinterpret_borrow<py::object>(e)});
            } catch (py::error_already_set &err) {
                if (!err.matches(PyExc_OSError)) throw;
            }
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry &a, const Entry &b) { return a.mtime < b.mtime; });
        std::reverse(entries.begin(), entries.end());
        for (auto &e : entries) {
            if (truthy(e.path.attr("is_dir")())) dirs.append(py::str(e.path.attr("name")));
        }
        return dirs;
    }, py::arg("path"));
}

}  // namespace vesk::log_viewer
