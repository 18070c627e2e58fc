// What a run loop knows of its run file between two chunk writes (see
// chunks.cpp): which file it is, how it looked after the loop's last write,
// and the layout of the run's channel datasets.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "exproot.h"

namespace vesk::exproot::run_detail {

struct RunFileWatch {
    py::object path;          // the DATA_FILE text this is about
    std::string path_bytes;   // that path as the system takes it
    // the file itself, as stat() tells it: known once it has been seen
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // the file as the loop's last write left it: while it stays so, nobody
    // else has written to it and the run's datasets need no new look
    off_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool looked = false;      // looked into once during this loop call
    bool made = false;        // the run's channel datasets exist
    std::vector<long long> rows;  // the rows each channel holds (once made)
    // per channel: (dtype, point shape, HDF5 chunk shape) of its dataset,
    // the layout a recovery file copies; empty while unknown
    py::list layout;
};

// True when `err`, from an opening of the run file, says that the file is
// busy: held by another process (BlockingIOError, or FileExistsError from
// the append mode's fallback) or open elsewhere in this process (the HDF5
// library's own OSError). The same call may succeed a moment later.
bool busy_run_file(py::error_already_set &err);

// The error that ends a loop whose run file `file` (the DATA_FILE of the
// experiment object `self`) was deleted, or replaced by another file.
[[noreturn]] void run_file_deleted(py::handle self, py::handle file);
[[noreturn]] void run_file_replaced(py::handle self, py::handle file);

}  // namespace vesk::exproot::run_detail
