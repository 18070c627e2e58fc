// Widgets and feeding operations that both quick-plot tabs share.
#include "tabs.h"

#include <string>

namespace vesk::log_viewer {

namespace {

// Refills `list` with the texts of `values`, the first one made current as
// soon as it is added.
void fill_list(py::object list, py::object values) {
    list.attr("clear")();
    py::object item_cls = vattr("QtWidgets").attr("QListWidgetItem");
    bool first = true;
    for (py::handle v : values) {
        py::object item = item_cls(v);
        list.attr("addItem")(item);
        if (first) list.attr("setCurrentItem")(item);
        first = false;
    }
}

py::object letter_shortcut(py::object tab, const char *letter, const char *method) {
    py::object qt_gui = vattr("QtGui");
    py::object sc = vattr("QtWidgets").attr("QShortcut")(qt_gui.attr("QKeySequence")(letter), tab);
    sc.attr("activated").attr("connect")(qt_slot(tab, method, 0, print_traceback));
    return sc;
}

py::object tab_button(py::object tab, const char *text, const char *method) {
    py::object b = vattr("QtWidgets").attr("QPushButton")(text);
    b.attr("clicked").attr("connect")(qt_slot(tab, method, 0, print_traceback));
    return b;
}

}  // namespace

void init_tab(py::object tab, int vll_idx) {
    py::object qw = vattr("QtWidgets");
    qw.attr("QWidget").attr("__init__")(tab);
    tab.attr("layout") = qw.attr("QGridLayout")();
    tab.attr("setLayout")(tab.attr("layout"));
    tab.attr("executer") = py::none();
    tab.attr("vll_idx") = vll_idx;
}

void add_code_box(py::object tab, int span) {
    py::object editor = vattr("QtWidgets").attr("QPlainTextEdit");
    py::object code = editor();
    tab.attr("code") = code;
    code.attr("setLineWrapMode")(editor.attr("NoWrap"));
    tab.attr("layout").attr("addWidget")(code, 2, 0, 1, span);
}

void add_buttons(py::object tab) {
    tab.attr("add") = tab_button(tab, "add", "add_func");
    tab.attr("add_short_cut") = letter_shortcut(tab, "a", "add_func");
    tab.attr("clear") = tab_button(tab, "clear", "clear_func");
    tab.attr("clear_add_short_cut") = letter_shortcut(tab, "c", "clear_func");
    tab.attr("run") = tab_button(tab, "run", "run_func");
    tab.attr("run_add_short_cut") = letter_shortcut(tab, "r", "run_func");
    tab.attr("del_add_short_cut") = letter_shortcut(tab, "d", "del_func");
    py::object grid = tab.attr("layout");
    grid.attr("addWidget")(tab.attr("clear"), 5, 0, 1, 1);
    grid.attr("addWidget")(tab.attr("run"), 5, 1, 1, 1);
    grid.attr("addWidget")(tab.attr("add"), 5, 2, 1, 1);
}

void def_feeders(py::object cls, const char *logs, const char *vols, const char *cns) {
    struct Feeder {
        const char *method, *param, *list;
    };
    const Feeder feeders[] = {{"set_logs", "LOGS", logs}, {"set_vols", "VOLS", vols}, {"set_cns", "CHANNELS", cns}};
    for (const Feeder &f : feeders) {
        std::string list(f.list);
        // one default list, made now and shared by every call
        py::list shared;
        def_method(cls, f.method, [list](py::object self, py::object values) {
            fill_list(self.attr(list.c_str()), values);
        }, py::arg(f.param) = shared);
    }
}

}  // namespace vesk::log_viewer
