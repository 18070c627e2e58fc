// LogViewer's run loading and execution: the open run read into the console
// and summarised, its stored code shown, saved back and executed on the
// canvas.
#include "viewer.h"

namespace vesk::log_viewer {

namespace {

// "HEADER: a , b , c\n"
py::str info_line(const char *header, py::handle entries) {
    py::str line(header);
    py::list items(py::reinterpret_borrow<py::object>(entries));
    for (size_t i = 0; i < items.size(); ++i) {
        line = py::str(line + py::str(items[i]));
        if (i + 1 != items.size()) line = py::str(line + py::str(" , "));
    }
    return py::str(line + py::str("\n"));
}

py::object run_file_text(py::object self) {
    vassert(!self.attr("data_path").is_none());
    return py::str(self.attr("data_path"));
}

py::object unstored(py::handle path) { return py::str("the code could not be stored in \"{}\"").format(path); }

// The window keeps two texts beside `data_path`: "_code_path", the run file
// whose stored code the editor shows (set once load_code has shown it), and
// "_unopened", a run file that failed to open while the editor showed the code
// of another run or of none. The editor's text is never stored into, nor run
// on, the run file named by "_unopened": no run is open until one opens.
py::object code_path(py::handle self) { return py::getattr(self, "_code_path", py::none()); }

bool not_open(py::handle self) {
    return py::str(self.attr("data_path")).equal(py::getattr(self, "_unopened", py::none()));
}

// Called when the data or the code of the run file at `data_path` could not be
// read. Reading again the run whose code the editor shows changes nothing
// here; any other run file was being opened, so the editor, which shows
// another run's code, is emptied and that file is marked as not open.
void forget_other_code(py::object self) {
    py::object path = py::str(self.attr("data_path"));
    if (path.equal(code_path(self))) return;
    self.attr("editor").attr("setPlainText")(py::str(""));
    self.attr("_code_path") = py::none();
    self.attr("_unopened") = path;
}

// The refusal of save_code after a failed open, told in one line.
[[noreturn]] void refuse_not_open(py::handle path) {
    try {
        raise(PyExc_AssertionError, py::str("the run file \"{}\" could not be opened").format(path));
    } catch (py::error_already_set &e) {
        tell_failure(e, py::str("no run is open"));
        throw;
    }
}

// A run file that cannot be read leaves no plot of another run on the canvas:
// the axes are cleared and the info tab holds the one line telling why
// (`what_tmpl` with the file's name). Another run's code leaves the editor.
[[noreturn]] void unreadable_run(py::object self, py::error_already_set &err, const char *what_tmpl) {
    py::object what = py::str(what_tmpl).format(py::str(self.attr("data_path")));
    py::object line = tell_failure(err, what);
    forget_other_code(self);
    self.attr("plt").attr("cla")();
    self.attr("canvas").attr("draw")();
    self.attr("info").attr("setPlainText")(line);
    throw err;
}

}  // namespace

void register_run_loading(py::module_ &m) {
    py::object cls = m.attr("LogViewer");

    def_method(cls, "load_data", [](py::object self) {
        vprint("load data");
        vassert(!self.attr("data_path").is_none());
        py::object df = vattr("datafile");
        py::object W;
        try {
            W = df.attr("load")(self.attr("data_path"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            unreadable_run(self, e, "the run file \"{}\" cannot be read");
        }
        py::list WK(W.attr("keys")());
        py::object LG = W[df.attr("LOGS_NAME")];
        py::object CN = W[df.attr("NAME_OF_CN")];
        py::object VN = W[df.attr("NAME_OF_VOL_NAMES")];
        py::object ns = self.attr("console").attr("globals")();
        ns["W"] = W;
        ns["WK"] = WK;
        ns["LG"] = LG;
        ns["CN"] = CN;
        ns["VN"] = VN;
        py::str text = py::str(info_line("CHANNEL NAMES: ", CN) + info_line("VOLATILE NAMES: ", VN) +
                               info_line("LOGS: ", LG));
        self.attr("info").attr("setPlainText")(text);
        try {
            self.attr("dim1plot").attr("set_data")(W, py::str(self.attr("data_path")));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            unreadable_run(self, e, "the run file \"{}\" cannot be read");
        }
    });

    def_method(cls, "load_code", [](py::object self) {
        vprint("load code");
        py::object path = run_file_text(self);
        py::object df = vattr("datafile");
        py::str empty("");
        try {
            py::object code = df.attr("get_attr")(path, df.attr("FREE_CODE"), empty);
            if (code.equal(empty)) code = df.attr("get_attr")(path, df.attr("DIM1_CODE"), empty);
            if (code.equal(empty)) code = df.attr("get_attr")(path, df.attr("DIM2_CODE"), empty);
            self.attr("editor").attr("setPlainText")(code);
        } catch (py::error_already_set &e) {
            // the editor keeps the code of the run it shows; the code of
            // another run that cannot be shown leaves no run open
            if (!e.matches(PyExc_Exception) || path.equal(code_path(self))) throw;
            unreadable_run(self, e, "the code of the run file \"{}\" cannot be read");
        }
        self.attr("_code_path") = path;
        self.attr("_unopened") = py::none();
    });

    def_method(cls, "save_code", [](py::object self) {
        vprint("save code");
        py::object path = run_file_text(self);
        if (not_open(self)) refuse_not_open(path);
        try {
            // HDF5's append mode would create a new file holding only the code
            if (!truthy(vattr("os").attr("path").attr("isfile")(path)))
                raise(PyExc_FileNotFoundError, py::str("the run file \"{}\" does not exist").attr("format")(path));
            py::object df = vattr("datafile");
            df.attr("set_attr")(path, df.attr("FREE_CODE"), self.attr("editor").attr("toPlainText")());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            tell_failure(e, unstored(path));
            throw;
        }
    });

    def_method(cls, "exec_code", [](py::object self) {
        try {
            self.attr("save_code")();
        } catch (py::error_already_set &e) {
            // code that cannot be stored (a read-only run, an archive) still
            // runs; save_code has told why it was not stored
            if (!e.matches(PyExc_Exception) || self.attr("data_path").is_none() || not_open(self)) throw;
            if (!was_told(e)) tell_failure(e, unstored(py::str(self.attr("data_path"))));
        }
        self.attr("exec_console")(self.attr("editor").attr("document")().attr("toPlainText")());
    });

    def_method(cls, "exec_console", [](py::object self, py::object content) {
        self.attr("load_data")();
        self.attr("exec_console_plain")(content);
    }, py::arg("content"));

    def_method(cls, "exec_console_plain", [](py::object self, py::object content) {
        self.attr("plt").attr("cla")();
        self.attr("console").attr("execSingle")(content);
        self.attr("canvas").attr("draw")();
        py::object id = self.attr("exec_id");
        self.attr("console").attr("write")(py::str("\nExecuted[{}]\n").attr("format")(id));
        self.attr("exec_id") = id + py::int_(1);
    }, py::arg("content"));
}

}  // namespace vesk::log_viewer
