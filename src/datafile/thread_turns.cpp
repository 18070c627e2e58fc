// Turns of the threads of this process on a run file: a thread that reads a
// run's sweep values or channels through this module (load_vol, load_data,
// and load and load_log through them) or writes them (vol_write, data_write)
// has the file to itself for that opening, so that a reader in the run's own
// process (a notebook cell while the run goes on in its worker thread) never
// sees a chunk half written. The HDF5 library lets one process open a file it
// already has open and share what it holds, so its own file lock does not
// part them. A writer never waits: one that finds the file taken is refused
// at once with BlockingIOError, as a reader in another process makes it, and
// the run holds its points back until its next write. A reader waits for the
// write under way, one chunk, with the interpreter free meanwhile.
#include "datafile.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace py = pybind11;

namespace vesk::datafile {

namespace {

struct TurnHolder {
    std::thread::id thread;
    int depth = 0;  // calls of that thread in their turn
};

std::mutex turns_mutex;
std::condition_variable turn_ended;
std::map<std::string, TurnHolder> turns;  // by the file's resolved path

// The file's path with every link resolved, as the key of its turn; the
// path as given where it cannot be resolved (a file still to be made).
std::string turn_key(py::handle fn) {
    if (!PyUnicode_Check(fn.ptr()) && !PyBytes_Check(fn.ptr()))
        return to_str(py::repr(fn));  // no file name: the file library refuses it
    std::string given = mod_attr("os").attr("fsencode")(fn).cast<std::string>();
    char resolved[PATH_MAX];
    if (given.find('\0') == std::string::npos && ::realpath(given.c_str(), resolved)) return resolved;
    return given;
}

// Takes the turn on `key` for the calling thread: false when another thread has it.
bool take_turn(const std::string &key) {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(turns_mutex);
    TurnHolder &holder = turns[key];
    if (holder.depth > 0 && holder.thread != me) return false;
    holder.thread = me;
    ++holder.depth;
    return true;
}

}  // namespace

RunFileTurn::RunFileTurn(py::handle fn, bool writing) : key_(turn_key(fn)) {
    constexpr auto kSlice = std::chrono::milliseconds(20);  // a Ctrl-C is looked at between slices
    while (!take_turn(key_)) {
        if (writing)
            raise(PyExc_BlockingIOError,
                  "the run file " + to_str(fn) + " is being read in this process: it is written once it is free");
        {
            py::gil_scoped_release free_interpreter;  // the writer needs it to end its turn
            std::unique_lock<std::mutex> lock(turns_mutex);
            turn_ended.wait_for(lock, kSlice, [&] {
                auto it = turns.find(key_);
                return it == turns.end() || it->second.depth == 0;
            });
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

RunFileTurn::~RunFileTurn() {
    {
        std::lock_guard<std::mutex> lock(turns_mutex);
        auto it = turns.find(key_);
        if (it != turns.end() && --it->second.depth <= 0) turns.erase(it);
    }
    turn_ended.notify_all();
}

}  // namespace vesk::datafile
