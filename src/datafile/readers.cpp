// Readers: a run file read back into plain dictionaries of arrays, every
// channel also laid onto its run's sweep grid (row-major, padded).
#include "datafile.h"

#include "vesk/safe_files.h"

#include <array>
#include <functional>
#include <string>

namespace py = pybind11;

namespace vesk::datafile {

namespace {

// The three members of load_basic's result, unpacked as the interpreter
// unpacks `a, b, c = result`.
std::array<py::object, 3> unpack3(py::handle result) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(result.ptr()));
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(result) + " object");
    }
    py::ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n > 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (n < 3) raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    py::tuple t = py::reinterpret_borrow<py::tuple>(items);
    return {t[0], t[1], t[2]};
}

// Every dataset of the member `member` of run group `log_key`, read whole, in
// the file's order, in one turn on the file (no write of this process comes
// between them); `optional` gives an empty result when that member is
// missing.
py::dict read_run_member(py::object fn, py::object log_key, const char *member, bool optional) {
    RunFileTurn turn(fn, false);
    py::dict result;
    py::object sub = mod_attr(member);
    with_run_file(fn, "r", [&](py::object &f) {
        vassert(f.contains(log_key),
                " in file \"" + to_str(fn) + "\" has no log \"" + to_str(log_key) + "\"");
        py::object run = f[log_key];
        if (optional && !run.contains(sub)) return;
        py::object group = run[sub];
        py::tuple whole;
        for (py::handle name : group.attr("keys")()) result[name] = group[name][whole];
    });
    return result;
}

// The run index a recovery file records for its run group `lk` (the first
// point's, or one per point), or None for a run file, whose rows lie on the
// grid from its first cell.
py::object recovered_run_index(py::handle fn, py::handle lk) {
    py::object index = py::none();
    with_run_file(fn, "r", [&](py::object &f) {
        py::object attrs = py::object(f[lk]).attr("attrs");
        if (attrs.contains(kRecoveredRunIndex)) index = attrs[kRecoveredRunIndex];
    });
    return index;
}

// Rows of a recovery file laid onto the grid as ser_to_shape lays a run
// file's, each row at the cell of its run index: the first row at `index`
// and the others after it, or row r at index[r]; the other cells padded.
py::object lay_recovered(py::handle D, py::handle grid, py::handle index) {
    py::module_ self = self_module();
    py::object np = self.attr("np");
    py::object laid = self.attr("ser_to_shape")(D, grid);  // the element type and shape
    py::tuple whole = py::reinterpret_borrow<py::tuple>(steal(PySequence_Tuple(grid.ptr())));
    py::tuple dshape = np.attr("shape")(D);
    py::tuple point(dshape[py::slice(1, dshape.size(), 1)]);
    py::object cells = self.attr("dim_size")(whole);
    py::object flat = laid.attr("reshape")(py::make_tuple(cells) + point);
    py::object blank = np.attr("zeros")(py::make_tuple(), py::arg("dtype") = flat.attr("dtype"));
    py::object kind = np.attr("asarray")(D).attr("dtype").attr("kind");
    if (!kind.equal(py::str("S")) && !kind.equal(py::str("U"))) blank = py::object(np.attr("nan")) * blank;
    flat[py::ellipsis()] = blank;
    py::object at = np.attr("asarray")(index).attr("astype")(np.attr("int64"));
    if (np.attr("ndim")(at).cast<int>() == 0) at = np.attr("arange")(dshape[0]) + at;
    auto head = [](Py_ssize_t n) { return steal(PySlice_New(nullptr, py::int_(n).ptr(), nullptr)); };
    py::object rows = np.attr("asarray")(D)[head(py::len(at))];
    at = at[head(py::len(rows))];
    py::object keep = np.attr("logical_and")(np.attr("greater_equal")(at, 0), np.attr("less")(at, cells));
    flat[at[keep]] = rows[keep];
    return flat.attr("reshape")(whole + point);
}

