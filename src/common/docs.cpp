// One-line documentation of the module's functions and classes, for help().
#include "common.h"

namespace vesk::common {

// Has to run after the other register functions: a row whose name is not yet on the module raises
// AttributeError, and VESK_MODULE passes that error on, so the import itself fails.
void register_docs(py::module_ &m) {
    // Functions made by def_function and def_method already have their signature converted and are
    // not done twice, so this pass matters only for ones put on the module another way.
    python_signatures(m);  // functions made without the core helpers
    // Each row is tied by its exact name to what the other register functions add, so renaming or
    // removing a function there means changing its row here too. No row gives `params`, so help()
    // keeps the parameter list of the function itself.
    document(m, {
        {"rl", "Reload a module (importlib.reload); the result is not used by the package."},
        {"get_class", "The class `name` of the module of that dotted name (imported when needed)."},
        {"os_slash", "The path with exactly one trailing separator; an empty path gives the current directory './'."},
        {"os_noslash", "The path without its trailing separators."},
        {"mkdir", "Create the directory and its missing parents (an existing one is fine)."},
        {"cp", "Copy one file (with its times and mode)."},
        {"cpr", "Copy a directory tree into `dst`, merging with what is there. Links are copied as links, never "
                "followed; a link leading into `dst` or into a path of `leave_out` is left out, and so are "
                "those places where the walk meets them (a `src` inside a path of `leave_out` copies nothing)."},
        {"dash", "A name prefix ready to take a name after one '-' ('' stays '')."},
        {"offrep", "A key as the instrument server routes it: without a leading '!'."},
        {"isit", "True when the class of `value` has the kind tag `__maj_type__` equal to `tag`."},
        {"m_isit", "True when the class of `value` has the sub-kind tag `__mnr_type__` equal to `name`."},
        {"dkd", "d[key] when present, else `default`."},
        {"dict2attr", "Set on `obj` each run attribute of `pairs` ([name, default] lists): from `d`, or its default when `d` is empty."},
        {"get_iter", "The values of a sweep definition (an iterable, or a callable giving one) as a sized sequence."},
        {"OP", "Request to an instrument server: operation `op` (OP.GET or OP.SET) and payload `d`."},
        {"ERROR", "Error reply of an instrument server; `e` holds the message."},
        {"MSET", "Several settings set together: `v` maps key to value."},
        {"SEL_ACT", "A setting sent only when `flag` equals True: `v` is the value."},
    });
}

}  // namespace vesk::common
