// Vesk.Utils.datafile: the HDF5 run file "DATA.hdf5" of a save directory:
// its names and run keys, the writers of sweep values and chunked channel
// data, the readers that lay a run onto its sweep grid, and tree printing.
// Names are bound in a fixed order; each concern lives in its own file.
#include "datafile.h"

VESK_MODULE(datafile, m) {
    using namespace vesk::datafile;
    register_imports(m);       // cm (reloaded), os, h5py, np
    register_constants(m);
    register_dir_choices(m);
    register_tree(m);          // print_tree, print_tree_rec
    register_names(m);         // get_vnames, create_basic, load_basic, append_able, log_key_choices
    register_type_table(m);    // type_shoot
    register_grid_helpers(m);  // dim, vols_len, dim_size
    register_storage_types(m); // decide_type_r, decide_type
    register_vol_write(m);
    register_load_vol(m);
    register_data_write(m);
    register_load_data(m);
    register_grid_laying(m);   // ser_to_shape
    register_load_log(m);
    register_attrs(m);         // set_attr, get_attr
    register_load(m);
    register_docs(m);
}
