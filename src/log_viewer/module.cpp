// Vesk.DataView.log_viewer: the recorded-run viewer. A window lists run
// directories newest first, loads a run file into an embedded console,
// summarises it and replots it by executing the code stored in the file; the
// 1-D quick-plot tab writes plot lines from list selections.
#include "viewer.h"

namespace py = pybind11;

namespace vesk::log_viewer {
void register_imports(py::module_ &m);
void register_example_names(py::module_ &m);
void register_backend(py::module_ &m);
void register_styles(py::module_ &m);
void register_dirs(py::module_ &m);
void register_items(py::module_ &m);
void register_dim1_tab(py::module_ &m);
void register_dim1_code(py::module_ &m);
void register_dim2_tab(py::module_ &m);
void register_window(py::module_ &m);
void register_run_loading(py::module_ &m);
void register_run_list(py::module_ &m);
void register_docs(py::module_ &m);
}  // namespace vesk::log_viewer

VESK_MODULE(log_viewer, m) {
    using namespace vesk::log_viewer;
    register_imports(m);        // cm, datafile (both reloaded), Qt, os, pathlib, np, pyqtgraph
    register_backend(m);        // Path, FigureCanvas, NavigationToolbar, Figure
    register_styles(m);         // key codes, fonts, DispChoices, weight_item
    register_dirs(m);           // valuable, get_dirs
    register_items(m);          // create_new_item
    register_dim1_tab(m);       // dim1_widget: layout and feeding
    register_dim1_code(m);      // dim1_widget: plot-line builder
    register_dim2_tab(m);       // dim2_widget
    register_window(m);         // LogViewer construction
    register_run_loading(m);    // load_data, load_code, save_code, exec_*
    register_run_list(m);       // run list keys, filling and the open action
    register_docs(m);           // one-line documentation, for help()
    // last: module attribute lookups made while binding must not reach it
    register_example_names(m);  // PythonHighlighter & co., imported at first use
}
