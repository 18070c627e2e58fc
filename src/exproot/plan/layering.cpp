// Sweep layering of the top level, listing of sweep values, flattening of the
// node tree into the evaluation sequence, and the position lookup of a
// sequence index's top-level key.
#include "plan/plan.h"

namespace vesk::exproot {

namespace {

// rVolFlag compared with an integer the interpreter's way (absent counts as 0)
bool vol_flag_cmp(py::handle node, long value, int op) {
    // A node that was never flagged compares as 0, without the attribute being created on it.
    if (!has_attr(node, "rVolFlag")) {
        switch (op) {
            case Py_EQ: return value == 0;
            case Py_GE: return 0 >= value;
            case Py_GT: return 0 > value;
            default: return false;
        }
    }
    int r = PyObject_RichCompareBool(node.attr("rVolFlag").ptr(), py::int_(value).ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::dict as_dict(py::handle d) { return dict_arg(d, "kiev"); }

}  // namespace

// Flags left from an earlier layer must go first: a key still holding 1 would be put off again in
// every pass, and the loop in topo_VOL_dict would not end.
void clear_vol_dict(py::handle kiev) {
    for (auto item : as_dict(kiev))
        if (has_attr(item.second, "rVolFlag")) item.second.attr("rVolFlag") = 0;
}

void set_vol_dict(py::handle kiev) {
    for (auto item : as_dict(kiev))
        if (has_attr(item.second, "iVolFlag") && truthy(item.second.attr("iVolFlag")))
            item.second.attr("rVolFlag") = 2;
}

// Passes the flag on along `rRefO` in a single sweep over the dictionary, so indirect dependents
// are reached only if `kiev` is already in dependency order. A sweep node that depends on another
// sweep drops from 2 to 1 and has to wait.
void mark_vol_dict(py::handle kiev) {
    py::dict d = as_dict(kiev);
    for (auto item : d) {
        py::handle node = item.second;
        if (!has_attr(node, "rVolFlag") || !has_attr(node, "rRefO")) continue;
        if (!vol_flag_cmp(node, 0, Py_GT)) continue;
        for (py::handle name : py::list(node.attr("rRefO"))) d[name].attr("rVolFlag") = 1;
    }
}

py::tuple topo_VOL_split(py::handle kiev) {
    py::dict A, B, C;
    bool on = false;
    for (auto item : as_dict(kiev)) {
        py::handle node = item.second;
        // Only the first node still at 2 is taken; later ones fail this test through `on` and fall
        // into C with the dependents.
        if (!on && has_attr(node, "rVolFlag") && vol_flag_cmp(node, 2, Py_EQ)) {
            B[item.first] = node;
            on = true;
        } else if (has_attr(node, "rVolFlag") && vol_flag_cmp(node, 1, Py_GE)) {
            C[item.first] = node;
        } else {
            A[item.first] = node;
        }
    }
    return py::make_tuple(A, B, C);
}

// Example: x and z are sweeps, y refers to x, w is plain. Pass one orders them x, z, w, y and
// places w, then x; z and y remain. Pass two places y, then z, giving w, x, y, z. The first sweep
// in dependency order keeps flag 2, so every pass places at least one key.
py::dict topo_VOL_dict(py::handle kiev_) {
    // one layer per pass: the keys free of sweeps, then the first sweep node;
    // the rest forms the next layer
    py::dict result;
    py::dict layer = dict_arg(kiev_, "kiev_");
    while (py::len(layer) > 0) {
        py::dict kiev = topo_KAHN_dict_iev(layer);
        clear_vol_dict(kiev);
        // Ordering has emptied the `rRefI` lists, so the edges are rebuilt before the flags follow
        // them.
        clear_ref_kiev(kiev);
        load_ref_kiev(kiev);
        set_vol_dict(kiev);
        mark_vol_dict(kiev);
        py::tuple abc = topo_VOL_split(kiev);
        result.attr("update")(abc[0]);
        result.attr("update")(abc[1]);
        // References to keys already placed no longer count in the next pass, because loading
        // skips names outside the layer.
        layer = py::reinterpret_borrow<py::dict>(abc[2]);
    }
    return result;
}

// Result names join the keys and indices on the way down with underscores: under "a", a list of a
// sweep and a dictionary with sweep "b" gives "a_0" and "a_1_b".
py::dict get_vols_iev(py::handle cur, py::handle subStr, py::handle w) {
    RecursionGuard guard(" while listing sweep values");
    py::dict R;
    py::object v = cur.attr("v");
    auto prefix = [&] { return py::reinterpret_borrow<py::object>(subStr) + py::str("_"); };
    if (is_exact_list(v)) {
        py::list l = py::reinterpret_borrow<py::list>(v);
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(l.size()); ++i)
            R.attr("update")(get_vols_iev(l[i], prefix() + py::str(std::to_string(i)), w));
    } else if (is_exact_dict(v)) {
        for (py::handle k : py::list(v))
            R.attr("update")(get_vols_iev(v[k], prefix() + py::reinterpret_borrow<py::object>(k), w));
    } else if (truthy(py::module_::import("Vesk.Utils.common").attr("m_isit")(v, w))) {
        R[subStr] = v.attr("ret")();
    }
    return R;
}

py::dict get_vols_kiev(py::handle kiev, py::handle w) {
    py::dict vols;
    for (auto item : as_dict(kiev)) vols.attr("update")(get_vols_iev(item.second, item.first, w));
    return vols;
}

// Children are appended before their container, so a container's index is higher than those of its
// whole subtree. Lists are walked by `order`, which topo_KAHN must have set.
void dfs_create_list(py::handle cur, py::handle L, py::handle path, py::handle CK) {
    RecursionGuard guard(" while flattening a node tree");
    py::object v = cur.attr("v");
    if (is_exact_list(v)) {
        py::object base = slash(path);
        for (py::handle idx : py::list(cur.attr("order")))
            dfs_create_list(v[idx], L, base + py::str("#") + py::str(idx), CK);
    }
    if (is_exact_dict(v)) {
        py::object base = slash(path);
        for (py::handle k : py::list(v)) dfs_create_list(v[k], L, base + py::reinterpret_borrow<py::object>(k), CK);
    }
    L.attr("append")(cur);
    if (isiev(cur)) {
        if (has_attr(cur, "hasRef")) cur.attr("path") = path;
        // The node was just appended, so its own index is the length minus one.
        if (has_attr(cur, "_cabage_key_"))
            py::reinterpret_borrow<py::object>(CK)[py::int_(py::len(L) - 1)] = path;
    }
}

// Returns the path at the first position not below `idx`: with {3: "a", 7: "b"}, 5 gives "b" and 8
// gives "". This relies on positions having been inserted in ascending order.
py::object locate_cab(py::handle CK, py::handle idx) {
    py::object table = py::reinterpret_borrow<py::object>(CK);
    for (py::handle pos : py::list(table)) {
        int r = PyObject_RichCompareBool(pos.ptr(), idx.ptr(), Py_GE);
        if (r < 0) throw py::error_already_set();
        if (r == 1) return table[pos];
    }
    return py::str("");
}

}  // namespace vesk::exproot
