"""A GET that a run makes (a channel's "&" reference, ACTIONS, BEF, AFF) and
that the server answers None is reported as a RuntimeWarning naming the key
and the server, once per key per run; a script's own GET still just returns
None."""
import warnings

import numpy as np
import pytest

from Vesk.Utils import datafile

from run_support import Recorder, make_root


class Sparse(Recorder):
    """Answers None for the keys of `missing`, as a server does for a key that names nothing."""

    def __init__(self, missing):
        super().__init__(values={k: None for k in missing})


@pytest.fixture
def lab(rep_server, tmp_path):
    def build(missing, **kw):
        server = rep_server(Sparse(missing))
        return server, make_root(server, tmp_path, **kw)
    return build


def run_warnings(root, *args, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root.run(*args, **kw)
    return run_own(caught)


def run_own(caught):
    """The run's own warnings among those caught: an object of an earlier test
    freed meanwhile may add a ResourceWarning of its own."""
    return [str(w.message) for w in caught if w.category is RuntimeWarning]


def nothing_under(server, root, key):
    return ("the instrument server at tcp://%s has nothing under '%s' during run %s of %s"
            " (a GET of that key answered None)" % (server.addr, key, root.LOG_KEY, root.DATA_FILE))


def test_a_channel_reference_answered_none_warns_once_per_run(lab):
    server, root = lab({"lockin-x"}, sweeps={"!f": [1, 2, 3]},
                       point={"*x": "&lockin-x", "missing": "$x is None", "y": "&lockin-y"})
    assert run_warnings(root, "N") == [nothing_under(server, root, "lockin-x")]
    data = datafile.load(root.DATA_FILE)["LOG_0"]["DATA"]
    assert data["missing"].tolist() == [True] * 3 and data["y"].tolist() == [0.5] * 3  # the run went on
    assert run_warnings(root, "A") == [nothing_under(server, root, "lockin-x")]  # the next run again
    assert root.LOG_KEY == "LOG_1"


@pytest.mark.parametrize("channel, error", [("&lockin-x.hypot(1)", "hypot"), ("&lockin-x", "dtype")])
def test_the_warning_comes_before_the_error_the_value_causes(lab, channel, error):
    server, root = lab({"lockin-x"}, sweeps={"!f": [1, 2]}, point={"r": channel})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(Exception, match=error):
            root.run("N")
    assert run_own(caught) == [nothing_under(server, root, "lockin-x")]


def test_aliases_actions_and_traces(lab):
    server, root = lab({"vna-arm", "dev-tr"}, sweeps={"!f": [1, 2]}, trace={"*t": "&tr"},
                       run={"ACTIONS": ["vna-arm", "ok"]})
    root.load({"MAP": {"tr": "dev-tr"}})
    got = run_warnings(root, "N")
    assert got == [nothing_under(server, root, "vna-arm"), nothing_under(server, root, "dev-tr")]


def test_bef_and_aff_of_the_ahead_mode(lab):
    server, root = lab({"pre", "post"}, sweeps={"!x": range(5)}, point={"v": "$!x"}, run={"CHUNK_SIZE": 2})
    root.load({"AHEAD": [["!x", "!n"]], "BEF": ["pre"], "AFF": ["post", "other"]})
    got = run_warnings(root, "N", mode="A")  # three batches, each queries both
    assert got == [nothing_under(server, root, "pre"), nothing_under(server, root, "post")]


@pytest.mark.parametrize("value", [0, 0.0, "", [], False, np.float64("nan")])
def test_other_replies_are_silent(lab, value):
    server, root = lab(set(), sweeps={"!f": [1, 2]}, point={"*x": "&k"}, run={"ACTIONS": ["k"]})
    server.handler.values["k"] = value
    assert run_warnings(root, "N") == []


def test_a_scripts_own_get_still_returns_none(lab):
    server, root = lab({"lockin-x"}, sweeps={"!f": [1, 2]}, point={"*x": "&lockin-x"})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert root.qmethod("lockin-x") is None
        assert root.globals["q_method"]("lockin-x") is None
        assert root.eval_str('q_method("lockin-x")') is None
    run_warnings(root, "N")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert root.qmethod("lockin-x") is None  # also after a run


def test_a_worker_threads_run_warns_and_the_scripts_get_meanwhile_does_not(lab):
    server, root = lab({"lockin-x"}, sweeps={"!f": range(3)}, point={"*x": "&lockin-x"}, run={"DELAY": 0.1})
    other = make_root(server, root.SAVE_PATH_MAJ)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root.run("N", block=False)
        assert other.qmethod("lockin-x") is None  # another object's GET, in this thread, during the run
        root.th.join()
    assert run_own(caught) == [nothing_under(server, root, "lockin-x")]
