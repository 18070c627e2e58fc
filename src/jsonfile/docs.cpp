// One-line documentation of the module's functions, for help().
#include "jsonfile.h"

namespace vesk::jsonfile {

// Attaches help texts to functions that already exist on `m`, from a table pairing each Python
// name with its text. It adds no function itself, so module.cpp calls it after the other
// registration functions have bound every name listed here. The names are plain strings repeated
// from the `def_function` calls, which the compiler cannot compare, so a renamed or new function
// needs its entry changed here too. Adjacent literals, as in the `read` entry, join into one text,
// so no comma belongs between them.
void register_docs(py::module_ &m) {
    python_signatures(m);  // functions made without the core helpers
    document(m, {
        {"read", "Read a JSON settings file (a leading byte-order mark is dropped); selection keys and macros "
                 "are left as written."},
        {"mux_dict", "Resolve the selection keys ('host::choice', '::choice') of a settings tree with the macro table M."},
        {"mux_act", "The value of the alternative of `sd` that the selection `k_` (a base or '$macro') chooses."},
        {"pre_mux_keys", "Map each alternative's base (its text before '::') to its full key."},
        {"mux_key", "[host, selection] of a member name with '::', or None."},
        {"dumps", "A settings tree as tab-indented JSON text, `idt` tabs deep."},
        {"write", "Write a settings tree as tab-indented JSON text to the file `fpath`; an existing file is "
                  "replaced only when the caller could open it for writing, and keeps its owner, group and mode."},
        {"dumpNone", "JSON text of None."},
        {"dumpBool", "JSON text of a boolean."},
        {"dumpInt", "JSON text of an integer."},
        {"dumpFloat", "JSON text of a real number."},
        {"dumpString", "JSON text of a text."},
        {"dumpList", "Tab-indented JSON text of a list, `idt` tabs deep."},
        {"dumpDict", "Tab-indented JSON text of a dictionary, `idt` tabs deep."},
    });
}

}  // namespace vesk::jsonfile
