// Vesk.Utils.datafile: the registration functions of its concerns, called by
// module.cpp in binding order, and the helpers the concerns share.
#pragma once
#include "vesk/core.h"

#include <functional>
#include <string>
#include <vector>

namespace vesk::datafile {
namespace py = pybind11;

// layout.cpp: the module object, its names, the open-work-close discipline
py::module_ self_module();
py::object mod_attr(const char *name);
// Opens `fn` with h5py in `mode`, runs `body` with it and closes it on every path.
void with_run_file(py::handle fn, const char *mode, const std::function<void(py::object &)> &body);

// thread_turns.cpp: one thread of this process at a time reads or writes a
// run file through this module. Takes the turn of the thread that makes it on
// the run file `fn` for its lifetime. When another thread has it, a writer
// (`writing`) is refused at once with BlockingIOError, a reader waits.
class RunFileTurn {
public:
    RunFileTurn(py::handle fn, bool writing);
    ~RunFileTurn();
    RunFileTurn(const RunFileTurn &) = delete;
    RunFileTurn &operator=(const RunFileTurn &) = delete;

private:
    std::string key_;
};

// create.cpp: a name as the file's name lists store it
py::bytes stored_form(py::handle name);

// appends.cpp: the chunk writes after a channel's first one
// Runs `body`, the part of a chunk write that concerns the channel `name`
// (errors get the channel's context line).
using ChannelRunner = std::function<void(py::handle name, const std::function<void()> &body)>;
// Appends the chunk (entry i of `chunked_data` for the channel `names[i]`) to
// the existing datasets of the DATA group `data_name` of the run group
// `log_key` of the file `fn`: true once written; false, with nothing written
// and the file closed, when the chunk is not the plain case (see appends.cpp).
bool append_plain(py::handle fn, py::handle chunked_data, const py::list &names, py::handle log_key,
                  py::handle data_name, const ChannelRunner &for_channel);

// writers.cpp: a chunk entry's texts where a dataset stores numbers
// Refuses, before numpy converts anything, the entry `column` of the channel
// `name` when it holds a text longer than any number's text and the dataset
// stores numbers: numpy would make every row as wide as that text and repeat
// the whole text in its error. `stored_kind` gives the numpy kind of the
// dataset's type; it is asked only when such a text is there.
void refuse_long_text(const std::string &fn, py::handle name, py::handle column,
                      const std::function<char()> &stored_kind);

// True when numpy read the list or tuple `column` as the reals (or complex
// numbers) `arr` while it holds integers those do not hold exactly.
bool integers_altered(py::handle column, py::handle arr);

void register_imports(py::module_ &m);        // cm (reloaded), os, h5py, np
void register_constants(py::module_ &m);
void register_dir_choices(py::module_ &m);
void register_tree(py::module_ &m);           // print_tree, print_tree_rec
void register_names(py::module_ &m);          // get_vnames, create_basic, load_basic, append_able, log_key_choices
void register_type_table(py::module_ &m);     // type_shoot
void register_grid_helpers(py::module_ &m);   // dim, vols_len, dim_size
void register_storage_types(py::module_ &m);  // decide_type_r, decide_type
void register_vol_write(py::module_ &m);
void register_load_vol(py::module_ &m);
void register_data_write(py::module_ &m);
void register_load_data(py::module_ &m);
void register_grid_laying(py::module_ &m);    // ser_to_shape
void register_load_log(py::module_ &m);
void register_attrs(py::module_ &m);          // set_attr, get_attr
void register_load(py::module_ &m);
void register_docs(py::module_ &m);           // last: documentation for help()

}  // namespace vesk::datafile
