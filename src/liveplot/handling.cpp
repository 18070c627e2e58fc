// The window's data path. The 50 ms tick takes messages from the queue in
// order for at most a drain budget, applies each to its data set, and redraws
// once at the end: redraws within one tick are never painted, and a tick that
// drained until the queue was empty would never return once messages arrive
// faster than it handles them. What is left waits for the next tick, so key
// presses, slider moves and a close are served between ticks at any rate.
//
// A redraw costs more the more points the shown layers hold (a long sweep
// costs hundreds of milliseconds); DrawPace decides when a redraw is due, so
// that draining keeps at least half of the time however long the sweep,
// whether or not the ticks empty the queue. A tick thus lasts at most its
// budget plus one redraw, and a long layer is drawn thinned to the screen's
// resolution whatever its X (ScreenThinning), so that a redraw stays short at
// any sweep length.
//
// A message whose data the data sets cannot hold or the forms cannot turn
// into finite-or-NaN floats is reported in one line and dropped before any of
// it is stored; the messages behind it are handled as usual.
#include "liveplot.h"

#include "vesk/draw_pace.h"

#include <cmath>

namespace vesk::liveplot {

namespace {

// Seconds one tick spends taking messages before it redraws and returns.
constexpr double kDrainBudget = 0.05;
// The period of the window's timer; ticks called by hand count as its ticks.
constexpr double kTickPeriod = 0.05;

[[noreturn]] void refuse(const std::string &why) { raise(PyExc_ValueError, why); }

// Numbers every display form takes: booleans, integers, reals, complex.
bool numeric_kind(char kind) { return std::string("biufc").find(kind) != std::string::npos; }

char kind_of(py::handle array) {
    std::string kind = py::str(array.attr("dtype").attr("kind"));
    return kind.size() == 1 ? kind[0] : '?';
}

// The largest magnitude a stored real or imaginary part may have. Every form
// keeps its result within 1.5 times the parts of a value, and pyqtgraph's view
// adds and subtracts the ends of the data range, which overflows (and fails at
// every paint) from about half the largest double on.
constexpr double kLargest = 1e300;

// Why a real or imaginary part cannot be drawn, or nullptr when it can.
const char *part_fault(double v) {
    if (std::isnan(v)) return nullptr;
    if (std::isinf(v)) return "is not finite";
    return std::fabs(v) > kLargest ? "is out of range" : nullptr;
}

const char *complex_fault(Py_complex c) {
    const char *fault = part_fault(c.real);
    return fault ? fault : part_fault(c.imag);
}

void check_count(py::handle arg, py::handle snap, const char *what) {
    Py_ssize_t given = size_of(arg);
    Py_ssize_t channels = snap.attr("lCN").cast<Py_ssize_t>();
    if (given != channels)
        refuse(std::to_string(given) + " " + what + " for " + std::to_string(channels) + " channels");
}

// True when no real or imaginary part of a real or complex numeric array lies
// beyond kLargest in magnitude (an infinity included; NaN compares false).
// Compares in the array's own precision, so wider floats are judged without
// an overflowing cast.
bool within_range(py::handle np, py::handle a, char kind) {
    py::object limit = py::float_(kLargest);
    auto beyond = [&](const char *part) {
        return truthy(np.attr("greater")(np.attr("abs")(a.attr(part)), limit).attr("any")());
    };
    return !beyond("real") && !(kind == 'c' && beyond("imag"));
}

// What keeps a points value from being drawn, or nullptr when it can be: the
// forms must turn it into a finite-or-NaN float the view can range over.
// Integers beyond 64 bits would turn a channel's values into an array of
// objects no curve takes.
const char *point_fault(py::handle v, py::handle np) {
    PyObject *p = v.ptr();
    if (PyBool_Check(p)) return nullptr;
    if (PyLong_Check(p)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow == 0 && PyErr_Occurred()) throw py::error_already_set();
        return overflow ? "is out of range" : nullptr;
    }
    if (PyFloat_Check(p)) return part_fault(PyFloat_AS_DOUBLE(p));
    if (PyComplex_Check(p)) return complex_fault(PyComplex_AsCComplex(p));
    py::object a = np.attr("asarray")(v);
    if (a.attr("ndim").cast<long>() != 0) return "is not a number";
    const char kind = kind_of(a);
    if (!numeric_kind(kind)) return "is not a number";
    if ((kind == 'f' || kind == 'c') && !within_range(np, a, kind)) return "is out of range";
    return nullptr;
}

// One drawable number per channel of the points data set.
void check_points(py::handle arg, py::handle snap) {
    check_count(arg, snap, "values");
    py::object np = numpy();
    Py_ssize_t n = size_of(arg);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = item(arg, i);
        if (const char *fault = point_fault(v, np))
            refuse("value " + std::to_string(i) + " " + fault + ": " + to_repr(v));
    }
}

