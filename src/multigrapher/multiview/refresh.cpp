// The refresh tick: drain the queue, then consume the flags of the bar and of
// the window in a fixed order (rebuild, relink, lay out, log axes, clear) and
// redraw the six generations of every plot from the box of the bar's mode.
//
// Each step is tried even when an earlier one failed, and its flag is lowered
// once its work was tried, so a failure is not repeated on every tick; the
// first error is raised at the end. A curve whose data cannot be drawn is
// skipped and reported once, until it draws again.
#include "multiview.h"

namespace vesk::multiview {

namespace {

// Curves whose last draw failed, held weakly: a failure is reported when a
// curve enters the set, and forgotten when it draws again.
py::object undrawn(py::handle self) {
    py::object found = py::getattr(self, "_undrawn", py::none());
    if (!found.is_none()) return found;
    py::object fresh = py::module_::import("weakref").attr("WeakSet")();
    self.attr("_undrawn") = fresh;
    return fresh;
}

py::object head(py::handle seq, Py_ssize_t n) {
    PyObject *s = PySequence_GetSlice(seq.ptr(), 0, n);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

struct Redraw {
    py::handle self;
    py::object D;
    py::object fx, fy;
    py::object asarray;
    py::handle float_type = reinterpret_cast<PyObject *>(&PyFloat_Type);
    py::object zero = py::int_(0);
    py::object failed;  // the WeakSet, once one is needed

    // One curve: the generation's pair, cut to the shorter length, through
    // the display forms, as float arrays.
    void curve(py::handle pw, py::handle gen, py::handle xname, py::handle yname) {
        py::object c = pw.attr("plots")[gen];
        try {
            py::object data = D.attr("get_data")(gen, xname, yname);
            auto xy = unpack_pair(data);
            Py_ssize_t nx = PyObject_Length(xy.first.ptr());
            if (nx < 0) throw py::error_already_set();
            Py_ssize_t ny = PyObject_Length(xy.second.ptr());
            if (ny < 0) throw py::error_already_set();
            Py_ssize_t mn = nx < ny ? nx : ny;
            py::object x = asarray(fx(head(xy.first, mn), zero), float_type);
            py::object y = asarray(fy(head(xy.second, mn), zero), float_type);
            c.attr("setData")(x, y);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!failed) failed = undrawn(self);
            if (failed.contains(c)) return;
            failed.attr("add")(c);
            report("cannot draw generation " + to_str(gen) + " of (" + to_str(xname) + ", " + to_str(yname) +
                       "): ",
                   e);
            return;
        }
        if (!failed) {
            py::object existing = py::getattr(self, "_undrawn", py::none());
            if (existing.is_none() || py::len(existing) == 0) return;
            failed = existing;
        }
        failed.attr("discard")(c);
    }
};

}  // namespace

void register_refresh(py::module_ &m) {
    py::object cls = m.attr("MainWindow");

    def_method(cls, "update", [](py::object self) {
        // a tick before init_boxes has nothing to read yet
        if (!has_attr(self, "q") || !has_attr(self, "p") || !has_attr(self, "t")) return;
        Attempts steps;
        py::object ab = self.attr("ab");

        // 1. drain the queue into the boxes and the bar
        steps.run([&] { self.attr("q").attr("update")(); });

        // 2. rebuild the plots from the bar's pairs
        if (truthy(ab.attr("xypairs_dirty"))) {
            steps.run([&] {
                self.attr("clear_pw")();
                self.attr("gen_pws")(ab.attr("xypairs"));
            });
            ab.attr("xypairs_dirty") = false;
            self.attr("new_pws_flag") = true;
        }

        // 3. relink
        if (truthy(ab.attr("link_dirty"))) {
            steps.run([&] { self.attr("do_link")(); });
            ab.attr("link_dirty") = false;
        }

        // 4. lay the grid out for a new column count
        if (truthy(self.attr("ncol_flag"))) {
            self.attr("ncol_flag") = false;
            steps.run([&] { self.attr("reshufle")(); });
        }

        // 5. the bar's log switches on every plot
        bool xyfm = truthy(ab.attr("xyfm_dirty"));
        if (xyfm) {
            ab.attr("xyfm_dirty") = false;
            for (py::handle pw : py::list(self.attr("pws")))
                steps.run([&] {
                    py::object ctrl = pw.attr("plotItem").attr("ctrl");
                    ctrl.attr("logXCheck").attr("setChecked")(ab.attr("lx"));
                    ctrl.attr("logYCheck").attr("setChecked")(ab.attr("ly"));
                });
        }

        // 6. the box of the bar's mode
        py::object D = self.attr(py::str(ab.attr("mode")).equal(py::str("P")) ? "p" : "t");

        // 7. clear all but the newest generation
        if (truthy(ab.attr("CR_flag"))) {
            ab.attr("CR_flag") = false;
            steps.run([&] {
                py::object newest = D.attr("box")[py::int_(0)];
                D.attr("__init_box__")();
                D.attr("box")[py::int_(0)] = newest;
                D.attr("dirty") = true;
            });
        }

        // 8. redraw
        if (truthy(D.attr("dirty")) || xyfm || truthy(self.attr("new_pws_flag"))) {
            D.attr("dirty") = false;
            bool fit = truthy(self.attr("new_pws_flag"));
            steps.run([&] {
                py::list pws(self.attr("pws"));
                if (pws.size() == 0) return;
                py::object mv = mod();
                py::object forms = mv.attr("forms");
                Redraw r{self, D, forms[ab.attr("fx")], forms[ab.attr("fy")], mv.attr("np").attr("asarray")};
                py::list ridx = py::list(mv.attr("ridx"));
                for (py::handle pw : pws) {
                    steps.run([&] {
                        py::object xname = pw.attr("xname");
                        py::object yname = pw.attr("yname");
                        for (py::handle gen : ridx) r.curve(pw, gen, xname, yname);
                        pw.attr("update")();
                        if (fit) pw.attr("ar")();
                    });
                }
            });
            self.attr("new_pws_flag") = false;
        }
        steps.rethrow();
    });
}

}  // namespace vesk::multiview
