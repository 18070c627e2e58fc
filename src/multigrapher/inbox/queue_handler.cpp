// QueueHandler: drains the plot-command queue. Each item is a (command, data)
// tuple; its data go to the point box, the trace box or the adjustment bar.
// An item that cannot be handled, or whose values cannot be drawn, is
// reported in one red line and dropped, and the drain goes on with the next
// item.
#include "inbox.h"

namespace vesk::inbox {

namespace {

enum Command { PN, TN, PD, TD, ROLL, PXY, TXY, NONE };
constexpr const char *kCommandNames[] = {"PN", "TN", "PD", "TD", "ROLL", "PXY", "TXY"};
constexpr int kCommands = 7;

// The command a text names, compared like the interpreter's `==` (a subclass
// of str may compare in its own way).
Command command_of(PyObject *cmd) {
    if (PyUnicode_CheckExact(cmd)) {
        for (int i = 0; i < kCommands; ++i)
            if (PyUnicode_CompareWithASCIIString(cmd, kCommandNames[i]) == 0) return static_cast<Command>(i);
        return NONE;
    }
    for (int i = 0; i < kCommands; ++i) {
        py::str name(kCommandNames[i]);
        int eq = PyObject_RichCompareBool(cmd, name.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return static_cast<Command>(i);
    }
    return NONE;
}

// Attribute and method names of one drain, interned once per call.
struct Names {
    py::object fifo = interned("fifo"), empty = interned("empty"), get = interned("get");
    py::object p = interned("p"), t = interned("t"), ab = interned("ab");
    py::object set_CN = interned("set_CN"), refresh_comb = interned("refresh_comb"), ap = interned("ap");
    py::object at = interned("at"), roll = interned("__roll__"), ps = interned("ps"), ts = interned("ts");
    py::object stx = interned("stx"), set_text = interned("set_text"), CN = interned("CN");
};

py::object member(py::handle item, Py_ssize_t i) {
    if (PyTuple_Check(item.ptr()))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), i));
    // only reached when the form checks are skipped (-O)
    PyObject *o = PySequence_GetItem(item.ptr(), i);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

void report_text(const std::string &text) {
    py::object fore = loaded_module(kModule).attr("Fore");
    vprint(fore.attr("RED"), text);
}

// The line that refuses a "PD" or "TD" item holding a value that cannot be
// drawn, or empty when every value can. Data without as many members as the
// box has channels are left to the box, which refuses them with its own
// message.
std::string refusal(py::handle data, py::handle box, const Names &names, ValueCheck &check, bool traces) {
    Py_ssize_t n = PyObject_Size(data.ptr());
    if (n < 0) {
        PyErr_Clear();
        return {};
    }
    py::object cn = get_attr(box, names.CN);
    Py_ssize_t nc = PyObject_Size(cn.ptr());
    if (nc < 0) throw py::error_already_set();
    if (n != nc) return {};
    PyObject *fast = PySequence_Fast(data.ptr(), "");
    if (!fast) {
        PyErr_Clear();
        return {};
    }
    py::object items = steal(fast);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(fast);
    PyObject **members = PySequence_Fast_ITEMS(fast);
    for (Py_ssize_t k = 0; k < count; ++k) {
        py::handle v(members[k]);
        if (traces ? check.trace(v) : check.number(v)) continue;
        std::string channel = k < nc ? to_repr(py::object(cn[py::int_(k)])) : std::to_string(k);
        if (traces)
            return "QueueHandler - \"TD\" trace of channel " + channel +
                   " must be a sequence of finite or nan numbers, got " + short_repr(v);
        return "QueueHandler - \"PD\" value of channel " + channel + " cannot be drawn: " + short_repr(v);
    }
    return {};
}

void handle_item(py::handle self, py::handle item, const Names &n, ValueCheck &check) {
    if (assertions_enabled()) {
        if (!PyTuple_Check(item.ptr())) raise_assertion("QueueHandler - fifo Content must be tuple");
        if (PyTuple_GET_SIZE(item.ptr()) != 2)
            raise_assertion("QueueHandler -the tuple must be like (\"command_type\" , \"DATA\")");
        if (!PyUnicode_Check(PyTuple_GET_ITEM(item.ptr(), 0)))
            raise_assertion("QueueHandler - the command should be a string");
    }
    py::object cmd = member(item, 0);
    switch (command_of(cmd.ptr())) {
    case PN:
        call_method(get_attr(self, n.p), n.set_CN, {member(item, 1)});
        call_method(get_attr(self, n.ab), n.refresh_comb);
        break;
    case TN:
        call_method(get_attr(self, n.t), n.set_CN, {member(item, 1)});
        call_method(get_attr(self, n.ab), n.refresh_comb);
        break;
    case PD: {
        py::object data = member(item, 1), box = get_attr(self, n.p);
        std::string refused = refusal(data, box, n, check, false);
        if (!refused.empty()) return report_text(refused);
        call_method(box, n.ap, {data});
        break;
    }
    case TD: {
        py::object data = member(item, 1), box = get_attr(self, n.t);
        std::string refused = refusal(data, box, n, check, true);
        if (!refused.empty()) return report_text(refused);
        call_method(box, n.at, {data});
        break;
    }
    case ROLL:
        call_method(get_attr(self, n.p), n.roll);
        break;
    case PXY:
        call_method(get_attr(get_attr(get_attr(self, n.ab), n.ps), n.stx), n.set_text, {member(item, 1)});
        break;
    case TXY:
        call_method(get_attr(get_attr(get_attr(self, n.ab), n.ts), n.stx), n.set_text, {member(item, 1)});
        break;
    case NONE:
        break;
    }
}

// The text of the red line for an error: an assertion error shows its first
// argument (the messages of the form checks and of the boxes); any other
// error its type name and text. An error without text shows its type name.
py::object error_text(const py::error_already_set &err) {
    if (err.matches(PyExc_AssertionError)) {
        py::tuple args = err.value().attr("args");
        if (args.size() > 0) return args[0];
        return py::type::handle_of(err.value()).attr("__name__");
    }
    return error_summary(err);
}

void report(const py::error_already_set &err) {
    py::object fore = loaded_module(kModule).attr("Fore");
    vprint(fore.attr("RED"), error_text(err));
}

}  // namespace

