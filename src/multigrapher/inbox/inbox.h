// Vesk.Utils.multigrapher.inbox: the reader of the multi-plot window's
// command queue.
#pragma once

#include "vesk/core.h"

#include <string>

namespace vesk::inbox {
namespace py = pybind11;

constexpr const char *kModule = "Vesk.Utils.multigrapher.inbox";

// Tells whether values can be drawn: `number` for one point value, `trace`
// for one channel's samples of a shot (a 1-D sequence of such numbers).
// numpy is looked up once per checker.
class ValueCheck {
public:
    bool number(py::handle v);
    bool trace(py::handle v);

private:
    void load_numpy();
    py::object np_, generic_, ndarray_;
};

// A one-line description of a refused value: its text, cut short, and type.
std::string short_repr(py::handle v);

void register_queue_handler(py::module_ &m);
void register_docs(py::module_ &m);  // one-line documentation, for help()

}  // namespace vesk::inbox
