// The 1-D tab's plot-line builder: index lists rebuilt from the run and x
// selections, plot lines appended from the current choices, the last line
// dropped, the box emptied, and its text stored in the run file and run.
#include "tabs.h"

#include <string>

namespace vesk::log_viewer {

namespace {

// A name as a double-quoted literal of the interpreter: repr's escaping, so
// quotes and backslashes in a channel or sweep name stay inside the literal;
// a plain name gives "name".
std::string quoted(py::handle name) {
    std::string r = to_repr(py::str(name));
    if (r.front() == '"') return r;
    std::string body = r.substr(1, r.size() - 2), out = "\"";
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            out += body[i];
            out += body[++i];
        } else if (body[i] == '"') {
            out += "\\\"";
        } else {
            out += body[i];
        }
    }
    return out + "\"";
}

// A sweep value as its index list shows it; values that cannot be written in
// exponent notation are shown as str() gives them, texts (stored as their
// UTF-8 bytes, read back as bytes) as the texts they are.
py::object value_text(py::handle v) {
    if (PyBytes_Check(v.ptr()))  // numpy's bytes scalars too
        return py::reinterpret_borrow<py::object>(v).attr("decode")("utf-8", "backslashreplace");
    try {
        return py::str("{:.5e}").attr("format")(v);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return py::str(v);
    }
}

py::object current_text(py::object list) {
    py::object item = list.attr("currentItem")();
    return item.is_none() ? item : item.attr("text")();
}

}  // namespace

void register_dim1_code(py::module_ &m) {
    py::object cls = m.attr("dim1_widget");

    def_method(cls, "connect_executer", [](py::object self, py::object executer_) {
        self.attr("executer") = executer_;
    }, py::arg("executer_"));

    def_method(cls, "vol_activated", [](py::object self, py::object) {
        py::object vol_list = self.attr("VOL_LIST");
        py::object x = current_text(vol_list);
        py::object lk = current_text(self.attr("LOG_LIST"));
        if (x.is_none() || lk.is_none()) return;
        int count = vol_list.attr("count")().cast<int>();
        vassert(count <= 5, "cant display more than 5 dimention");
        // While a new run is fed in, the sweep list may still name the
        // previous run's variables: the index lists stay as they are until
        // the sweep list has been refilled.
        if (!has_attr(self, "W")) return;
        py::object W = self.attr("W");
        if (!W.contains(lk)) return;
        py::object vols = W[lk][vattr("datafile").attr("NAME_OF_VOLS")];
        py::list others;
        for (int k = 0; k < count; ++k) {
            py::object name = vol_list.attr("item")(k).attr("text")();
            if (name.equal(x)) continue;
            if (!vols.contains(name)) return;
            others.append(name);
        }
        py::list labels = self.attr("label_VOL_LIST_LIST");
        py::list lists = self.attr("VOL_LIST_LIST");
        for (int i = 0; i < 4; ++i) {
            labels[i].attr("setText")("");
            lists[i].attr("clear")();
        }
        int j = 0;
        for (py::handle name : others) {
            labels[j].attr("setText")(name);
            py::list texts;
            for (py::handle v : vols[name]) texts.append(value_text(v));
            lists[j].attr("addItems")(texts);
            ++j;
        }
    }, py::arg("qmodelindex") = py::none());

    def_method(cls, "add_func", [](py::object self) {
        py::object lk = current_text(self.attr("LOG_LIST"));
        py::object cn = current_text(self.attr("CN_LIST"));
        py::object x = current_text(self.attr("VOL_LIST"));
        py::dict choice;
        py::list labels = self.attr("label_VOL_LIST_LIST");
        py::list lists = self.attr("VOL_LIST_LIST");
        for (int i = 0; i < 4; ++i) {
            if (!lists[i].attr("currentItem")().is_none())
                choice[labels[i].attr("text")()] = lists[i].attr("currentRow")();
        }
        if (lk.is_none() || cn.is_none() || x.is_none()) return;
        py::object df = vattr("datafile");
        py::list vnames(self.attr("W")[df.attr("NAME_OF_VOL_NAMES")]);
        const size_t n = vnames.size();
        if (n != choice.size() + 1) return;
        std::string index;
        for (size_t p = 0; p < n; ++p) {
            py::object name = vnames[p];
            if (name.equal(x)) {
                index += ":";
            } else if (choice.contains(name)) {
                index += to_str(choice[name]);
            } else {
                raise(PyExc_Exception, format("the volatile name \"{}\" is not set", {to_str(name)}));
            }
            if (p + 1 < n) index += ",";
        }
        std::string run = quoted(lk);
        std::string line = "plt.plot(" +
                           format("np.real(W[{}][{}][{}]) , ", {run, quoted(df.attr("NAME_OF_VOLS")), quoted(x)}) +
                           format("np.abs(W[{}][{}][{}][{}])",
                                  {run, quoted(df.attr("DATA_MATRIX_DIM_NAME")), quoted(cn), index}) +
                           ");\n";
        py::object code = self.attr("code");
        code.attr("setPlainText")(code.attr("toPlainText")() + py::str(line));
    });

    def_method(cls, "del_func", [](py::object self) {
        py::object code = self.attr("code");
        py::list pieces = code.attr("toPlainText")().attr("split")("\n");
        if (py::len(pieces[pieces.size() - 1]) == 0) pieces.attr("pop")();
        if (pieces.size() > 0) pieces.attr("pop")();
        py::str text("");
        for (py::handle p : pieces) text = py::str(text + py::reinterpret_borrow<py::object>(p) + py::str("\n"));
        code.attr("setPlainText")(text);
    });

    def_method(cls, "clear_func", [](py::object self) { self.attr("code").attr("setPlainText")(""); });

    def_method(cls, "run_func", [](py::object self) {
        vassert(has_attr(self, "fn"));
        py::object fn = self.attr("fn");
        // HDF5's append mode would create a new file holding only the code
        if (!truthy(vattr("os").attr("path").attr("isfile")(fn)))
            raise(PyExc_FileNotFoundError, py::str("the run file \"{}\" does not exist").attr("format")(fn));
        py::object text = self.attr("code").attr("toPlainText")();
        py::object df = vattr("datafile");
        df.attr("set_attr")(fn, df.attr("DIM1_CODE"), text);
        self.attr("executer")(text);
    });
}

}  // namespace vesk::log_viewer
