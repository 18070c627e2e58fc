// The refresh tick: drain the queue, then consume the flags of the bar and of
// the window in a fixed order (rebuild, relink, lay out, log axes, clear) and
// redraw from the box of the bar's mode what changed since the last redraw.
//
// Between two rolls only the newest generation of a point box grows, so only
// its curves are converted and set again. Everything is redrawn once when
// anything else changed: a roll or a shot (the box holds other generation
// objects than it held at the last full redraw), a clear, a rebuild of the
// plots, a form or log change or a mode switch (the bar raised its
// `xyfm_dirty`), or other forms or another box.
//
// The reader takes items for at most its budget. A redraw costs more the more
// plots and points there are; DrawPace decides when a redraw is due while
// items keep coming, so that draining keeps at least half of the time, and a
// long curve is drawn thinned to the screen's resolution (ScreenThinning).
// The flags of a redraw put off stay raised until it is done. The plots of a
// new pair list are made a few per tick, while the tick is within a share of
// the reader's budget, so that many channels never freeze the window. New
// plots are fitted to their data once, as on the tick that made them: when
// their redraw is put off, the fit comes with it, unless the view was set
// since that tick (a launcher that lets the views follow the data once the
// plots are made), which then stays as it was set.
//
// Each step is tried even when an earlier one failed, and its flag is lowered
// once its work was tried, so a failure is not repeated on every tick; the
// first error is raised at the end. A queue that fails is reported once, and
// not again until it has been read without failing. A curve whose data cannot
// be drawn is skipped and reported once, until it draws again.
#include "multiview.h"

#include "vesk/draw_pace.h"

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

// pyqtgraph draws a line wider than one pixel as separate segments, which
// fails at every paint for a curve of one point; such a curve is drawn as a
// path (its symbol shows the point), and goes back to the library's choice
// once it has two. Non-finite points need nothing here: the curves are made
// with connect="finite", which leaves them out of the segments.
void fit_line_mode(py::handle curve, Py_ssize_t n) {
    py::object line = py::getattr(curve, "curve", py::none());
    if (line.is_none() || !has_attr(line, "setSegmentedLineMode")) return;
    py::object mode = line.attr("opts").attr("get")("segmentedLineMode");
    bool path = mode.equal(py::str("off"));
    if (n < 2 && !path) {
        line.attr("setSegmentedLineMode")("off");
    } else if (n >= 2 && path) {
        py::object pg = mod().attr("pg");
        line.attr("setSegmentedLineMode")(pg.attr("getConfigOption")("segmentedLineMode"));
    }
}

// The common case of a point generation, a list of floats and integers
// within 64 bits, filled straight into a float64 array: the values numpy
// would give, without its per-element type discovery. An empty object when
// some value is of another kind.
py::object float_list(py::handle np, py::handle values, Py_ssize_t n) {
    PyObject **items = PySequence_Fast_ITEMS(values.ptr());
    if (n > PyList_GET_SIZE(values.ptr())) return py::object();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = items[i];
        if (PyFloat_Check(v)) continue;  // numpy's float64 values included
        if (!PyLong_CheckExact(v)) return py::object();
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return py::object();
    }
    py::object out = np.attr("empty")(n, np.attr("float64"));
    Py_buffer view;
    if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw py::error_already_set();
    double *d = static_cast<double *>(view.buf);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = items[i];
        d[i] = PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v) : static_cast<double>(PyLong_AsLongLong(v));
    }
    PyBuffer_Release(&view);
    return out;
}

