// dim1_widget: the 1-D quick-plot tab, its lists, code box, buttons and
// letter keys, and its feeding from a loaded run.
#include "tabs.h"

namespace vesk::log_viewer {

void register_dim1_tab(py::module_ &m) {
    py::object widgets = m.attr("QtWidgets");
    py::object cls = make_class("dim1_widget", py::make_tuple(widgets.attr("QWidget")), py::dict(), kModuleName);
    m.attr("dim1_widget") = cls;

    def_method(cls, "__init__", [](py::object self) {
        init_tab(self, 3);
        py::object qw = vattr("QtWidgets");
        self.attr("LOG_LIST") = qw.attr("QListWidget")();
        self.attr("VOL_LIST") = qw.attr("QListWidget")();
        self.attr("LOG_LIST").attr("itemSelectionChanged").attr("connect")(
            qt_slot(self, "vol_activated", 0, print_traceback));
        self.attr("VOL_LIST").attr("itemSelectionChanged").attr("connect")(
            qt_slot(self, "vol_activated", 0, print_traceback));
        self.attr("CN_LIST") = qw.attr("QListWidget")();
        py::list index_lists, index_labels;
        for (int i = 0; i < 4; ++i) index_lists.append(qw.attr("QListWidget")());
        self.attr("VOL_LIST_LIST") = index_lists;
        self.attr("label_LOG_LIST") = qw.attr("QLabel")("LOG");
        self.attr("label_CN_LIST") = qw.attr("QLabel")("CHANNELS");
        self.attr("label_VOL_LIST") = qw.attr("QLabel")("VOL");
        for (int i = 0; i < 4; ++i) index_labels.append(qw.attr("QLabel")(""));
        self.attr("label_VOL_LIST_LIST") = index_labels;

        py::object grid = self.attr("layout");
        int first = self.attr("vll_idx").cast<int>();
        grid.attr("addWidget")(self.attr("label_LOG_LIST"), 0, 0, 1, 1);
        grid.attr("addWidget")(self.attr("label_CN_LIST"), 0, 1, 1, 1);
        grid.attr("addWidget")(self.attr("label_VOL_LIST"), 0, 2, 1, 1);
        for (int i = 0; i < 4; ++i) grid.attr("addWidget")(index_labels[i], 0, first + i, 1, 1);
        grid.attr("addWidget")(self.attr("LOG_LIST"), 1, 0, 1, 1);
        grid.attr("addWidget")(self.attr("CN_LIST"), 1, 1, 1, 1);
        grid.attr("addWidget")(self.attr("VOL_LIST"), 1, 2, 1, 1);
        for (int i = 0; i < 4; ++i) grid.attr("addWidget")(index_lists[i], 1, first + i, 5, 1);

        add_code_box(self, 3);

        add_buttons(self);
    });

    def_feeders(cls, "LOG_LIST", "VOL_LIST", "CN_LIST");

    def_method(cls, "set_data", [](py::object self, py::object W, py::object fn) {
        check_exact_str(fn, "fn");
        // the run's code is shown first: a code that cannot be read or shown
        // leaves the tab with the previous run, its file and its code, so the
        // tab never stores one run's code into another run's file
        py::object df = vattr("datafile");
        py::object code = df.attr("get_attr")(fn, df.attr("DIM1_CODE"), "");
        self.attr("code").attr("setPlainText")(code);
        self.attr("W") = W;
        self.attr("fn") = fn;
        self.attr("set_logs")(W[df.attr("LOGS_NAME")]);
        self.attr("set_vols")(W[df.attr("NAME_OF_VOL_NAMES")]);
        self.attr("set_cns")(W[df.attr("NAME_OF_CN")]);
    }, py::arg("W"), py::arg("fn"));
}

}  // namespace vesk::log_viewer
