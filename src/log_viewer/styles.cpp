// Display constants of the run list: the key codes that open an entry, the
// fonts, the display-weight table, and the styling of one list entry.
#include "viewer.h"

namespace vesk::log_viewer {

namespace {

py::object font(py::module_ &m, int size, bool italic) {
    return m.attr("QtGui").attr("QFont")("Ubuntu", size, py::arg("italic") = italic);
}

}  // namespace

void register_styles(py::module_ &m) {
    m.attr("theEnterKey") = 16777220;
    m.attr("leftKey") = 16777234;
    m.attr("rightKey") = 16777236;

    m.attr("FontVisible") = font(m, 10, false);
    m.attr("FontNormal") = font(m, 12, false);
    m.attr("FontValuable") = font(m, 13, true);
    m.attr("FontImportant") = font(m, 14, true);
    m.attr("FontImportant").attr("setBold")(true);

    // weight 0: important run, 1: run directory, 2: anything else
    py::dict choices;
    const char *fonts[] = {"FontImportant", "FontValuable", "FontNormal"};
    const char *colours[] = {"#FF0000", "#002FAF", "#000000"};
    for (int w = 0; w < 3; ++w) {
        py::list entry;
        entry.append(m.attr(fonts[w]));
        entry.append(m.attr("QtGui").attr("QColor")(colours[w]));
        choices[py::int_(w)] = entry;
    }
    m.attr("DispChoices") = choices;

    def_function(m, "weight_item", [](py::object a, py::object w) {
        check_exact_int(w, "w");
        py::object set_font = a.attr("setFont");
        set_font(vattr("DispChoices")[w][py::int_(0)]);
        py::object set_foreground = a.attr("setForeground");
        set_foreground(vattr("DispChoices")[w][py::int_(1)]);
    }, py::arg("a"), py::arg("w") = 2);
}

void register_items(py::module_ &m) {
    def_function(m, "create_new_item", [](py::object name) {
        check_exact_str(name, "name");
        py::object item = vattr("QtWidgets").attr("QListWidgetItem")(name);
        vattr("weight_item")(item, 2);
        return item;
    }, py::arg("name"));
}

}  // namespace vesk::log_viewer
