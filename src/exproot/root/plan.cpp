// Run planning: the node tree built from the settings tree, references and
// explicit pairs marked, channel tables compiled into run keys, every
// container ordered, the top level layered around the sweep keys, and the
// whole flattened into one evaluation sequence.
#include "root/root.h"

namespace vesk::exproot {

namespace {

// Python's str.replace(old, new, 1): the first occurrence only.
py::object replace_first(py::handle text, py::handle old, const py::object &with) {
    return py::reinterpret_borrow<py::object>(text).attr("replace")(old, with, 1);
}

// Compiles one channel table into the pair (REC, RET): the recorded names in table order, and each
// name without its star mapped to its index and rewritten expression. Indexes count up from `sidx`
// for recorded channels only. With `sidx` 0, the names "a", "*b", "c" give REC ["a", "c"] and the
// indexes 0, -1, 1.
py::object decide_run_keys(py::object self, py::object L, py::object sidx, py::object rec_extra) {
    py::object mod = exproot_module();
    py::dict RET;
    py::list REC;
    py::object next = sidx;
    py::object ievs;  // fetched at the first "$" reference
    py::object star = py::str("*");
    for (py::handle n : L) {
        py::object index = py::int_(-1);
        py::object k;
        py::object name = py::reinterpret_borrow<py::object>(n);
        bool recorded = !py::object(name[py::int_(0)]).equal(star);
        if (!recorded) {
            k = name[py::slice(1, PY_SSIZE_T_MAX, 1)];
        } else {
            k = name;
            index = next;
            next = next + py::int_(1);
        }
        // "*a" and "a" in one table would share one result and leave a
        // recorded column that nothing fills
        if (RET.contains(k))
            raise(PyExc_Exception, format("CHANNELS  at key \"{}\" , defined both as \"*{}\" and \"{}\"",
                                          {to_str(k), to_str(k), to_str(k)}));
        if (recorded) REC.append(k);
        py::object a = L[n];
        py::list refs = mod.attr("get_refs")(a);
        // A name found in the settings tree wins over a channel of the same name. Otherwise it
        // must be a channel of `rec_extra` or one already in RET, so a channel can refer only to
        // those above it in its table, not to itself.
        for (py::handle r : refs) {
            py::object rr = mod.attr("ref_str")(r);
            if (!ievs) ievs = self.attr("ievs");
            py::object p = mod.attr("_resolve_path_")(ievs, py::str(""), rr, mod.attr("IEV").attr("gv"));
            if (p.is_none()) {
                if (RET.contains(rr) || rec_extra.contains(rr)) {
                    a = replace_first(a, r,
                                      py::str("self.Temp[\"CHANNEL-") + rr + py::str("\" ] "));
                } else {
                    raise(PyExc_Exception, format("CHANNELS  at key \"{}\" , cant find reference \"{}\"",
                                                  {to_str(k), to_str(r)}));
                }
            } else {
                // The expression stays text: `gkstr` and `self` are names that `__init__` puts in
                // the object's `globals`.
                a = replace_first(a, r, py::str("gkstr(self.Temp ,\"") + p + py::str("\")"));
                ievs[p].attr("hasRef") = true;
            }
        }
        // Scanned after the "$" references are replaced, so this pass sees the rewritten text. The
        // name goes through the alias table before it is put into the request.
        py::list mach = mod.attr("get_refs_mach")(a);
        for (py::handle r : mach) {
            py::object m = self.attr("map")(mod.attr("ref_str")(r));
            a = replace_first(a, r, py::str("q_method(\"") + m + py::str("\")"));
        }
        // Stored last, after its own references are resolved; later channels of the table find it
        // from here on.
        RET[k] = mod.attr("RK")(index, a);
    }
    return py::make_tuple(REC, RET);
}

void sort(py::object self) {
    py::object mod = exproot_module();
    py::object ievs = mod.attr("toiev")(self.attr("base"));
    // Must be set before the channel tables are compiled, because decide_run_keys looks up "$"
    // references in `self.ievs`.
    self.attr("ievs") = ievs;
    mod.attr("mark_ref_rec")(ievs, ievs, py::str(""));
    // Explicit pairs are read here, so those added to `exos` later count only from the next sort.
    mod.attr("mark_ref_extra")(ievs, self.attr("exos"));

    py::tuple tr = self.attr("decide_run_keys")(self.attr("TRACE"));
    self.attr("rec_key_TRACE") = tr[0];
    self.attr("TRACE_SHOT") = tr[1];
    // POINT continues the numbering where TRACE stopped and may refer to all TRACE channels, hence
    // the fixed order of the two calls. TRACE {"t", "*u"} and POINT {"p", "*q"} give t index 0 and
    // p index 1.
    py::tuple pt = self.attr("decide_run_keys")(self.attr("POINT"), py::len(tr[0]), tr[1]);
    self.attr("rec_key_POINT") = pt[0];
    self.attr("POINT_SHOT") = pt[1];

    // Joined in the order of numbering, so a recorded channel's index is its position in
    // CHANNEL_NAMES.
    py::list names;
    for (py::handle n : tr[0]) names.append(n);
    for (py::handle n : pt[0]) names.append(n);
    self.attr("CHANNEL_NAMES") = names;
    py::list shot;
    for (py::handle n : tr[1]) shot.append(n);
    for (py::handle n : pt[1]) shot.append(n);
    self.attr("CHANNEL_NAMES_SHOT") = shot;
    // `alcm` counts starred channels too, `lcm` only recorded ones: 4 and 2 for the tables t, *u
    // and p, *q.
    self.attr("alcm") = py::int_(py::len(tr[1]) + py::len(pt[1]));
    self.attr("lcm") = py::int_(py::len(names));

    py::object top = ievs.attr("v");
    py::list items(top.attr("items")());
    for (py::handle item : items) {
        py::object node = item[py::int_(1)];
        mod.attr("topo_KAHN")(node);
        node.attr("_cabage_key_") = item[py::int_(0)];
    }

    py::object s = mod.attr("topo_VOL_dict")(top);
    self.attr("s") = s;

    py::dict sta, dyn;
    self.attr("sta") = sta;
    self.attr("dyn") = dyn;
    // The flag latches: the first node with a true `iVolFlag` and everything after it go to `dyn`,
    // flagged or not. For a, b (flagged), c, `sta` holds a and `dyn` holds b and c.
    bool dynamic = false;
    for (py::handle item : py::list(s.attr("items")())) {
        py::object node = item[py::int_(1)];
        if (!dynamic && has_attr(node, "iVolFlag")) dynamic = truthy(node.attr("iVolFlag"));
        (dynamic ? dyn : sta)[item[py::int_(0)]] = node;
    }

    py::list seq;
    py::dict cab;
    self.attr("seq") = seq;
    self.attr("CabTab") = cab;
    py::object dfs = mod.attr("dfs_create_list");
    for (auto item : sta) dfs(item.second, seq, item.first, cab);
    // Taken between the two passes over the same list, so the entries from `dynstart` on come from
    // `dyn`.
    self.attr("dynstart") = py::int_(py::len(seq));
    for (auto item : dyn) dfs(item.second, seq, item.first, cab);
}

// Before the first sort there is no `s`, and the result is an empty dict.
py::object plan_values(py::object self, const char *kind) {
    if (!has_attr(self, "s")) return py::dict();
    return exproot_module().attr("get_vols_kiev")(self.attr("s"), kind);
}

}  // namespace

namespace rootparts {

void register_root_plan(py::object cls) {
    // Splits each sequence into neighbouring pairs: ["a", "b", "c"] adds [a, b] and [b, c], and a
    // single element adds nothing. Names are taken as given, without the prefix that a document's
    // ORDER section gets.
    def_method(cls, "order", [](py::object self, py::args orders) {
        py::object exos = self.attr("exos");
        for (py::handle l : orders) {
            Py_ssize_t n = py::len(l);
            Py_ssize_t i = 0;
            for (py::handle e : l) {
                if (i < n - 1) {
                    py::list pair;
                    pair.append(e);
                    pair.append(py::reinterpret_borrow<py::object>(l)[py::int_(i + 1)]);
                    exos.attr("append")(pair);
                }
                ++i;
            }
        }
    });

    // The default `rec_extra` is one dict shared by all calls, so the function must only read it.
    def_method(cls, "decide_run_keys",
               [](py::object self, py::object L, py::object sidx, py::object rec_extra) {
                   return decide_run_keys(self, L, sidx, rec_extra);
               },
               py::arg("L"), py::arg("sidx") = 0, py::arg("rec_extra") = py::dict());

    def_method(cls, "sort", [](py::object self) { sort(self); });

    def_method(cls, "show_order", [](py::object self) {
        if (!has_attr(self, "s")) return;
        for (py::handle k : self.attr("s")) vprint(k);
    });

    def_method(cls, "get_vols", [](py::object self) { return plan_values(self, "vol"); });
    def_method(cls, "get_opts", [](py::object self) { return plan_values(self, "opt"); });
}

}  // namespace rootparts
}  // namespace vesk::exproot
