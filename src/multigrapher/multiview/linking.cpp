// Axis links: plots whose pairs share an X channel are chained on the axes
// ticked in the bar ("lnkX", "lnkY"), each plot of a group linked to the next.
#include "multiview.h"

namespace vesk::multiview {

void register_linking(py::module_ &m) {
    py::object cls = m.attr("MainWindow");

    def_method(cls, "do_link", [](py::object self) {
        py::object ab = self.attr("ab");
        py::list pws = self.attr("pws");
        // positions grouped by X name, groups in order of first appearance;
        // a pair without a plot (after del_pw/rem_pw) takes no part
        py::dict same_X;
        Py_ssize_t idx = 0;
        Py_ssize_t n = static_cast<Py_ssize_t>(pws.size());
        for (py::handle pair : ab.attr("xypairs")) {
            auto names = unpack_pair(pair);
            if (idx < n) {
                if (!same_X.contains(names.first)) same_X[names.first] = py::list();
                py::list(same_X[names.first]).append(py::int_(idx));
            }
            ++idx;
        }
        auto links = unpack_pair(ab.attr("lnk")());
        bool link_X = truthy(links.first);
        bool link_Y = truthy(links.second);
        bool s_A = link_X && link_Y;

        for (auto group : same_X) {
            py::object pre;
            for (py::handle yidx : group.second) {
                if (pre) {
                    py::object P = pws[pre].attr("plotItem").attr("vb");
                    py::object C = pws[yidx].attr("plotItem").attr("vb");
                    if (!s_A) {
                        P.attr("setXLink")(py::none());
                        P.attr("setYLink")(py::none());
                    }
                    if (link_X) P.attr("setXLink")(C);
                    if (link_Y) P.attr("setYLink")(C);
                }
                pre = py::reinterpret_borrow<py::object>(yidx);
            }
        }
    });
}

}  // namespace vesk::multiview
