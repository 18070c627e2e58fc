// Vesk.Utils.multigrapher.multiview: the multi-plot window `MainWindow`.
#pragma once

#include "vesk/core.h"

#include <optional>

namespace vesk::multiview {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Utils.multigrapher.multiview";

// The pairs of a new pair list whose plots are still to be made (the refresh
// makes them a few per tick), and whether the views were set to follow their
// data ("AR") while some were: the plots made later follow too, once fitted.
constexpr const char *kPairsOwed = "_pairs_owed";
constexpr const char *kFollowOwed = "_follow_owed";

// The module as loaded now: the names it took from its sibling modules
// (Qt classes, PW, forms, ...) are looked up on it when they are used.
inline py::object mod() { return loaded_module(kModule); }

// Prints one red line: `context`, then the type and text of the error.
void report(const std::string &context, const py::error_already_set &err);

// Runs steps that must each be tried even when an earlier one failed: the
// first Exception is kept and raised again by `rethrow`.
class Attempts {
public:
    template <typename F>
    void run(F &&f) {
        try {
            f();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!first_) first_.emplace(e);
        } catch (py::builtin_exception &e) {
            e.set_error();
            py::error_already_set err;
            if (!first_) first_.emplace(err);
        }
    }
    void rethrow() {
        if (!first_) return;
        py::error_already_set err = *first_;
        first_.reset();
        err.restore();
        throw py::error_already_set();
    }

private:
    std::optional<py::error_already_set> first_;
};

// Unpacks a value into exactly two members, with the interpreter's errors.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// Grid cell of the plot at list position `idx` under `ncol` columns:
// (idx // ncol + 1, idx % ncol), computed by the interpreter's arithmetic.
std::pair<py::object, py::object> grid_cell(Py_ssize_t idx, py::handle ncol);

void register_window(py::module_ &m);
void register_grid(py::module_ &m);
void register_linking(py::module_ &m);
void register_refresh(py::module_ &m);
void register_docs(py::module_ &m);  // one-line documentation, for help()

}  // namespace vesk::multiview