void register_queue_handler(py::module_ &m) {
    py::object cls = make_class("QueueHandler", kModule);

    def_method(cls, "__init__", [](py::object) {});

    def_method(cls, "set_instruments",
               [](py::object self, py::object rt_, py::object ab_, py::object fifo_, py::object p_data_box_,
                  py::object t_data_box_) {
                   self.attr("rt") = rt_;
                   self.attr("ab") = ab_;
                   self.attr("fifo") = fifo_;
                   self.attr("p") = p_data_box_;
                   self.attr("t") = t_data_box_;
               },
               py::arg("rt_"), py::arg("ab_"), py::arg("fifo_"), py::arg("p_data_box_"), py::arg("t_data_box_"));

    // Seconds one call of update may spend taking items: the period of the
    // window's tick, which calls it. What is left waits for the next tick, so
    // a producer that keeps the queue full never freezes the window.
    cls.attr("budget") = 0.25;

    // Takes items until the queue says it is empty, also those that arrive
    // while it drains, or until its budget is spent: the first item is always
    // taken, later ones only while the budget lasts. `waiting` tells the
    // window whether this call stopped at its budget (items may still wait),
    // `taken` how many items it took (none: the queue stayed empty since the
    // last call). Errors of the queue itself leave the call; the item being
    // handled is then lost and the rest stays in the queue.
    def_method(cls, "update", [](py::object self) {
        Names names;
        ValueCheck check;
        const double budget = py::float_(self.attr("budget")).cast<double>();
        py::object clock = loaded_module("time").attr("monotonic");
        const double start = clock().cast<double>();
        Py_ssize_t taken = 0;
        self.attr("taken") = taken;
        for (;; ++taken) {
            if (taken && clock().cast<double>() - start >= budget) {
                self.attr("waiting") = true;
                self.attr("taken") = taken;
                return;
            }
            py::object fifo = get_attr(self, names.fifo);
            if (truthy(call_method(fifo, names.empty))) {
                self.attr("waiting") = false;
                self.attr("taken") = taken;
                return;
            }
            py::object item = call_method(fifo, names.get);
            try {
                handle_item(self, item, names, check);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                report(e);
            } catch (py::builtin_exception &e) {
                e.set_error();
                py::error_already_set err;
                report(err);
            }
        }
    });

    def_method(cls, "show_info", [](py::object self) {
        self.attr("p").attr("show_info")();
        self.attr("t").attr("show_info")();
    });

    m.add_object("QueueHandler", cls);
}

}  // namespace vesk::inbox
