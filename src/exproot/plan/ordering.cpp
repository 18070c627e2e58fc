// Kahn ordering of every dictionary and list of a node tree by the sibling
// dependencies the marking recorded. Tie-break: first in, first out; elements
// free from the start go in container order, freed ones queue at the end.
#include <deque>

#include "plan/plan.h"

namespace vesk::exproot {

namespace {

bool waiting(py::handle node) {
    // present and not empty
    if (!has_attr(node, "rRefI")) return false;
    return truthy(node.attr("rRefI"));
}

[[noreturn]] void raise_loop(py::handle name) {
    raise(PyExc_Exception, format("during topo KAHN , at around key \"{}\" has a loop", {to_str(name)}));
}

// Removes `placed` from the waiting list of `node`; true when that list is now empty.
bool release(py::handle node, py::handle placed) {
    py::object waits = node.attr("rRefI");
    waits.attr("remove")(placed);
    return !truthy(waits);
}

using Queue = std::deque<std::pair<py::object, py::object>>;

// Places the free elements first in, first out: each placed element releases
// its successors (`node_of` finds one by its name), and a successor that waits
// for nothing more joins the end of the queue.
template <class NodeOf>
void drain(Queue &free, py::dict &result, NodeOf node_of) {
    while (!free.empty()) {
        auto [k, node] = free.front();
        free.pop_front();
        result[k] = node;
        if (!has_attr(node, "rRefO")) continue;
        py::list succ(node.attr("rRefO"));
        for (py::handle kp : succ) {
            py::object next = node_of(kp);
            if (release(next, k)) free.emplace_back(py::reinterpret_borrow<py::object>(kp), next);
        }
    }
}

}  // namespace

void clear_ref_kiev(py::handle kiev) {
    for (auto item : dict_arg(kiev, "kiev")) item.second.attr("run_ref_clear")();
}

void load_ref_kiev(py::handle kiev) {
    py::dict d = dict_arg(kiev, "kiev");
    for (auto item : d) {
        py::handle node = item.second;
        if (!has_attr(node, "iRefI")) continue;
        py::list refs(node.attr("iRefI"));
        for (py::handle r : refs) {
            if (!d.contains(r)) continue;
            node.attr("add_rRefI")(r);
            d[r].attr("add_rRefO")(item.first);
        }
    }
}

void clear_ref_liev(py::handle liev) {
    for (py::handle node : liev) node.attr("run_ref_clear")();
}

void load_ref_liev(py::handle liev) {
    for (py::handle node : liev) node.attr("load_ref")();
}

py::dict topo_KAHN_dict_iev(py::handle kiev) {
    clear_ref_kiev(kiev);
    load_ref_kiev(kiev);
    py::dict d = dict_arg(kiev, "kiev");
    py::dict result;
    Queue free;
    for (auto item : d)
        if (!waiting(item.second))
            free.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                              py::reinterpret_borrow<py::object>(item.second));
    drain(free, result, [&](py::handle kp) { return py::object(d[kp]); });
    for (auto item : d)
        if (waiting(item.second)) raise_loop(item.first);
    return result;
}

py::list topo_KAHN_list_iev(py::handle liev) {
    clear_ref_liev(liev);
    load_ref_liev(liev);
    py::object l = py::reinterpret_borrow<py::object>(liev);
    const Py_ssize_t n = py::len(l);
    py::dict result;
    Queue free;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object node = l[py::int_(i)];
        if (!waiting(node)) free.emplace_back(py::str("#" + std::to_string(i)), node);
    }
    py::object as_int = py::module_::import("builtins").attr("int");
    drain(free, result, [&](py::handle kp) {
        return py::object(l[as_int(py::reinterpret_borrow<py::object>(kp)[py::slice(1, PY_SSIZE_T_MAX, 1)])]);
    });
    for (Py_ssize_t i = 0; i < n; ++i)
        if (waiting(l[py::int_(i)])) raise_loop(py::str("#" + std::to_string(i)));
    py::list order;
    for (auto item : result)
        order.append(as_int(py::reinterpret_borrow<py::object>(item.first)[py::slice(1, PY_SSIZE_T_MAX, 1)]));
    return order;
}

void topo_KAHN(py::handle iev) {
    RecursionGuard guard(" while ordering a node tree");
    py::object v = iev.attr("v");
    if (is_exact_dict(v)) {
        py::dict ordered = topo_KAHN_dict_iev(v);
        iev.attr("v") = ordered;
        for (auto item : ordered) topo_KAHN(item.second);
    } else if (is_exact_list(v)) {
        iev.attr("order") = topo_KAHN_list_iev(v);
        for (py::handle el : py::list(v)) topo_KAHN(el);
    }
}

}  // namespace vesk::exproot
