// LogViewer construction: canvas and toolbar, run list, the five tabs, the
// editor with its highlighter, the console and its namespace, shortcuts and
// signal wiring.
#include "viewer.h"

namespace vesk::log_viewer {

namespace {

py::object shortcut(py::object keys, py::object parent) {
    return vattr("QtWidgets").attr("QShortcut")(vattr("QtGui").attr("QKeySequence")(keys), parent);
}

}  // namespace

void register_window(py::module_ &m) {
    py::object cls =
        make_class("LogViewer", py::make_tuple(m.attr("QtWidgets").attr("QMainWindow")), py::dict(), kModuleName);
    m.attr("LogViewer") = cls;

    def_method(cls, "__init__", [](py::object self, py::object title_) {
        py::module_ v = viewer();
        py::object qw = v.attr("QtWidgets");
        qw.attr("QMainWindow").attr("__init__")(self);
        self.attr("title") = title_;
        self.attr("exec_id") = 0;
        self.attr("_main_") = qw.attr("QWidget")();
        self.attr("setCentralWidget")(self.attr("_main_"));
        py::object grid = qw.attr("QGridLayout")(self.attr("_main_"));
        self.attr("layout") = grid;
        self.attr("log_path") = v.attr("pathlib").attr("Path")(v.attr("os").attr("getcwd")());
        self.attr("data_path") = py::none();
        self.attr("_code_path") = py::none();  // see run_loading.cpp
        self.attr("_unopened") = py::none();
        grid.attr("setColumnStretch")(0, 3);
        grid.attr("setColumnStretch")(1, 1);
        grid.attr("setRowStretch")(1, 3);
        grid.attr("setRowStretch")(2, 1);

        py::object log_list = qw.attr("QListWidget")();
        self.attr("log_list") = log_list;
        grid.attr("addWidget")(log_list, 1, 1, 1, 1);
        log_list.attr("clicked").attr("connect")(qt_slot(self, "log_list_left_click", 1, print_traceback));
        log_list.attr("doubleClicked").attr("connect")(qt_slot(self, "log_list_left_double_click", 1, print_traceback));
        log_list.attr("keyPressEvent") = qt_slot(self, "list_key_event", 1, print_traceback);
        self.attr("fresh_log_list")();

        py::object tabs = qw.attr("QTabWidget")();
        self.attr("tabBar") = tabs;
        grid.attr("addWidget")(tabs, 2, 0, 1, 2);
        tabs.attr("setFont")(v.attr("FontNormal"));
        py::object info = qw.attr("QPlainTextEdit")();
        self.attr("info") = info;
        info.attr("setFont")(v.attr("FontNormal"));
        tabs.attr("addTab")(info, "info");
        self.attr("dim1plot") = v.attr("dim1_widget")();
        self.attr("dim1plot").attr("setFont")(v.attr("FontVisible"));
        tabs.attr("addTab")(self.attr("dim1plot"), "1d-quick-plot");
        self.attr("dim2plot") = v.attr("dim2_widget")();
        self.attr("dim2plot").attr("setFont")(v.attr("FontVisible"));
        tabs.attr("addTab")(self.attr("dim2plot"), "2d-quick-plot");
        py::object editor = qw.attr("QTextEdit")();
        self.attr("editor") = editor;
        // held by the window: an unreferenced highlighter is freed at once
        self.attr("highlighter") = v.attr("PythonHighlighter")(editor.attr("document")());
        editor.attr("setFont")(v.attr("FontNormal"));
        editor.attr("setTabStopWidth")(20);
        tabs.attr("addTab")(editor, "editor");

        py::object figure = v.attr("Figure")(py::arg("figsize") = py::make_tuple(5, 3), py::arg("tight_layout") = true);
        py::object canvas = v.attr("FigureCanvas")(figure);
        self.attr("canvas") = canvas;
        self.attr("bar") = v.attr("NavigationToolbar")(canvas, self);
        self.attr("addToolBar")(self.attr("bar"));
        grid.attr("addWidget")(canvas, 1, 0, 1, 1);
        self.attr("plt") = figure.attr("subplots")();

        py::dict ns;
        ns["self"] = self;
        ns["canvas"] = canvas;
        ns["plt"] = self.attr("plt");
        ns["np"] = v.attr("np");
        ns["pwd"] = v.attr("os").attr("getcwd");
        ns["datafile"] = v.attr("datafile");
        self.attr("console") = v.attr("pyqtgraph").attr("console").attr("ConsoleWidget")(py::arg("namespace") = ns);
        tabs.attr("addTab")(self.attr("console"), "console");

        self.attr("dim1plot").attr("connect_executer")(self.attr("exec_console_plain"));

        py::object run = shortcut(py::str("Ctrl+R"), editor);
        run.attr("activated").attr("connect")(qt_slot(self, "exec_code", 0, print_traceback));
        self.attr("exec_file_short_cut") = run;
        py::object focus = shortcut(py::str("Ctrl+T"), self);
        focus.attr("activated").attr("connect")(editor.attr("setFocus"));
        self.attr("exec_file_short_cut") = focus;
        py::object refill = shortcut(py::str("F5"), self);
        refill.attr("activated").attr("connect")(qt_slot(self, "fresh_log_list", 0, print_traceback));
        self.attr("exec_refresh") = refill;
        py::object open = shortcut(py::str("F4"), self);
        open.attr("activated").attr("connect")(qt_slot(self, "log_list_left_double_click", 0, print_traceback));
        self.attr("exec_refresh") = open;
        py::object save = shortcut(py::str("Ctrl+S"), editor);
        save.attr("activated").attr("connect")(qt_slot(self, "save_code", 0, print_traceback));
        self.attr("save_file_short_cut") = save;
    }, py::arg("title_") = "Log Viewer");
}

}  // namespace vesk::log_viewer