// One one-dimensional numeric trace per channel of the traces data set, each
// value drawable as a points value is.
void check_traces(py::handle arg, py::handle snap) {
    check_count(arg, snap, "traces");
    py::object np = numpy();
    py::object asarray = np.attr("asarray");
    Py_ssize_t n = size_of(arg);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object a = asarray(item(arg, i));
        const char kind = kind_of(a);
        if (a.attr("ndim").cast<long>() != 1 || !numeric_kind(kind))
            refuse("trace " + std::to_string(i) + " is not a one-dimensional sequence of numbers");
        if ((kind == 'f' || kind == 'c') && !within_range(np, a, kind))
            refuse("trace " + std::to_string(i) + " holds a value that is out of range or not finite");
    }
}

// Channel names: a list of texts.
void check_names(py::handle arg) {
    if (!PyList_Check(arg.ptr())) refuse("channel names must be a list, not " + type_name(arg));
    Py_ssize_t n = PyList_GET_SIZE(arg.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(arg.ptr(), i)))
            refuse("channel name " + std::to_string(i) + " is not a text: " +
                   to_repr(PyList_GET_ITEM(arg.ptr(), i)));
}

// The queue's health between ticks: a queue whose empty() or get() fails is
// reported once and then quietly skipped until it answers again.
constexpr const char *kFifoFault = "__fifo_fault__";

bool fifo_failing(py::handle self) { return truthy(py::getattr(self, kFifoFault, py::bool_(false))); }

void fifo_answered(py::handle self, bool &failing) {
    if (!failing) return;
    self.attr(kFifoFault) = false;
    failing = false;
}

void fifo_failed(py::handle self, bool &failing, py::error_already_set &err) {
    if (!failing) report_error("RTP.update: queue failed", err);
    self.attr(kFifoFault) = true;
    failing = true;
}

// Takes the queue's next message into W; false when the queue is empty or
// fails (a None message is a message like any other).
bool next_message(py::handle self, py::handle fifo, bool &failing, py::object &W) {
    try {
        if (truthy(fifo.attr("empty")())) {
            fifo_answered(self, failing);
            return false;
        }
        W = fifo.attr("get")();
        fifo_answered(self, failing);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        fifo_failed(self, failing, e);
        return false;
    }
}

struct MessageClasses {
    py::object Clear, PRoll, CN, Points, Traces;
};

// Applies one message to its data set; returns whether it asks for a redraw.
// A message refused by its checks raises before any of it is stored.
bool apply(py::object self, py::handle W, py::handle TPW, const MessageClasses &m, bool &drawn) {
    if (TPW.is(m.Clear)) {
        self.attr("clear")();
        self.attr("clear_plot")();
        drawn = true;  // the emptied layers are what a redraw would show
        return false;
    }
    if (TPW.is(m.PRoll)) {
        self.attr("P").attr("roll")();
        return true;
    }
    if (TPW.is(m.CN)) {
        py::object mode = W.attr("mode");
        const char *target = mode.equal(py::str("P")) ? "P" : mode.equal(py::str("T")) ? "T" : nullptr;
        if (target) {
            py::object arg = W.attr("arg");
            check_names(arg);
            self.attr(target).attr("setCN")(arg);
        }
        self.attr("update_comb")();
        self.attr("switch_to_last_option")();  // redraws the shown data set
        drawn = true;
        return false;
    }
    if (TPW.is(m.Points)) {
        py::object arg = W.attr("arg"), P = self.attr("P");
        check_points(arg, P);
        P.attr("up")(arg);
        return true;
    }
    if (TPW.is(m.Traces)) {
        py::object arg = W.attr("arg"), T = self.attr("T");
        check_traces(arg, T);
        T.attr("ut")(arg);
        return true;
    }
    return false;
}

// Whether messages taken since the last redraw still wait to be drawn, kept
// in the instance between ticks.
constexpr const char *kOwed = "__redraw_owed__";

