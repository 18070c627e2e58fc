// Key paths over a settings tree, in C++ form for the other concerns of the
// module (references, planning, the experiment object, the run engine).
//
// A settings tree is nested plain dicts and lists (exact types only; every other
// value is a leaf). A key path is a "/"-separated text; "#N" selects a list
// element (negative counts from the end), any other component a dict key.
//
// All functions take Python objects and raise Python errors (as
// py::error_already_set) exactly as their module-level counterparts do:
// KeyError / IndexError / ValueError unchanged, InConsistentException for a
// component that does not fit its node.
#pragma once
#include "exproot.h"

#include <functional>
#include <string>

namespace vesk::exproot {

// Node hook: maps a node to the container to index (for an evaluation-tree
// node, its wrapped value). Applied to each node just before it is indexed,
// never to the node returned. An empty hook is the identity.
using NodeHook = std::function<py::object(py::handle)>;

// Hook from a Python callable: None and the module's own identity defaults give
// the empty (identity) hook; any other object is called with the node.
NodeHook hook_from(py::handle m);

// ------------------------------------------------------------ path text
py::list spk(py::handle s);        // "/"-split, empty components dropped
py::object jnk(py::handle ks);     // components joined by "/"
py::list spdash(py::handle s);     // "-"-split, empty parts dropped
py::list spdash1(py::handle s);    // one split at the first "-" after leading dashes
py::object resolve_local_key_list(py::handle cur_list, py::handle key_list);  // a list for a list
py::object resolve_local_key_str(py::handle cur, py::handle ref);  // always a list
py::object slash(py::handle s);
py::object dot(py::handle s);
py::object noslash_front(py::handle s);
py::object noslash_back(py::handle s);
py::object noslash(py::handle s);
py::object nodot(py::handle s);
py::object clix(py::handle k);
py::object no_clix(py::handle k);

// SI-suffix numbers rewritten into arithmetic ("10m" -> "((10) / 1000) ").
// Returns `s` itself when nothing matches.
py::object do_nums(py::handle s);

// ------------------------------------------------------------ walkers
py::object incost_exception(py::handle k, py::handle tt);  // builds, does not raise

py::object get_key(py::handle t, py::handle k);
py::object on_set_get_key(py::handle t, py::handle k);
bool have_key(py::handle t, py::handle k);
void set_key_value(py::handle t, py::handle k, py::handle v);
void on_set_key_value(py::handle t, py::handle k, py::handle v);

py::object get_key_list(py::handle r, py::handle ks, const NodeHook &m = {});
py::object on_set_get_key_list(py::handle r, py::handle ks, const NodeHook &m = {});
bool have_key_list(py::handle r, py::handle ks, const NodeHook &m = {});
void set_key_list(py::handle r, py::handle ks, py::handle v, const NodeHook &m = {});
void on_set_key_list(py::handle r, py::handle ks, py::handle v, const NodeHook &m = {});

py::object get_key_str(py::handle r, py::handle s, const NodeHook &m = {});
bool have_key_str(py::handle r, py::handle s, const NodeHook &m = {});
void set_key_str(py::handle r, py::handle s, py::handle v, const NodeHook &m = {});
void on_set_key_str(py::handle r, py::handle s, py::handle v, const NodeHook &m = {});
bool have_local_key_str(py::handle root, py::handle cur, py::handle ref, const NodeHook &m = {});

// conveniences for paths held in C++ strings
py::object get_key_str(py::handle r, const std::string &s, const NodeHook &m = {});
bool have_key_str(py::handle r, const std::string &s, const NodeHook &m = {});
void set_key_str(py::handle r, const std::string &s, py::handle v, const NodeHook &m = {});
void on_set_key_str(py::handle r, const std::string &s, py::handle v, const NodeHook &m = {});

// Flattens MSET groups of `st` into `st_ex`; returns `st_ex`.
py::object expand_settings(py::handle st, py::handle st_ex);

// ------------------------------------------------------------ internals shared by the files of this concern
namespace keypaths_detail {
// Makes an identity function (one argument `x`) and remembers it, so that the
// walkers can skip calling it.
py::object make_default_hook(const char *name);
bool is_default_hook(py::handle m);
// k[0] == c, as the interpreter tests it: an empty text raises IndexError,
// other objects are indexed and compared.
bool first_char_is(py::handle k, char c);
// The dict's own read (no subclass override, no __missing__); KeyError carries
// the key. `t` must be a dict or a dict subclass.
py::object dict_read(py::handle t, py::handle k);
}  // namespace keypaths_detail

}  // namespace vesk::exproot
