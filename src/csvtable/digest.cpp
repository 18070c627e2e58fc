// digest: the rows of one table block turned into a number, a 1-D or a 2-D
// array. Cells are converted as float() converts them; cells it refuses by
// their text are skipped, and rows left without numbers vanish.
#include "csvtable.h"

namespace py = pybind11;

namespace vesk::csvtable {

namespace {

const char *const DIGEST_DOC =
    "\n"
    "    the lines are given list of line,\n"
    "    where a line is again a list that\n"
    "    has string as element,\n"
    "\n"
    "    now these element must be all double\n"
    "\n"
    "    depending on the size \n"
    "    it migt return a scalar double, 1d or 2d np.array\n"
    "  ";

PyObject *own_digest = nullptr;  // the function the module made; kept for good

}  // namespace

bool is_own_digest(py::handle f) { return own_digest && f.ptr() == own_digest; }

void register_digest(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    py::object made = def_function(m, "digest", [](py::object rows) {
        py::list lines;
        for (py::handle row : rows) {
            py::list line;
            for (py::handle cell : row) {
                PyObject *value = PyNumber_Float(cell.ptr());
                if (!value) {
                    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
                    PyErr_Clear();
                    continue;
                }
                line.append(py::reinterpret_steal<py::object>(value));
            }
            if (py::len(line) > 0) lines.append(line);
        }
        py::object np = csvtable_module().attr("np");
        if (py::len(lines) == 1) {
            py::list only = lines[0];
            if (py::len(only) == 1) return py::object(only[0]);
            return np.attr("array")(only);
        }
        return np.attr("array")(lines);
    }, py::arg("_lines_"), py::doc(DIGEST_DOC));
    Py_XSETREF(own_digest, made.release().ptr());
}

}  // namespace vesk::csvtable