// The first `n` values of a generation as a numeric array: what numpy makes
// of them, or, when that is an array of objects (integers beyond 64 bits),
// their floats, or their complex values when some are complex.
py::object numeric(py::handle np, py::handle values, Py_ssize_t n) {
    if (PyList_CheckExact(values.ptr())) {
        py::object fast = float_list(np, values, n);
        if (fast) return fast;
    }
    py::object a = np.attr("asarray")(head(values, n));
    if (!py::str(a.attr("dtype").attr("kind")).equal(py::str("O"))) return a;
    try {
        return a.attr("astype")(np.attr("float64"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    return a.attr("astype")(np.attr("complex128"));
}

struct Redraw {
    py::handle self;
    py::object D;
    py::object fx, fy;
    py::object np;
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
            py::object asarray = np.attr("asarray");
            py::object x = asarray(fx(numeric(np, xy.first, mn), zero), float_type);
            py::object y = asarray(fy(numeric(np, xy.second, mn), zero), float_type);
            fit_line_mode(c, mn);
            ScreenThinning thinning(c, x);
            c.attr("setData")(x, y);
            thinning.data_set();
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

// What a full redraw draws from: the box, the generation objects it holds,
// the plots and the two forms. A later tick whose picture has the same
// members, each the very same object, needs only the newest generation.
py::tuple picture_of(py::handle D, py::handle pws, py::handle fx, py::handle fy) {
    return py::make_tuple(D, steal(PySequence_Tuple(D.attr("box").ptr())), steal(PySequence_Tuple(pws.ptr())), fx, fy);
}

// The form of that name, or None when there is none (yet).
py::object form_named(py::handle forms, py::handle name) {
    PyObject *f = PyObject_GetItem(forms.ptr(), name.ptr());
    if (f) return py::reinterpret_steal<py::object>(f);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The views of new plots not fitted yet, because their redraw was put off:
// each plot with the ranging state of its view at the end of the tick that
// made it.
constexpr const char *kFitOwed = "_fit_owed";

py::object view_state(py::handle pw) {
    return pw.attr("plotItem").attr("vb").attr("autoRangeEnabled")();
}

void owe_fit(py::handle self, py::handle pws) {
    py::object kept = py::getattr(self, kFitOwed, py::none());
    py::list owed = PyList_Check(kept.ptr()) ? py::reinterpret_borrow<py::list>(kept) : py::list();
    for (py::handle pw : pws) owed.append(py::make_tuple(pw, view_state(pw)));
    self.attr(kFitOwed) = owed;
}

// Whether a plot is to be fitted by this redraw: it was made in this tick
// (`made`), or made since the last redraw and its view was not set since.
bool fit_owed(py::handle owed, py::handle made, py::handle pw) {
    for (py::handle m : made)
        if (m.ptr() == pw.ptr()) return true;
    if (owed.is_none()) return false;
    for (py::handle entry : owed) {
        py::tuple kept = py::reinterpret_borrow<py::tuple>(entry);
        if (kept[0].ptr() != pw.ptr()) continue;
        return view_state(pw).equal(kept[1]);
    }
    return false;
}

// The pairs whose plots are still to be made, after a rebuild: a few plots
// are made per tick (at least one), for as long as the tick is within a
// quarter of the reader's budget, so that a window of many channels does
// not freeze while it makes them all: a plot costs about as much again to
// draw and paint as to make (some 30 ms in all).
double reader_budget(py::handle self) {
    py::object budget = py::getattr(self.attr("q"), "budget", py::none());
    if (!PyFloat_Check(budget.ptr()) && !PyLong_Check(budget.ptr())) return 0.25;
    const double b = PyFloat_AsDouble(budget.ptr());
    if (b == -1 && PyErr_Occurred()) throw py::error_already_set();
    return b;
}

// Makes the plots of the owed pairs, while the tick is within its share;
// gives the plots made. A failure drops the pairs still owed.
py::list make_owed_plots(py::handle self, const DrawPace &pace) {
    py::list made;
    py::object owed = py::getattr(self, kPairsOwed, py::none());
    if (!PyList_Check(owed.ptr()) || PyList_GET_SIZE(owed.ptr()) == 0) return made;
    py::list pairs = py::reinterpret_borrow<py::list>(owed);
    const double budget = reader_budget(self);
    try {
        do {
            py::object pair = pairs.attr("pop")(0);
            py::list pws(self.attr("pws"));
            const size_t before = pws.size();
            self.attr("gen_pws")(py::make_tuple(pair));
            for (size_t i = before; i < pws.size(); ++i) made.append(pws[i]);
        } while (pairs.size() > 0 && pace.now() - pace.start() < budget / 4);
    } catch (py::error_already_set &) {
        pairs.attr("clear")();  // a rebuild that failed is not tried again, pair by pair
        throw;
    }
    return made;
}

bool same_picture(py::handle a, py::handle b) {
    if (!PyTuple_Check(a.ptr()) || !PyTuple_Check(b.ptr())) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(a.ptr());
    if (PyTuple_GET_SIZE(b.ptr()) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = PyTuple_GET_ITEM(a.ptr(), i), *y = PyTuple_GET_ITEM(b.ptr(), i);
        if (x == y) continue;
        if (!PyTuple_Check(x) || !PyTuple_Check(y) || !same_picture(x, y)) return false;
    }
    return true;
}

}  // namespace

void register_refresh(py::module_ &m) {
    py::object cls = m.attr("MainWindow");

    def_method(cls, "update", [](py::object self) {
        // a tick before init_boxes has nothing to read yet
        if (!has_attr(self, "q") || !has_attr(self, "p") || !has_attr(self, "t")) return;
        Attempts steps;
        py::object ab = self.attr("ab");

        // 1. drain the queue into the boxes and the bar; a failing queue is
        // reported by the first tick it fails, and quiet until it works again
        DrawPace pace(self, timer_interval(self));
        bool waiting = false, quiet = false;
        steps.run([&] {
            try {
                py::object q = self.attr("q");
                q.attr("update")();
                waiting = truthy(py::getattr(q, "waiting", py::bool_(false)));
                py::object taken = py::getattr(q, "taken", py::none());
                quiet = !taken.is_none() && !truthy(taken);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                bool reported = truthy(py::getattr(self, "_queue_failing", py::bool_(false)));
                self.attr("_queue_failing") = true;
                if (!reported) throw;
                return;
            }
            self.attr("_queue_failing") = false;
        });

        // 2. rebuild the plots from the bar's pairs: the plots of a new
        // pair list are made over the next ticks, a few per tick
        bool rebuilt = false;
        if (truthy(ab.attr("xypairs_dirty"))) {
            self.attr(kPairsOwed) = py::list();
            self.attr(kFollowOwed) = false;
            self.attr(kFitOwed) = py::none();
            steps.run([&] {
                self.attr("clear_pw")();
                py::object pairs = ab.attr("xypairs");
                py::list owed = steal(PySequence_List(pairs.ptr()));  // a copy: the bar's list stays
                if (owed.size() == 0) self.attr("gen_pws")(pairs);  // no plot: the links are undone
                self.attr(kPairsOwed) = owed;
            });
            ab.attr("xypairs_dirty") = false;
            self.attr("new_pws_flag") = true;
            rebuilt = true;
        }
        py::list made;
        steps.run([&] { made = make_owed_plots(self, pace); });
        if (made.size() > 0) {
            self.attr("new_pws_flag") = true;
            rebuilt = true;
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

        // 5. the bar's log switches on every plot, when the bar read them
        // again and on the plots of a rebuild
        bool xyfm = truthy(ab.attr("xyfm_dirty"));
        if (xyfm) ab.attr("xyfm_dirty") = false;
        if (xyfm || rebuilt) {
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
        bool cleared = false;
        if (truthy(ab.attr("CR_flag"))) {
            ab.attr("CR_flag") = false;
            cleared = true;
            steps.run([&] {
                py::object newest = D.attr("box")[py::int_(0)];
                D.attr("__init_box__")();
                D.attr("box")[py::int_(0)] = newest;
                D.attr("dirty") = true;
            });
        }

        // while items keep coming, a redraw waits until the time since the
        // last has reached what it cost
        if (!pace.due(quiet, !waiting)) {
            // forms, log switches or a clear read in this tick ask the
            // redraw put off for every generation
            if (xyfm || cleared) self.attr("_drawn") = py::none();
            // the plots made in this tick keep the fit that their redraw owes
            if (made.size() > 0) steps.run([&] { owe_fit(self, made); });
            steps.rethrow();
            return;
        }

        // 8. redraw: every generation when the picture changed, else the
        // newest one when the box has new data
        steps.run([&] {
            bool fit = truthy(self.attr("new_pws_flag"));
            py::list pws(self.attr("pws"));
            py::object mv = mod();
            py::object forms = mv.attr("forms");
            py::object fx = form_named(forms, ab.attr("fx")), fy = form_named(forms, ab.attr("fy"));
            py::tuple picture = picture_of(D, pws, fx, fy);
            bool full = fit || xyfm || cleared || !same_picture(picture, py::getattr(self, "_drawn", py::none()));
            if (!full && !truthy(D.attr("dirty"))) return;
            pace.drawing();
            D.attr("dirty") = false;
            self.attr("_drawn") = picture;
            self.attr("new_pws_flag") = false;
            if (pws.size() == 0) return;
            // a name that is no form raises the lookup's own error
            if (fx.is_none()) fx = forms[ab.attr("fx")];
            if (fy.is_none()) fy = forms[ab.attr("fy")];
            Redraw r{self, D, fx, fy, mv.attr("np")};
            py::list gens = full ? py::list(mv.attr("ridx")) : py::list();
            if (!full) gens.append(py::int_(0));
            py::object owed = py::getattr(self, kFitOwed, py::none());
            if (fit) self.attr(kFitOwed) = py::none();
            const bool follow = truthy(py::getattr(self, kFollowOwed, py::bool_(false)));
            for (py::handle pw : pws) {
                steps.run([&] {
                    py::object xname = pw.attr("xname");
                    py::object yname = pw.attr("yname");
                    // a view about to be fitted follows x while its curves
                    // are set, so that a long curve is thinned for the
                    // range it is fitted to (the fit then stops following)
                    const bool fitting = fit && fit_owed(owed, made, pw);
                    if (fitting) pw.attr("plotItem").attr("vb").attr("enableAutoRange")(py::arg("x") = true);
                    for (py::handle gen : gens) r.curve(pw, gen, xname, yname);
                    pw.attr("update")();
                    if (fitting) pw.attr("ar")();
                    if (fitting && follow) pw.attr("ear")();
                });
            }
            pace.drawn();
        });
        steps.rethrow();
    });
}

}  // namespace vesk::multiview
