// One-line documentation of the module's functions, classes and methods, for help().
#include "viewer.h"

namespace vesk::log_viewer {

// Passes document() a single table that pairs each public name with its help text. A plain name
// stands for a module function or class, and a dotted one such as dim2_widget.set_data for a
// method of that class. Module setup calls this after the functions, classes and methods have been
// bound, so the names in the table already exist by then, and before the module's __getattr__ is
// installed. The table holds literals only: nothing is derived from the bound code, so the texts
// stay accurate only if edited along with it.
void register_docs(py::module_ &m) {
    // Each key repeats the name given at registration, so renaming a method means changing its key
    // too. The texts follow behaviour, not just names: set_data of dim1_widget says it fills the
    // tab, while that of dim2_widget says only that it keeps W and fn, because it stores both and
    // calls no feeder. Likewise the entries ending in "does nothing" describe empty bodies and
    // need new wording once a handler gets one. Quotes inside a text are escaped, as in \"..\" for
    // the parent entry.
    document(m, {
        {"weight_item", "Give the run-list entry `a` the font and colour of display weight `w`."},
        {"valuable", "(whether `path` is a run directory, the important flag of its run file)."},
        {"get_dirs", "\"..\" followed by the sub-directories of `path`, newest first."},
        {"create_new_item", "A new run-list entry showing `name`, in the weight-2 style."},
        {"dim1_widget", "The \"1d-quick-plot\" tab: builds plotting code for the loaded run from list selections."},
        {"dim1_widget.set_logs", "Fill the run-key list."},
        {"dim1_widget.set_vols", "Fill the sweep-variable list."},
        {"dim1_widget.set_cns", "Fill the channel list."},
        {"dim1_widget.set_data", "Keep the loaded run `W` and its file name `fn`, and fill the tab from them."},
        {"dim1_widget.connect_executer", "Keep `executer_`, the callable that runs a code text."},
        {"dim1_widget.vol_activated", "Rebuild the index lists for the current run and x variable."},
        {"dim1_widget.add_func", "Add a plot line for the current selections to the code."},
        {"dim1_widget.del_func", "Remove the last line of the code."},
        {"dim1_widget.clear_func", "Empty the code."},
        {"dim1_widget.run_func", "Store the code in the run file as DIM1_CODE, then run it through the executer."},
        {"dim2_widget", "The \"2d-quick-plot\" tab."},
        {"dim2_widget.connect_executer", "Keep `executer_`, the callable that runs a code text."},
        {"dim2_widget.set_logs", "Fill the run-key list."},
        {"dim2_widget.set_vols", "Fill the \"VOL-X\" sweep-variable list."},
        {"dim2_widget.set_cns", "Fill the channel list."},
        {"dim2_widget.set_data", "Keep the loaded run `W` and its file name `fn`."},
        {"dim2_widget.vol_activated", "Handler of selection changes of the lists; does nothing."},
        {"dim2_widget.add_func", "Handler of the \"add\" button and key \"a\"; does nothing."},
        {"dim2_widget.del_func", "Handler of key \"d\"; does nothing."},
        {"dim2_widget.clear_func", "Handler of the \"clear\" button and key \"c\"; does nothing."},
        {"dim2_widget.run_func", "Handler of the \"run\" button and key \"r\"; does nothing."},
        {"LogViewer", "Viewer of recorded runs: run list, stored code, console and quick-plot tabs."},
        {"LogViewer.load_data", "Load the run at `data_path` into the console, the info text and the 1-D tab."},
        {"LogViewer.load_code", "Show the code stored in the run file in the editor."},
        {"LogViewer.save_code", "Store the editor's text in the run file."},
        {"LogViewer.exec_code", "Save the editor's text, then run it in the console."},
        {"LogViewer.exec_console", "Load the run again, then run `content` in the console."},
        {"LogViewer.exec_console_plain", "Clear the axes, run `content` in the console and redraw the canvas."},
        {"LogViewer.list_key_event", "Keys of the run list: walking, opening, marking runs important."},
        {"LogViewer.fresh_log_list", "Fill the run list again from `log_path`."},
        {"LogViewer.log_list_left_click", "Slot of a click on the run list: nothing to do."},
        {"LogViewer.log_list_left_double_click", "Open the current entry of the run list."},
        {"LogViewer.hit_action", "Open the entry `item`: go up for \"..\", load a run directory, enter any other directory."},
    });
}

}  // namespace vesk::log_viewer
