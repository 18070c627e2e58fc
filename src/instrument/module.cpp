#include "vesk/core.h"

namespace py = pybind11;

PYBIND11_MODULE(Instrument, m) {}
