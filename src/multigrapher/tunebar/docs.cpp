// One-line documentation of the module's functions, classes and methods, for help().
#include "tunebar.h"

namespace vesk::tunebar {

// Called at the end of the module's setup, once the parser functions, the control classes, the
// bundle and the finished bar are all bound, because the entries refer to them by name. The bar's
// methods come from two places: the layout and mode methods are added by make_adjustment_bar,
// those from set_instruments onward by register_bar_selections, and both have run by then.
void register_docs(py::module_ &m) {
    // A plain key names a function or class of the module, a dotted one a method of that class, as
    // in Combo.set_idx. The keys are strings that the compiler cannot check against the
    // registrations, so a renamed method must be renamed here as well. FMTCombo has no method
    // entries because it inherits connect and set_idx from Combo. The entries follow the order of
    // registration, which makes a new method easy to place.
    document(m, {
        {"get_matches", "The names of `b` that match at least one pattern of the pattern text `a`, each once."},
        {"xy_pair_from_match", "The (x name, y name) pairs that the pair text `inp` selects among the channel names `cns`."},
        {"Combo", "Combo box that calls one remembered callback when an item is chosen."},
        {"Combo.connect", "Remember `w` and call it whenever the user chooses an item."},
        {"Combo.set_idx", "Make item `idx` current, then call the remembered callback, if any."},
        {"FMTCombo", "Chooser of a display form: mag, phase, real, imag."},
        {"LineEdit", "Line edit that calls one remembered callback when editing is finished."},
        {"LineEdit.connect", "Remember `w` and call it whenever editing is finished."},
        {"LineEdit.set_text", "Set the text, then call the remembered callback, if any."},
        {"SelectionBundle", "The seven controls of one mode of the adjustment bar: pair text, forms, log and link boxes."},
        {"SelectionBundle.connect", "Connect the pair text to `w`, the forms and log boxes to `u`, the link boxes to `z`."},
        {"SelectionBundle.a2l", "Put the seven controls into row 0 of the grid layout `layout`."},
        {"SelectionBundle.rm4l", "Take the seven controls out of their parent; they keep their state."},
        {"AdjustmentBar", "Bar of the multi-plot window: mode, channel pairs, display forms, links and buttons."},
        {"AdjustmentBar.refresh_layout", "Put the current mode's bundle into the grid and take the other one out."},
        {"AdjustmentBar.p_toggle", "Handler of the \"Points\" radio button: a mode switch."},
        {"AdjustmentBar.t_toggle", "Handler of the \"Traces\" radio button: a mode switch."},
        {"AdjustmentBar.RadioClick", "Set `mode` from the radio buttons and bring layout and selections in line with it."},
        {"AdjustmentBar.set_instruments", "Keep the window and both data boxes, and connect the \"AR\" and \"CLR\" buttons."},
        {"AdjustmentBar.textEdited", "Parse the current mode's pair text into `xypairs`; raise `xypairs_dirty` when they changed."},
        {"AdjustmentBar.generateXYFM", "Read the current mode's display forms and log boxes; raise `xyfm_dirty`."},
        {"AdjustmentBar.refresh_comb", "Read the current mode's forms and pair text again against its box's channel names."},
        {"AdjustmentBar.lnk", "(link X, link Y) as the current mode's \"lnkX\" and \"lnkY\" boxes are ticked."},
        {"AdjustmentBar.link_edited", "Handler of the link boxes: raise `link_dirty`."},
        {"AdjustmentBar.CR_action", "Handler of the \"CLR\" button: raise `CR_flag`."},
    });
}

}  // namespace vesk::tunebar
