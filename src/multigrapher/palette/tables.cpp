// Per-generation tables, the plot background, the style sheet and the
// drawing order.
#include "palette.h"

namespace vesk::palette {

namespace {
// Number of generations kept in the tables; the three lists below have one entry for each, so a
// new count needs lists of the same new length.
constexpr int kNroll = 6;

py::tuple rgb(int r, int g, int b) { return py::make_tuple(r, g, b); }

py::list int_list(std::initializer_list<int> values) {
    py::list out;
    for (int v : values) out.append(v);
    return out;
}
}  // namespace

void register_tables(py::module_ &m) {
    m.add_object("style", py::str("\n"
                                  "QWidget {\n"
                                  "    font: medium Ubuntu;\n"
                                  "    background-color: #011F2F;\n"
                                  "    font-size: 16px;\n"
                                  "    font-size: 16px;\n"
                                  "    color:#FFFFFF;\n"
                                  "}\n"));
    // register_order reads this name back from the module, so the tables have to be registered
    // before the order.
    m.add_object("Nroll", py::int_(kNroll));
    m.add_object("forms", make_forms());
    m.add_object("COL_UNSEL", rgb(6, 6, 8));

    // The index is the generation, 0 being the newest; the same index picks the pen width and
    // symbol size below.
    py::list colors;
    colors.append(rgb(200, 0, 0));  // the newest generation in red
    colors.append(rgb(55, 100, 180));
    colors.append(rgb(40, 80, 150));
    colors.append(rgb(30, 50, 110));
    colors.append(rgb(25, 40, 70));
    colors.append(rgb(25, 30, 50));
    m.add_object("palette_colors", colors);
    m.add_object("widths", int_list({3, 2, 2, 2, 1, 1}));
    // Only generation 0 has a symbol size above zero.
    m.add_object("SymSize", int_list({5, 0, 0, 0, 0, 0}));
}

void register_order(py::module_ &m) {
    // oldest generation first, so that a plot adds the newest curve last
    Py_ssize_t n = PyNumber_AsSsize_t(m.attr("Nroll").ptr(), PyExc_OverflowError);
    // -1 is also a valid conversion result, so only a pending Python error marks a failure.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list ridx;
    // With Nroll at 6 this gives 5, 4, 3, 2, 1, 0; a count of zero or less gives an empty list.
    for (Py_ssize_t g = n - 1; g >= 0; --g) ridx.append(g);
    m.add_object("ridx", ridx);
}

}  // namespace vesk::palette
