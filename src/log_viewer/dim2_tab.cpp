// dim2_widget: the 2-D quick-plot tab: run, channel, x and y sweep lists,
// three index lists, a code box, buttons and letter keys. Its handlers do
// nothing yet; the feeding operations fill its lists for scripts.
#include "tabs.h"

namespace vesk::log_viewer {

// Binds dim2_widget, a QWidget subclass, onto the module. Its constructor runs init_tab first,
// since the layout code then reads layout and vll_idx from the instance, and adds the code box and
// buttons last. A selection change in the run or either sweep list goes to vol_activated, whose
// body is empty, so control stops there.
void register_dim2_tab(py::module_ &m) {
    py::object widgets = m.attr("QtWidgets");
    py::object cls = make_class("dim2_widget", py::make_tuple(widgets.attr("QWidget")), py::dict(), kModuleName);
    m.attr("dim2_widget") = cls;

    def_method(cls, "__init__", [](py::object self) {
        init_tab(self, 4);
        py::object qw = vattr("QtWidgets");
        self.attr("LOG_LIST") = qw.attr("QListWidget")();
        self.attr("LOG_LIST").attr("itemSelectionChanged").attr("connect")(
            qt_slot(self, "vol_activated", 0, print_traceback));
        self.attr("VOL1_LIST") = qw.attr("QListWidget")();
        self.attr("VOL2_LIST") = qw.attr("QListWidget")();
        self.attr("VOL1_LIST").attr("itemSelectionChanged").attr("connect")(
            qt_slot(self, "vol_activated", 0, print_traceback));
        self.attr("VOL2_LIST").attr("itemSelectionChanged").attr("connect")(
            qt_slot(self, "vol_activated", 0, print_traceback));
        self.attr("CN_LIST") = qw.attr("QListWidget")();
        py::list index_lists, index_labels;
        // The Python lists share positions: label i heads index list i, and both land in column
        // first + i.
        for (int i = 0; i < 3; ++i) index_lists.append(qw.attr("QListWidget")());
        self.attr("VOL_LIST_LIST") = index_lists;
        self.attr("label_LOG_LIST") = qw.attr("QLabel")("LOG");
        self.attr("label_CN_LIST") = qw.attr("QLabel")("CHANNELS");
        self.attr("label_VOL1_LIST") = qw.attr("QLabel")("VOL-X");
        self.attr("label_VOL2_LIST") = qw.attr("QLabel")("VOL-Y");
        for (int i = 0; i < 3; ++i) index_labels.append(qw.attr("QLabel")(""));
        self.attr("label_VOL_LIST_LIST") = index_labels;

        // layout is used as the grid object itself, not called as QWidget's layout() method.
        py::object grid = self.attr("layout");
        // Columns 0 to 3 hold the fixed lists, so first must be at least 4 to avoid overlap; with
        // first = 4 the index lists take columns 4, 5 and 6.
        int first = self.attr("vll_idx").cast<int>();
        grid.attr("addWidget")(self.attr("label_LOG_LIST"), 0, 0, 1, 1);
        grid.attr("addWidget")(self.attr("label_CN_LIST"), 0, 1, 1, 1);
        grid.attr("addWidget")(self.attr("label_VOL1_LIST"), 0, 2, 1, 1);
        grid.attr("addWidget")(self.attr("label_VOL2_LIST"), 0, 3, 1, 1);
        for (int i = 0; i < 3; ++i) grid.attr("addWidget")(index_labels[i], 0, first + i, 1, 1);
        grid.attr("addWidget")(self.attr("LOG_LIST"), 1, 0, 1, 1);
        grid.attr("addWidget")(self.attr("CN_LIST"), 1, 1, 1, 1);
        grid.attr("addWidget")(self.attr("VOL1_LIST"), 1, 2, 1, 1);
        grid.attr("addWidget")(self.attr("VOL2_LIST"), 1, 3, 1, 1);
        // Row span 5 covers rows 1 to 5, while the other lists stay in row 1.
        for (int i = 0; i < 3; ++i) grid.attr("addWidget")(index_lists[i], 1, first + i, 5, 1);

        add_code_box(self, 4);

        add_buttons(self);
    });

    def_method(cls, "connect_executer", [](py::object self, py::object executer_) {
        self.attr("executer") = executer_;
    }, py::arg("executer_"));

    // The sweep feeder gets VOL1_LIST, the x list; VOL2_LIST is not passed.
    def_feeders(cls, "LOG_LIST", "VOL1_LIST", "CN_LIST");

    def_method(cls, "set_data", [](py::object self, py::object W, py::object fn) {
        // Runs before either assignment, so a throw here keeps the previous W and fn paired.
        check_exact_str(fn, "fn");
        self.attr("W") = W;
        self.attr("fn") = fn;
    }, py::arg("W"), py::arg("fn"));

    // The default None lets the slot be called with or without an argument.
    def_method(cls, "vol_activated", [](py::object, py::object) {}, py::arg("qmodelindex") = py::none());
    for (const char *name : {"add_func", "del_func", "clear_func", "run_func"})
        def_method(cls, name, [](py::object) {});
}

}  // namespace vesk::log_viewer
