// One-line documentation of the module's functions, for help().
#include "palette.h"

namespace vesk::palette {

// Runs as the last registration step, because the keys name functions that register_lists binds
// earlier; renaming one there means changing its key here too.
void register_docs(py::module_ &m) {
    document(m, {
        {"once_str_list", "The text forms of the elements of `A`, each distinct text once, in first-seen order."},
        {"check_same", "True when `A` and `B` have the same length and equal elements position by position."},
        {"n_card", "A new list of `n` new, distinct empty lists."},
        {"de_space", "The text form of `_w_` with every blank removed."},
    });
}

}  // namespace vesk::palette