void tick(py::object self) {
    py::object mod = this_module();
    const MessageClasses classes{mod.attr("Clear"), mod.attr("PRoll"), mod.attr("CN"), mod.attr("Points"),
                                 mod.attr("Traces")};
    py::object fifo = self.attr("fifo");
    const double interval = timer_interval(self);
    DrawPace pace(self, interval > 0 ? interval : kTickPeriod);
    bool failing = fifo_failing(self);
    bool taken = false;    // a message was taken this tick
    bool emptied = false;  // the drain ended because nothing (more) was waiting
    bool pending = truthy(py::getattr(self, kOwed, py::bool_(false)));
    py::object W;
    // the first message is always taken, the others while the budget lasts
    for (;;) {
        if (taken && pace.now() - pace.start() >= kDrainBudget) break;
        if (!next_message(self, fifo, failing, W)) {
            emptied = true;
            break;
        }
        taken = true;
        py::handle TPW = reinterpret_cast<PyObject *>(Py_TYPE(W.ptr()));
        bool drawn = false;
        try {
            pending = apply(self, W, TPW, classes, drawn) || (pending && !drawn);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            report_error("RTP.update: " + std::string(py::str(TPW.attr("__name__"))) + " message dropped", e);
        }
    }
    if (!taken && !pending) return;
    // a tick that took nothing found the queue empty since the last: quiet
    const bool draw = pending && pace.due(!taken, emptied);
    self.attr(kOwed) = pending && !draw;
    if (pending && !draw) return;  // messages wait: the drain goes first
    if (draw) pace.drawing();
    try {
        self.attr("updatePlot")(draw);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        report_error("RTP.update: redraw failed", e);
    }
    if (draw) pace.drawn();
}

// Sets one curve to a layer's x and y. pyqtgraph 0.13.1 draws a solid line
// wider than 1 px as separate segments and fails at every paint when there
// are none to draw: one point, or no point with both coordinates finite. Such
// a curve draws no line (a line needs two points anyway); its symbol still
// shows the point. A layer without any drawable point is set empty.
void set_curve(py::handle self, py::handle curve, int layer, py::object X, py::object Y) {
    py::object np = numpy();
    const Py_ssize_t n = size_of(X);
    Py_ssize_t drawable = 0;
    if (n > 0) {
        py::object isfinite = np.attr("isfinite");
        py::object both = steal(PyNumber_And(isfinite(X).ptr(), isfinite(Y).ptr()));
        drawable = np.attr("count_nonzero")(both).cast<Py_ssize_t>();
    }
    if (n > 0 && drawable == 0) {
        curve.attr("setData")(py::list(), py::list());
        return;
    }
    const bool line_wanted = drawable >= 2 || n == 0;
    const bool line_shown = !py::object(curve.attr("opts")["pen"]).is_none();
    ScreenThinning thinning(curve, X);
    if (line_wanted == line_shown) {
        curve.attr("setData")(X, Y);
    } else {
        curve.attr("setData")(X, Y, py::arg("pen") = line_wanted ? layer_pen(self, layer) : py::none());
    }
    thinning.data_set();
}

void redraw(py::object self, py::object f) {
    py::object W = self.attr("snp")();
    vassert(!W.is_none(), "Internal Error");
    if (!truthy(f)) return;
    py::object plots = self.attr("plots");
    py::object getData = W.attr("getData");
    for (int i = 6; i >= 0; --i) {
        py::object layer = py::int_(i);
        py::object data = getData(layer);
        py::object DX = item(data, 0);
        py::object DY = item(data, 1);
        Py_ssize_t nx = size_of(DX), ny = size_of(DY);
        if (nx != ny) {
            Py_ssize_t mn = std::min(nx, ny);
            DX = steal(PySequence_GetSlice(DX.ptr(), 0, mn));
            DY = steal(PySequence_GetSlice(DY.ptr(), 0, mn));
        }
        set_curve(self, plots[layer], i, DX, DY);
    }
}

}  // namespace

void def_handling(py::handle cls) {
    def_method(cls, "update", [](py::object self) { tick(self); });
    def_method(cls, "clear_plot", [](py::object self) {
        py::object plots = self.attr("plots");
        for (int i = 6; i >= 0; --i) plots[py::int_(i)].attr("setData")(py::list(), py::list());
    });
    def_method(cls, "updatePlot", [](py::object self, py::object f) { redraw(self, f); }, py::arg("f"));
}

}  // namespace vesk::liveplot
