// Tree walkers: read, test and write a settings tree by key path, at three
// levels (one component on one node, a component list from a root, a key-path
// text), with an optional node hook that maps a wrapped node to the container
// to index. Also InConsistentException and the flattening of grouped settings.
#include "keypaths/keypaths.h"

namespace vesk::exproot {

using keypaths_detail::dict_read;

namespace {

// Returns an owned reference in both cases, so a container freshly made by the hook stays alive
// while it is indexed.
py::object hooked(const NodeHook &m, py::handle node) {
    if (m) return m(node);
    return py::reinterpret_borrow<py::object>(node);
}

// What one component asks of its node.
enum class Case { List, Dict, Mismatch };

// `index` is a null object outside the list case and must not be used there.
struct Component {
    Case kind;
    py::object index;  // list case: the integer after "#"
};

// Reads the first character of `k` before anything else (an empty component
// raises IndexError), then decides by the exact type of the node.
bool starts_with_hash(py::handle k) { return keypaths_detail::first_char_is(k, '#'); }

// Parsing is that of Python's int(): "#-1" gives -1, while a bare "#" or "#x" raises ValueError.
py::object index_of(py::handle k) {
    py::object rest;
    if (PyUnicode_Check(k.ptr()))
        rest = steal(PyUnicode_Substring(k.ptr(), 1, PyUnicode_GET_LENGTH(k.ptr())));
    else
        rest = py::reinterpret_borrow<py::object>(k)[py::slice(py::int_(1), py::none(), py::none())];
    return steal(PyNumber_Long(rest.ptr()));
}

// The index is parsed only once the node is known to be a list, so "#x" on a dict is a mismatch
// and not a ValueError. A dict key that itself begins with "#" cannot be reached through a path,
// because the hash always asks for a list.
Component classify(py::handle t, py::handle k) {
    const bool hash = starts_with_hash(k);
    if (hash && PyList_CheckExact(t.ptr())) return {Case::List, index_of(k)};
    if (!hash && PyDict_CheckExact(t.ptr())) return {Case::Dict, py::object()};
    return {Case::Mismatch, py::object()};
}

// The message names the type of the node, not its value. Being noreturn, it lets the callers'
// switches end in a default branch without a return value.
[[noreturn]] void raise_inconsistent(py::handle t, py::handle k) {
    py::object tt = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(t.ptr())));
    py::object exc = incost_exception(k, tt);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A negative result means that hashing or comparing the key raised, for example for an unhashable
// key; that error must not be read as "absent".
bool dict_has(py::handle t, py::handle k) {
    int r = PyDict_Contains(t.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void dict_store(py::handle t, py::handle k, py::handle v) {
    if (PyDict_SetItem(t.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// The key must be present, otherwise KeyError is raised; the callers test with dict_has first.
void dict_remove(py::handle t, py::handle k) {
    if (PyDict_DelItem(t.ptr(), k.ptr()) < 0) throw py::error_already_set();
}

// -------------------------------------------------------------- list walks

template <typename Step>
py::object walk(py::handle r, py::handle ks, const NodeHook &m, Step step) {
    // `cur` owns the node of the current step, which matters when a hook or an index returns a new
    // object. The hook runs before each step and not on the result: with {"a": [5, 6]} and ["a",
    // "#-1"] it sees the dict and the list, and 6 is returned unhooked. No components returns the
    // root itself.
    py::object cur = py::reinterpret_borrow<py::object>(r);
    for (py::handle k : ks) cur = step(hooked(m, cur), k);
    return cur;
}

// the parent of the last component, the hook applied to it, and the last component
template <typename Step>
std::pair<py::object, py::object> walk_to_parent(py::handle r, py::handle ks, const NodeHook &m, Step step) {
    // Unlike walk, this needs a length and indexing, so `ks` must be a sequence; a generator fails
    // at len().
    py::object seq = py::reinterpret_borrow<py::object>(ks);
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(seq));
    py::object cur = py::reinterpret_borrow<py::object>(r);
    // For ["a", "b", "c"] it steps through "a" and "b" and leaves "c" to the caller. Writing the
    // test as i + 1 < n makes the loop body run zero times for both an empty path and a single
    // component.
    for (Py_ssize_t i = 0; i + 1 < n; ++i) cur = step(hooked(m, cur), seq[py::int_(i)]);
    // The caller stores straight into this object, so for a wrapped node the hook must return the
    // live container; a write into a copy would be lost.
    py::object parent = hooked(m, cur);
    py::object last = seq[py::int_(-1)];  // IndexError for no components
    return {parent, last};
}

py::object text_path(const std::string &s) { return py::str(s); }

}  // namespace

// ---------------------------------------------------------------- public C++ forms

NodeHook hook_from(py::handle m) {
    // A null handle counts as identity too. Returning an empty hook spares the walkers one Python
    // call per node.
    if (!m || m.is_none() || keypaths_detail::is_default_hook(m)) return {};
    py::object fn = py::reinterpret_borrow<py::object>(m);
    // The captured reference keeps the callable alive as long as any copy of the hook. Copying or
    // destroying the hook changes a Python reference count, so the GIL must be held for that as
    // well as for calling it.
    return [fn](py::handle node) { return fn(node); };
}

// The wording follows the component's first character alone, so an empty component raises
// IndexError here instead of giving an exception object. The class is taken from the module at the
// time of the call.
py::object incost_exception(py::handle k, py::handle tt) {
    const char *kind = starts_with_hash(k) ? "list-index" : "dictionary-key";
    py::object msg = py::str("type inconsitent of {} \"{}\" and type \"{}\"").attr("format")(kind, k, tt);
    return exproot_module().attr("InConsistentException")(msg);
}

py::object get_key(py::handle t, py::handle k) {
    Component c = classify(t, k);
    switch (c.kind) {
        // PyObject_GetItem handles negative indices and raises IndexError when out of range.
        case Case::List: return steal(PyObject_GetItem(t.ptr(), c.index.ptr()));
        case Case::Dict: return dict_read(t, k);
        default: raise_inconsistent(t, k);
    }
}

// Reading has a side effect: the key is taken out and put back, which moves it to the end of the
// dict's insertion order. Reading "a" from {"a": 1, "b": 2} leaves {"b": 2, "a": 1}. Do not call
// it while iterating over the same dict.
py::object on_set_get_key(py::handle t, py::handle k) {
    Component c = classify(t, k);
    switch (c.kind) {
        case Case::List: return steal(PyObject_GetItem(t.ptr(), c.index.ptr()));
        case Case::Dict:
            if (dict_has(t, k)) {
                // The value must be owned before the removal, since the dict may hold the only
                // reference to it.
                py::object v = dict_read(t, k);
                dict_remove(t, k);
                dict_store(t, k, v);
            }
            // For an absent key nothing was changed above, and this read raises the KeyError.
            return dict_read(t, k);
        default: raise_inconsistent(t, k);
    }
}

// A component that does not fit its node answers false instead of raising, but an empty component
// or a malformed index such as "#x" on a list still raises.
bool have_key(py::handle t, py::handle k) {
    Component c = classify(t, k);
    switch (c.kind) {
        case Case::List: {
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(c.index.ptr(), &overflow);
            // -1 is also a valid index, so only the error state tells a failure from "#-1".
            if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
            // An integer too large for long long lies outside any list, so the answer is false
            // without an error.
            if (overflow) return false;
            const long long n = PyList_GET_SIZE(t.ptr());
            // With three elements, -3 to 2 are present; "#3" and "#-4" are not.
            return -n <= i && i < n;
        }
        case Case::Dict: return dict_has(t, k);
        default: return false;
    }
}

// A list element can only be replaced: "#3" on a list of three raises IndexError and does not
// append. In a dict an existing key keeps its position and a new one goes to the end.
void set_key_value(py::handle t, py::handle k, py::handle v) {
    Component c = classify(t, k);
    switch (c.kind) {
        case Case::List:
            if (PyObject_SetItem(t.ptr(), c.index.ptr(), v.ptr()) < 0) throw py::error_already_set();
            return;
        case Case::Dict: dict_store(t, k, v); return;
        default: raise_inconsistent(t, k);
    }
}

void on_set_key_value(py::handle t, py::handle k, py::handle v) {
    Component c = classify(t, k);
    switch (c.kind) {
        case Case::List:
            if (PyObject_SetItem(t.ptr(), c.index.ptr(), v.ptr()) < 0) throw py::error_already_set();
            return;
        case Case::Dict:
            // Storing over an existing key would keep its old position, so it is removed first:
            // setting "a" to 3 in {"a": 1, "b": 2} gives {"b": 2, "a": 3}. The caller must own a
            // reference to `v`, because the removal may drop the one held by the dict.
            if (dict_has(t, k)) dict_remove(t, k);
            dict_store(t, k, v);
            return;
        default: raise_inconsistent(t, k);
    }
}

py::object get_key_list(py::handle r, py::handle ks, const NodeHook &m) {
    return walk(r, ks, m, [](py::handle t, py::handle k) { return get_key(t, k); });
}

// Every dict along the path has its key moved to the end, not just the last one. Moves already
// made stay in place when a later component fails.
py::object on_set_get_key_list(py::handle r, py::handle ks, const NodeHook &m) {
    return walk(r, ks, m, [](py::handle t, py::handle k) { return on_set_get_key(t, k); });
}

// Each step tests before it reads, so a missing key or a path that runs on through a leaf gives
// false and not an exception. The hook runs once per component, and its result serves both the
// test and the read. No components gives true.
bool have_key_list(py::handle r, py::handle ks, const NodeHook &m) {
    py::object cur = py::reinterpret_borrow<py::object>(r);
    for (py::handle k : ks) {
        py::object v = hooked(m, cur);
        if (!have_key(v, k)) return false;
        cur = get_key(v, k);
    }
    return true;
}

// No containers are created on the way: all components but the last must already exist, and only
// the last may be a new dict key.
void set_key_list(py::handle r, py::handle ks, py::handle v, const NodeHook &m) {
    auto [parent, last] = walk_to_parent(r, ks, m, [](py::handle t, py::handle k) { return get_key(t, k); });
    set_key_value(parent, last, v);
}

// Both the walk and the final store use the reordering forms, so the whole path ends up last in
// each dict it passes through.
void on_set_key_list(py::handle r, py::handle ks, py::handle v, const NodeHook &m) {
    auto [parent, last] =
        walk_to_parent(r, ks, m, [](py::handle t, py::handle k) { return on_set_get_key(t, k); });
    on_set_key_value(parent, last, v);
}

py::object get_key_str(py::handle r, py::handle s, const NodeHook &m) {
    // a path of one component (what most references name) needs no component list
    if (PyUnicode_CheckExact(s.ptr())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        // An empty text yields 0 here and so takes the list road, where no components return the
        // root; passing it to get_key would raise IndexError instead. "a" yields -1 and is read
        // directly, while "/a" yields 0 and is split.
        const Py_ssize_t slash = n > 0 ? PyUnicode_FindChar(s.ptr(), '/', 0, n, 1) : 0;
        if (slash == -2) throw py::error_already_set();
        if (slash == -1) return get_key(hooked(m, r), s);
    }
    return get_key_list(r, spk(s), m);
}
// A text without components, such as "" or "/", gives true.
bool have_key_str(py::handle r, py::handle s, const NodeHook &m) { return have_key_list(r, spk(s), m); }
// A text without components raises IndexError, since there is no last key to store under.
void set_key_str(py::handle r, py::handle s, py::handle v, const NodeHook &m) {
    set_key_list(r, spk(s), v, m);
}
void on_set_key_str(py::handle r, py::handle s, py::handle v, const NodeHook &m) {
    on_set_key_list(r, spk(s), v, m);
}
// `cur` is the path of a key, not of its container: with cur "a/x" and ref "y" the path tested
// from the root is "a/y".
bool have_local_key_str(py::handle root, py::handle cur, py::handle ref, const NodeHook &m) {
    return have_key_list(root, resolve_local_key_str(cur, ref), m);
}

// The std::string forms decode the text as UTF-8 and hand over to the forms above, so both follow
// the same rules.
py::object get_key_str(py::handle r, const std::string &s, const NodeHook &m) {
    return get_key_str(r, text_path(s), m);
}
bool have_key_str(py::handle r, const std::string &s, const NodeHook &m) {
    return have_key_str(r, text_path(s), m);
}
void set_key_str(py::handle r, const std::string &s, py::handle v, const NodeHook &m) {
    set_key_str(r, text_path(s), v, m);
}
void on_set_key_str(py::handle r, const std::string &s, py::handle v, const NodeHook &m) {
    on_set_key_str(r, text_path(s), v, m);
}

namespace {

// A group's own key is dropped and its entries land in the same flat target at any depth, later
// writes replacing earlier ones. {"a": 1, "g": group of {"b": 2, "a": 3}} ends as {"a": 3, "b":
// 2}. A plain dict as a value is not a group and is stored whole.
void expand_into(py::handle st, py::handle st_ex, py::handle mset) {
    RecursionGuard guard(" while expanding settings");
    auto put = [&](py::handle k, py::handle v) {
        int is_group = PyObject_IsInstance(v.ptr(), mset.ptr());
        if (is_group < 0) throw py::error_already_set();
        if (is_group)
            expand_into(v.attr("v"), st_ex, mset);
        else if (PyObject_SetItem(st_ex.ptr(), k.ptr(), v.ptr()) < 0)
            throw py::error_already_set();
    };
    // When source and target are the same dict, the walk uses the live items() view below, so a
    // group that adds a key while it runs ends in the interpreter's RuntimeError about a changed
    // size.
    if (PyDict_CheckExact(st.ptr()) && !st.is(st_ex)) {
        // a sweep point: its entries straight from the dict (a snapshot, so
        // a group that writes into it cannot disturb the walk)
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(st.ptr()));
        if (!items) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            // These are borrowed references; the snapshot list owns the pairs, and the pairs own
            // key and value, until the loop is done.
            PyObject *item = PyList_GET_ITEM(items.ptr(), i);
            put(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
        }
        return;
    }
    // Other sources need only an items() whose entries can be indexed with 0 and 1.
    py::object items = py::reinterpret_borrow<py::object>(st).attr("items")();
    for (py::handle item : items) {
        py::object k = item[py::int_(0)];
        py::object v = item[py::int_(1)];
        put(k, v);
    }
}

}  // namespace

py::object expand_settings(py::handle st, py::handle st_ex) {
    // the group class is looked up once per call, not once per group
    static PyObject *const mset_name = kept_name("MSET");
    // Only the name object is kept between calls; the class itself is fetched anew each time. The
    // target is not cleared first, so entries it already holds stay unless overwritten, and those
    // written before an error remain.
    expand_into(st, st_ex, module_attr(loaded_module("Vesk.Utils.common"), mset_name));
    return py::reinterpret_borrow<py::object>(st_ex);
}

// ---------------------------------------------------------------- module names

void register_inconsistent(py::module_ &m) {
    // raise_inconsistent finds this class by its attribute name on the module, so the name here
    // and the one in incost_exception must agree.
    py::object exc = make_class("InConsistentException",
                                py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)),
                                py::dict(), kModule);
    m.add_object("InConsistentException", exc);
}

void register_walkers(py::module_ &m) {
    using keypaths_detail::make_default_hook;
    def_function(m, "incost_exception", [](py::object k, py::object tt) { return incost_exception(k, tt); },
                 py::arg("k"), py::arg("tt"));

    def_function(m, "get_key", [](py::object t, py::object k) { return get_key(t, k); }, py::arg("t"),
                 py::arg("k"));
    // Each default is a separate identity function recorded by make_default_hook. When `m` is
    // omitted, hook_from recognises that object and the walk runs without calling into Python for
    // its nodes. The Python keyword is `m`, although the wrapper's parameter is called `hook`.
    def_function(
        m, "get_key_list",
        [](py::object r, py::object ks, py::object hook) { return get_key_list(r, ks, hook_from(hook)); },
        py::arg("r"), py::arg("ks"), py::arg("m") = make_default_hook("<lambda>"));
    def_function(m, "on_set_get_key", [](py::object t, py::object k) { return on_set_get_key(t, k); },
                 py::arg("t"), py::arg("k"));
    def_function(
        m, "on_set_get_key_list",
        [](py::object r, py::object ks, py::object hook) { return on_set_get_key_list(r, ks, hook_from(hook)); },
        py::arg("r"), py::arg("ks"), py::arg("m") = make_default_hook("<lambda>"));
    def_function(
        m, "get_key_str",
        [](py::object r, py::object s, py::object hook) { return get_key_str(r, s, hook_from(hook)); },
        py::arg("r"), py::arg("s"), py::arg("m") = make_default_hook("<lambda>"));

    def_function(m, "set_key_value", [](py::object t, py::object k, py::object v) { set_key_value(t, k, v); },
                 py::arg("t"), py::arg("k"), py::arg("v"));
    def_function(
        m, "set_key_list",
        [](py::object r, py::object ks, py::object v, py::object hook) { set_key_list(r, ks, v, hook_from(hook)); },
        py::arg("r"), py::arg("ks"), py::arg("v"), py::arg("m") = make_default_hook("<lambda>"));
    def_function(
        m, "set_key_str",
        [](py::object r, py::object s, py::object v, py::object hook) { set_key_str(r, s, v, hook_from(hook)); },
        py::arg("r"), py::arg("s"), py::arg("v"), py::arg("m") = make_default_hook("<lambda>"));

    def_function(m, "on_set_key_value",
                 [](py::object t, py::object k, py::object v) { on_set_key_value(t, k, v); }, py::arg("t"),
                 py::arg("k"), py::arg("v"));
    def_function(
        m, "on_set_key_list",
        [](py::object r, py::object ks, py::object v, py::object hook) {
            on_set_key_list(r, ks, v, hook_from(hook));
        },
        py::arg("r"), py::arg("ks"), py::arg("v"), py::arg("m") = make_default_hook("<lambda>"));
    def_function(
        m, "on_set_key_str",
        [](py::object r, py::object s, py::object v, py::object hook) { on_set_key_str(r, s, v, hook_from(hook)); },
        py::arg("r"), py::arg("s"), py::arg("v"), py::arg("m") = make_default_hook("<lambda>"));

    def_function(m, "have_key", [](py::object t, py::object k) { return have_key(t, k); }, py::arg("t"),
                 py::arg("k"));
    def_function(
        m, "have_key_list",
        [](py::object r, py::object ks, py::object hook) { return have_key_list(r, ks, hook_from(hook)); },
        py::arg("r"), py::arg("ks"), py::arg("m") = make_default_hook("<lambda>"));
    def_function(
        m, "resolve_local_key_list",
        [](py::object cur_list, py::object key_list) { return resolve_local_key_list(cur_list, key_list); },
        py::arg("cur_list"), py::arg("key_list"));
    def_function(m, "resolve_local_key_str",
                 [](py::object cur, py::object ref) { return resolve_local_key_str(cur, ref); }, py::arg("cur"),
                 py::arg("ref"));
    def_function(
        m, "have_key_str",
        [](py::object r, py::object s, py::object hook) { return have_key_str(r, s, hook_from(hook)); },
        py::arg("r"), py::arg("s"), py::arg("m") = make_default_hook("<lambda>"));
    def_function(
        m, "have_local_key_str",
        [](py::object root, py::object cur, py::object ref, py::object hook) {
            return have_local_key_str(root, cur, ref, hook_from(hook));
        },
        py::arg("root"), py::arg("cur"), py::arg("ref"), py::arg("m") = make_default_hook("<lambda>"));
}

void register_expand_settings(py::module_ &m) {
    def_function(m, "expand_settings", [](py::object st, py::object st_ex) { return expand_settings(st, st_ex); },
                 py::arg("st"), py::arg("st_ex"));
}

namespace keypaths_detail {
bool first_char_is(py::handle k, char c) {
    if (PyUnicode_Check(k.ptr())) {
        // PyUnicode_READ_CHAR does no range check of its own, so the empty text has to be refused
        // before the read.
        if (PyUnicode_GET_LENGTH(k.ptr()) == 0) raise(PyExc_IndexError, "string index out of range");
        return PyUnicode_READ_CHAR(k.ptr(), 0) == static_cast<Py_UCS4>(c);
    }
    // Lets non-text dict keys work as components: for the tuple ("a", 1) the first item is "a",
    // not "#", so it is looked up as a dict key. An integer cannot be indexed and raises
    // TypeError.
    py::object first = py::reinterpret_borrow<py::object>(k)[py::int_(0)];
    return first.equal(py::str(std::string(1, c)));
}
}  // namespace keypaths_detail

}  // namespace vesk::exproot