// The names under which `vols` (a run's sweep values, keyed by their member
// names) holds the sweep variables listed as `vnames`, in that order. The
// list holds each name's stored form, which lost every character outside
// ASCII and all past 128 bytes: a listed name finds the member whose name
// stores to it. When several members store to the same text, the members are
// taken in the order the run wrote them (the order of their object addresses
// in the file), which is the order of the listed names. A listed name without
// such a member stays as it is, so the grid's look-up fails for it.
py::list sweep_members(py::handle fn, py::handle lk, py::handle vols, py::handle vnames) {
    py::list names(py::reinterpret_borrow<py::object>(vnames));
    py::list keys;
    py::dict listed;  // how many times each stored text is listed
    bool own_members = true;
    for (py::handle n : names) {
        keys.append(n);
        if (listed.contains(n)) own_members = false;
        listed[n] = py::int_(listed.contains(n) ? listed[n].cast<long>() + 1 : 1);
        if (!vols.contains(n)) own_members = false;
    }
    if (own_members) return keys;

    // members grouped by the text their name stores to
    py::dict by_stored;
    for (py::handle member : vols) {
        py::object stored = stored_form(member).attr("decode")("ascii");
        if (!by_stored.contains(stored)) by_stored[stored] = py::list();
        by_stored[stored].cast<py::list>().append(member);
    }
    py::object sub = mod_attr("NAME_OF_VOLS");
    for (auto item : by_stored) {
        py::list members = item.second.cast<py::list>();
        if (members.size() < 2 || !listed.contains(item.first) || listed[item.first].cast<long>() < 2) continue;
        py::object h5o = mod_attr("h5py").attr("h5o");
        py::list order;
        with_run_file(fn, "r", [&](py::object &f) {
            py::object group = f[py::reinterpret_borrow<py::object>(lk)][sub];
            for (py::handle m : members)
                order.append(py::make_tuple(h5o.attr("get_info")(group[m].attr("id")).attr("addr"), m));
        });
        order.attr("sort")();
        members = py::list();
        for (py::handle pair : order) members.append(pair[py::int_(1)]);
        by_stored[item.first] = members;
    }
    py::dict taken;  // per stored text, how many of its members are used
    for (size_t i = 0; i < names.size(); ++i) {
        py::object n = names[i];
        if (vols.contains(n) && listed[n].cast<long>() < 2) continue;  // its own member
        if (!by_stored.contains(n)) continue;
        py::list members = by_stored[n].cast<py::list>();
        size_t used = taken.contains(n) ? taken[n].cast<size_t>() : 0;
        if (members.size() == 1) {
            keys[i] = members[0];
        } else if (listed[n].cast<long>() < 2) {
            keys[i] = members[0];  // one listed name, several members: the first in the file
        } else if (used < members.size()) {
            keys[i] = members[used];
            taken[n] = py::int_(used + 1);
        }
    }
    return keys;
}

// The run keys among `keys` whose run group has no VOLS group, or an empty
// one while the file lists sweep variables (`vnames`): a run start cut short
// (an older writer's, interrupted between making the group and writing its
// sweep values, or failing on a sweep it could not store) left them without
// the values their rows need.
py::list runs_without_sweeps(py::handle fn, py::handle keys, py::handle vnames) {
    py::list out;
    py::object group_type = mod_attr("h5py").attr("Group");
    py::object vols_name = mod_attr("NAME_OF_VOLS");
    const bool swept = py::len(vnames) > 0;
    with_run_file(fn, "r", [&](py::object &f) {
        for (py::handle k : keys) {
            py::object run = f.attr("get")(k);
            if (!py::isinstance(run, group_type)) continue;  // not a run group: load_log says what it is
            py::object vols = run.attr("get")(vols_name);
            if (!py::isinstance(vols, group_type) || (swept && py::len(vols) == 0)) out.append(k);
        }
    });
    return out;
}

}  // namespace

void register_grid_helpers(py::module_ &m) {
    def_function(m, "dim", [](py::object v) {
        return py::len(mod_attr("np").attr("shape")(v));
    }, py::arg("v"));

    def_function(m, "vols_len", [](py::object vols, py::object volkeys) {
        py::list out;
        for (py::handle k : volkeys) out.append(py::len(vols[k]));
        return out;
    }, py::arg("vols"), py::arg("volkeys"));

    def_function(m, "dim_size", [](py::object tup) {
        py::object product = py::int_(1);
        for (py::handle x : tup) product = product * py::reinterpret_borrow<py::object>(x);
        return product;
    }, py::arg("tup"));
}

void register_load_vol(py::module_ &m) {
    def_function(m, "load_vol", [](py::object fn, py::object log_key) {
        return read_run_member(fn, log_key, "NAME_OF_VOLS", false);
    }, py::arg("fn"), py::arg("log_key"));
}

void register_load_data(py::module_ &m) {
    def_function(m, "load_data", [](py::object fn, py::object log_key) {
        check_exact_str(fn, "fn");
        check_exact_str(log_key, "log_key");
        return read_run_member(fn, log_key, "DATA_MATRIX_NAME", true);
    }, py::arg("fn"), py::arg("log_key"));
}

