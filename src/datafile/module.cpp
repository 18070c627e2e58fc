// Vesk.Utils.datafile: the HDF5 run file "DATA.hdf5" of a save directory:
// its names and run keys, the writers of sweep values and chunked channel
// data, the readers that lay a run onto its sweep grid, and tree printing.
// Names are bound in a fixed order; each concern lives in its own file.
#include "vesk/core.h"

namespace py = pybind11;

namespace vesk::datafile {
void register_imports(py::module_ &m);
void register_constants(py::module_ &m);
void register_dir_choices(py::module_ &m);
void register_tree(py::module_ &m);
void register_names(py::module_ &m);
void register_type_table(py::module_ &m);
void register_grid_helpers(py::module_ &m);
void register_storage_types(py::module_ &m);
void register_vol_write(py::module_ &m);
void register_load_vol(py::module_ &m);
void register_data_write(py::module_ &m);
void register_load_data(py::module_ &m);
void register_grid_laying(py::module_ &m);
void register_load_log(py::module_ &m);
void register_attrs(py::module_ &m);
void register_load(py::module_ &m);
}  // namespace vesk::datafile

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
}
