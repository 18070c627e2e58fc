// The window's data path: the 50 ms tick drains the queue, applies each
// message to its data set and redraws after every message. A message whose
// data the data sets cannot hold or the forms cannot draw is reported in one
// line and dropped; the messages behind it are handled as usual.
#include "liveplot.h"

namespace vesk::liveplot {

namespace {

[[noreturn]] void refuse(const std::string &why) { raise(PyExc_ValueError, why); }

// Numbers every display form takes: booleans, integers, reals, complex.
bool numeric_kind(py::handle array) {
    std::string kind = py::str(array.attr("dtype").attr("kind"));
    return kind.size() == 1 && std::string("biufc").find(kind[0]) != std::string::npos;
}

void check_count(py::handle arg, py::handle snap, const char *what) {
    Py_ssize_t given = size_of(arg);
    Py_ssize_t channels = snap.attr("lCN").cast<Py_ssize_t>();
    if (given != channels)
        refuse(std::to_string(given) + " " + what + " for " + std::to_string(channels) + " channels");
}

// One number per channel of the points data set.
void check_points(py::handle arg, py::handle snap) {
    check_count(arg, snap, "values");
    py::object asarray = numpy().attr("asarray");
    Py_ssize_t n = size_of(arg);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = item(arg, i);
        PyObject *p = v.ptr();
        if (PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyComplex_CheckExact(p) || PyBool_Check(p)) continue;
        py::object a = asarray(v);
        if (a.attr("ndim").cast<long>() != 0 || !numeric_kind(a))
            refuse("value " + std::to_string(i) + " is not a number: " + to_repr(v));
    }
}

// One one-dimensional numeric trace per channel of the traces data set.
void check_traces(py::handle arg, py::handle snap) {
    check_count(arg, snap, "traces");
    py::object asarray = numpy().attr("asarray");
    Py_ssize_t n = size_of(arg);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object a = asarray(item(arg, i));
        if (a.attr("ndim").cast<long>() != 1 || !numeric_kind(a))
            refuse("trace " + std::to_string(i) + " is not a one-dimensional sequence of numbers");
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

void tick(py::object self) {
    py::object mod = this_module();
    py::object Clear = mod.attr("Clear"), PRoll = mod.attr("PRoll"), CN = mod.attr("CN"),
               Points = mod.attr("Points"), Traces = mod.attr("Traces");
    py::object fifo = self.attr("fifo");
    py::object empty = fifo.attr("empty"), get = fifo.attr("get");
    while (!truthy(empty())) {
        py::object W = get();
        py::handle TPW = reinterpret_cast<PyObject *>(Py_TYPE(W.ptr()));
        bool update_flag = false;
        try {
            if (TPW.is(Clear)) {
                self.attr("clear")();
                self.attr("clear_plot")();
            } else if (TPW.is(PRoll)) {
                self.attr("P").attr("roll")();
                update_flag = true;
            } else if (TPW.is(CN)) {
                py::object mode = W.attr("mode");
                const char *target = mode.equal(py::str("P")) ? "P" : mode.equal(py::str("T")) ? "T" : nullptr;
                if (target) {
                    py::object arg = W.attr("arg");
                    check_names(arg);
                    self.attr(target).attr("setCN")(arg);
                }
                self.attr("update_comb")();
                self.attr("switch_to_last_option")();
            } else if (TPW.is(Points)) {
                py::object arg = W.attr("arg"), P = self.attr("P");
                check_points(arg, P);
                P.attr("up")(arg);
                update_flag = true;
            } else if (TPW.is(Traces)) {
                py::object arg = W.attr("arg"), T = self.attr("T");
                check_traces(arg, T);
                T.attr("ut")(arg);
                update_flag = true;
            }
            self.attr("updatePlot")(update_flag);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            report_error("RTP.update: " + std::string(py::str(TPW.attr("__name__"))) + " message dropped", e);
        }
    }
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
        py::object curve = plots[layer];
        if (nx == ny) {
            curve.attr("setData")(DX, DY);
        } else {
            Py_ssize_t mn = std::min(nx, ny);
            curve.attr("setData")(steal(PySequence_GetSlice(DX.ptr(), 0, mn)),
                                  steal(PySequence_GetSlice(DY.ptr(), 0, mn)));
        }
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