void register_grid_laying(py::module_ &m) {
    // Rows of `D` laid onto the grid `shape_` in row-major order; grid cells
    // past the last row are NaN (empty byte strings for text channels), rows
    // past the last cell are dropped.
    def_function(m, "ser_to_shape", [](py::object D, py::object shape_) {
        py::module_ self = self_module();
        py::object np = self.attr("np");
        py::tuple grid = py::reinterpret_borrow<py::tuple>(steal(PySequence_Tuple(shape_.ptr())));
        py::tuple dshape = np.attr("shape")(D);
        py::object rows = dshape[0];
        py::tuple point(dshape[py::slice(1, dshape.size(), 1)]);
        py::object cells = self.attr("dim_size")(grid);
        py::object full = py::make_tuple(cells) + point;
        py::object stype = self.attr("decide_type")(D);
        py::object dtype = np.attr("asarray")(D).attr("dtype");
        py::object kind = dtype.attr("kind");
        py::object laid;
        if (kind.equal(py::str("S")) || kind.equal(py::str("U"))) {
            laid = np.attr("zeros")(full, py::arg("dtype") = dtype);  // empty texts, full width
        } else {
            laid = py::object(np.attr("nan")) * np.attr("zeros")(full, py::arg("dtype") = stype);
        }
        py::object upto = rows < cells ? rows : cells;
        py::object head = py::slice(py::none(), upto, py::none());
        laid[head] = D[head];
        return laid.attr("reshape")(grid + point);
    }, py::arg("D"), py::arg("shape_"));
}

void register_load_log(py::module_ &m) {
    def_function(m, "load_log", [](py::object fn, py::object lk) {
        check_exact_str(fn, "fn");
        check_exact_str(lk, "lk");
        py::module_ self = self_module();
        py::dict result;
        auto basic = unpack3(self.attr("load_basic")(fn));
        py::object vnames = basic[1];
        vassert(basic[2].contains(lk),
                "-load_log- the log \"" + to_str(lk) + "\" is not found in file \"" + to_str(fn) + "\"");
        py::object vols = self.attr("load_vol")(fn, lk);
        result[self.attr("NAME_OF_VOLS")] = vols;
        py::object data = self.attr("load_data")(fn, lk);
        result[self.attr("DATA_MATRIX_NAME")] = data;
        py::dict laid;
        result[self.attr("DATA_MATRIX_DIM_NAME")] = laid;
        py::object recovered = recovered_run_index(fn, lk);
        py::object members = sweep_members(fn, lk, vols, vnames);
        for (py::handle c : data) {
            py::object grid = self.attr("vols_len")(vols, members);
            laid[c] = recovered.is_none() ? self.attr("ser_to_shape")(data[c], grid)
                                          : lay_recovered(data[c], grid, recovered);
        }
        return result;
    }, py::arg("fn"), py::arg("lk"));
}

void register_load(py::module_ &m) {
    def_function(m, "load", [](py::object fn) {
        check_exact_str(fn, "fn");
        py::module_ self = self_module();
        py::dict result;
        auto basic = unpack3(self.attr("load_basic")(fn));
        result[self.attr("NAME_OF_CN")] = basic[0];
        result[self.attr("NAME_OF_VOL_NAMES")] = basic[1];
        py::object load_log = self.attr("load_log");
        // a run group without its sweep values is skipped, with one warning
        // naming it: the other runs of the file are read
        py::list skipped = runs_without_sweeps(fn, basic[2], basic[1]);
        for (py::handle k : skipped)
            runtime_warning(py::str("the run group \"{}\" of the run file \"{}\" lacks its sweep values ({}): a "
                                    "run start that was cut short left it; it is skipped")
                                .format(k, fn, self.attr("NAME_OF_VOLS")));
        for (py::handle k : basic[2])
            if (!skipped.contains(k)) result[k] = load_log(fn, k);
        py::list snapshot = result.attr("keys")();
        py::list logs;
        result[self.attr("LOGS_NAME")] = logs;
        py::object prefix = self.attr("LOG_NAME");
        py::slice first3(0, 3, 1);
        for (py::handle k : snapshot) {
            if (py::len(k) > 3 && py::object(k[first3]).equal(prefix)) logs.append(k);
        }
        return result;
    }, py::arg("fn"));
}

}  // namespace vesk::datafile
