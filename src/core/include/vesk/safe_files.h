// Files made where other users may write (the system's temporary directory,
// a shared save folder): made inside a folder of this user's own and then
// given their name only when nothing has that name, so that a name planted
// in advance (a link, a file, a folder) is never followed nor replaced.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace vesk {

namespace py = pybind11;

// A new folder inside `place` (as an absolute path) that only this user can
// enter, made by mkdtemp() (a fresh random name, mode 0700), its name beginning with
// `prefix` (a text), or with the start of `prefix` where the whole of it would make a
// name longer than the file system takes (the random part keeps it unique).
// A file made inside it cannot be reached through anything another user
// planted.
py::object private_folder(py::handle place, py::handle prefix);

// Removes `folder` and the plain files directly inside it; never raises and
// runs no Python code.
void remove_private_folder(py::handle folder) noexcept;

// Gives the file `from` the name `to` unless something (a file, a link, a
// folder) already has that name: false then, and `from` keeps its name.
// Where the file system has neither the no-replace rename nor hard links,
// `to` is created exclusively (never through a link), filled with the bytes
// of `from` under a lock that keeps readers out until it is whole, given the
// mode of `from`, and `from` is removed. Other failures raise the system's
// error, `from` left as it was.
bool rename_new(const std::string &from, const std::string &to);

// The path text `path` as the system takes it (os.fsencode).
std::string fs_bytes(py::handle path);

// The longest name, in bytes, the file system of the folder `place` takes
// for an entry (255 where it does not say).
size_t name_limit(py::handle place);

// `stem` + `tail`, with `stem` cut at a character so that the name fits in
// `limit` bytes as the system takes it; `tail` is kept whole.
py::str fitted_name(py::handle stem, py::handle tail, size_t limit);

// Attribute of a recovery file's run group: the run index of its first
// point (a scalar, the points being consecutive) or of each point (a list).
inline constexpr const char kRecoveredRunIndex[] = "RUN_INDEX";

}  // namespace vesk
