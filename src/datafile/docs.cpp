// One-line documentation of the module's functions, for help().
#include "datafile.h"

namespace vesk::datafile {

// Attaches help texts to functions that the other register functions have already bound on `m`,
// which is why it has to run after them. The texts are tied to the functions only through name
// strings, so the compiler does not notice when a function is renamed or removed in its own file
// and its entry here is not.
void register_docs(py::module_ &m) {
    python_signatures(m);  // functions made without the core helpers
    // Each entry pairs a Python-visible name with its text; C++ helpers such as append_plain are
    // not bound and have no entry. The texts state return order, so they must change with the
    // code: when `path` and `path_1` exist, dir_choices returns (path_1, path_2), and when `path`
    // is free it returns (None, path). The text of `load` is two adjacent literals joined into one
    // string, so the space ending the first is needed and no comma may come between them.
    document(m, {
        {"dir_choices", "(latest existing save directory or None, first free one) among path, path_1, path_2, ..."},
        {"print_tree", "Print the groups, datasets and root attributes of a run file."},
        {"print_tree_rec", "Print one member of a run file and what it holds, `idt` levels deep."},
        {"get_vnames", "The sweep names of `vols`, in order."},
        {"create_basic", "Create a run file (replacing one there) holding the sweep names and channel names."},
        {"load_basic", "(channel names, sweep names, run keys) of a run file."},
        {"append_able", "True when the run file holds exactly these sweep names and channel names, in order."},
        {"log_key_choices", "(last run key of the file or None, first free run key)."},
        {"dim", "The number of axes of a value."},
        {"vols_len", "The number of values of each named sweep, in the order of `volkeys`."},
        {"dim_size", "The number of elements of a shape (the product of its lengths)."},
        {"decide_type_r", "The storage type of a plain scalar type (text, int, float, complex) or the type itself."},
        {"decide_type", "The storage type of a dataset from its first value."},
        {"vol_write", "Write the sweep values of run `log_key` into the run file."},
        {"load_vol", "The sweep values of run `log_key`: sweep name to array."},
        {"data_write", "Append one chunk of recorded rows, channel by channel, to run `log_key`."},
        {"load_data", "The recorded rows of run `log_key` as stored: channel name to array."},
        {"ser_to_shape", "Rows of one channel laid onto a sweep grid of shape `shape_`, NaN where nothing was recorded."},
        {"load_log", "One run of a run file: its sweep values, recorded rows and rows laid onto the sweep grid."},
        {"set_attr", "Set the root attribute `w` of a run file to `attr`."},
        {"get_attr", "The root attribute `w` of a run file, or `default` when it is absent."},
        {"load", "A whole run file: names, run keys, and every run as load_log gives it; a run group without its "
                 "sweep values (VOLS), left by a run start cut short, is skipped with a RuntimeWarning naming it."},
    });
}

}  // namespace vesk::datafile
