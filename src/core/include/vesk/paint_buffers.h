// Paint buffers of pyqtgraph curves that are kept from one paint to the next.
//
// pyqtgraph 0.13 paints a solid line wider than a pixel from an array of
// QLineF, and a curve's symbols from an array of pixmap fragments, each a
// sip.array that it makes anew whenever the number of segments or symbols
// changes: at every paint of a growing curve. PyQt5's sip keeps about eighty
// bytes of every sip.array made, a slice of one included (their data are
// freed), so a window that draws a growing curve twenty times a second grows
// for as long as it runs.
//
// A kept buffer holds a power of two of rows, made again only when a paint
// needs more rows than it holds or eight times fewer (so that a short curve
// after a long one paints what it draws). Its rows are cleared when it is
// made: sip leaves a new array of fragments holding whatever the memory held,
// and Qt transforms and reads every fragment it is handed, whatever its
// opacity (leftover values make huge fragments that read the symbol picture
// far out of bounds).
//
// Qt is handed exactly the rows the paint filled: before each paint the
// length the kept sip.array reports is set to them (PyQt hands Qt an array's
// data and length; a slice of an array of wrapped objects would be a new
// array, and sip 12 makes it without its data). That length is a field of
// sip's array object; its place is checked on an array made for the check,
// against the array's data and row size as numpy sees them and against the
// length Python reads, and set only ever at or below the rows made. Where the
// check fails, or pyqtgraph's buffers are no sip.arrays, the curves keep
// pyqtgraph's own buffers.
#pragma once

#include "vesk/core.h"

namespace vesk {

// Gives each of `curves` (pyqtgraph PlotDataItems) kept paint buffers for its
// line and its symbols. The buffer classes are made for this call, named as
// classes of `module`.
void keep_paint_buffers(py::handle curves, const char *module);

}  // namespace vesk
