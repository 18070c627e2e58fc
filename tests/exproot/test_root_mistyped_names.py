"""Loading a settings document warns for a member that looks like a
mistyped section (letter case aside, a letter or two away) and for every RUN
name that is no run attribute, naming the file (or "document"), the name and
the name meant; what the document does is otherwise unchanged."""
import json
import warnings

import pytest

RUN_ATTRS = ["SAVE_PATH", "DATA_FILE", "LOG_KEY", "SAVE_PATH_MAJ", "SAVE_PATH_MNR", "SETTING_PATH",
             "DIR_TO_SAVE", "FILE_TO_SAVE", "ACTIONS", "POINT", "TRACE", "GRAPHER", "TOKEN_KEY", "DELAY",
             "LASTDO", "CHUNK_SIZE"]


def loaded(root, *args, method="load"):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        getattr(root, method)(*args)
    assert all(w.category is RuntimeWarning for w in caught), [str(w.message) for w in caught]
    return [str(w.message) for w in caught]


def section_warning(where, name, meant):
    return "%s: the member '%s' is not a section and is ignored; did you mean '%s'?" % (where, name, meant)


def run_warning(where, name, meant):
    return ("%s: the RUN name '%s' is not a run attribute and sets nothing; did you mean '%s'?"
            % (where, name, meant))


@pytest.mark.parametrize("name, meant", [
    ("RUNS", "RUN"), ("Staging", "STAGING"), ("staging", "STAGING"), ("STAGING_IMEDIATE", "STAGING_IMMEDIATE"),
    ("STAGIGN", "STAGING"), ("run", "RUN"), ("IMPORT_ONE", "IMPORT_ONCE"), ("ORDRE", "ORDER"), ("Ahead", "AHEAD"),
    ("CONECT", "CONNECT"), ("PRE_DO", "PREDO"), ("NAMES", "NAME"), ("MAPS", "MAP"), ("BEFF", "BEF"),
    ("Macros", "MACRO"),
])
def test_a_mistyped_section_warns_and_is_still_ignored(root, name, meant):
    doc = {name: {"k": 1}, "STAGING": {"kept": 2}}
    assert loaded(root, doc) == [section_warning("settings document", name, meant)]
    assert root.base == {"kept": 2}  # the mistyped section stays ignored


@pytest.mark.parametrize("name", ["MACRO", "COMMENT", "description", "notes", "VERSION", "STAGING::$mode",
                                  "AUTHOR", "_comment", "TAG", "DATA", "NOTE", "BEFORE"])
def test_members_nothing_like_a_section_stay_silent(root, name):
    assert loaded(root, {name: {"a": 1}, "STAGING": {"x": 1}, "RUN": {"DELAY": 0.5}}) == []
    assert root["x"] == 1 and root.DELAY == 0.5


@pytest.mark.parametrize("name, meant", [
    ("DELAI", "DELAY"), ("Delay", "DELAY"), ("SAVE_PATH_MINOR", "SAVE_PATH_MNR"), ("ACTION", "ACTIONS"),
    ("points", "POINT"), ("CHUNKSIZE", "CHUNK_SIZE"), ("GRAPH", "GRAPHER"), ("SAVE_PATH_MAJOR", "SAVE_PATH_MAJ"),
])
def test_a_run_name_that_is_no_run_attribute_warns_and_sets_nothing(root, name, meant):
    before = {a: getattr(root, a) for a in RUN_ATTRS}
    assert loaded(root, {"RUN": {name: 0.25, "LOG_KEY": "set"}}) == [run_warning("settings document", name, meant)]
    assert root.LOG_KEY == "set"  # the section's run attributes are set as ever
    assert {a: getattr(root, a) for a in RUN_ATTRS if a != "LOG_KEY"} == \
        {a: v for a, v in before.items() if a != "LOG_KEY"}
    assert not hasattr(root, name)


def test_every_run_name_is_named_and_a_name_of_another_type_too(root):
    got = loaded(root, {"RUN": {"NOTHING_LIKE_IT": 1, 7: 2, "DELAY": 3}})
    assert got[0].startswith("settings document: the RUN name 'NOTHING_LIKE_IT' is not a run attribute")
    assert got[1] == "settings document: the RUN name '7' is not a run attribute and sets nothing"
    assert len(got) == 2 and root.DELAY == 3


def test_a_document_switched_off_says_nothing(root):
    assert loaded(root, {"CONNECT": False, "RUNS": {}, "RUN": {"DELAI": 1}}) == []


def test_files_of_a_directory_are_named(root, tmp_path):
    (tmp_path / "10-main.json").write_text(json.dumps({"RUN": {"DELAI": 0.02, "DELAY": 0.01}}))
    sub = tmp_path / "20-rack-gen"
    sub.mkdir()
    (sub / "src.json").write_text(json.dumps({"NAME": "src", "Staging": {"amp": 1}, "STAGING": {"f": 2}}))
    (tmp_path / "30-ok.json").write_text(json.dumps({"MACRO": {"m": "a"}, "STAGING::$m": {"a": {"g": 3}}}))
    got = loaded(root, str(tmp_path), method="load_dir")
    assert got == [run_warning("settings file '%s/10-main.json'" % tmp_path, "DELAI", "DELAY"),
                   section_warning("settings file '%s/src.json'" % sub, "Staging", "STAGING")]
    assert root.DELAY == 0.01 and root.base == {"gen-src-f": 2, "g": 3}


def test_a_document_loaded_while_a_file_is_applied_is_the_scripts(root, tmp_path):
    # a setting of the file loads a document of its own: that one is no file's
    root.keep(again=lambda: root.load({"RUNS": {}}) or 1)
    (tmp_path / "a.json").write_text(json.dumps({"STAGING_IMMEDIATE": {"k": "again()"}, "RUN": {"DELAI": 1}}))
    got = loaded(root, str(tmp_path), method="load_dir")
    assert got == [run_warning("settings file '%s/a.json'" % tmp_path, "DELAI", "DELAY"),
                   section_warning("settings document", "RUNS", "RUN")]
    assert loaded(root, {"RUNS": {}}) == [section_warning("settings document", "RUNS", "RUN")]


def test_warnings_as_errors_stop_the_load_before_anything_is_applied(root):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="'DELAI'.*'DELAY'"):
            root.load({"STAGING": {"x": 1}, "RUN": {"DELAI": 1, "DELAY": 2}})
    assert root.base == {} and root.DELAY == 0
