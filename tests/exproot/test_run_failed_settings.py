"""A setting that the server fails to apply during a run is reported as a
RuntimeWarning naming the keys and the server, once per distinct key set per
run; a script's own requests still only get the reply text."""
import warnings

import pytest

from run_support import Recorder, make_root, sets

FAILED = "SOME OPERATION FAILED"


class Failing(Recorder):
    """Answers a SET that holds one of `bad` the way a server does when a key fails."""

    def __init__(self, bad):
        super().__init__()
        self.bad = set(bad)

    def __call__(self, req):
        reply = super().__call__(req)
        if reply == "SUCCESS" and self.bad & set(req.d):
            return FAILED
        return reply


@pytest.fixture
def lab(rep_server, tmp_path):
    def build(bad, **kw):
        server = rep_server(Failing(bad))
        return server, make_root(server, tmp_path, **kw)
    return build


def run_warnings(root, *args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root.run(*args)
    return [str(w.message) for w in caught if w.category is RuntimeWarning]


def named(server, root, *keys):
    during = " during run %s of %s" % (root.LOG_KEY, root.DATA_FILE) if root.LOG_KEY else ""
    return ('the instrument server at tcp://%s answered "SOME OPERATION FAILED" to the setting of %s%s'
            " (its own output names the failure)" % (server.addr, ", ".join('"%s"' % k for k in keys), during))


def test_mistyped_sweep_key_warns_once_per_key_set_per_run(lab):
    server, root = lab({"gate-vlt"}, sweeps={"!gate-vlt": [0.0, 0.1, 0.2, 0.3]})
    # the first point also carries the roll marker: two distinct key sets
    assert run_warnings(root, "N") == [named(server, root, "ROLL", "gate-vlt"), named(server, root, "gate-vlt")]
    assert root.LOG_KEY == "LOG_0" and len(sets(server)) == 4  # the run itself went on to its end
    second = run_warnings(root, "A")
    assert root.LOG_KEY == "LOG_1"  # each run reports under its own name
    assert second == [named(server, root, "ROLL", "gate-vlt"), named(server, root, "gate-vlt")]


def test_plot_keys_and_set_single(lab):
    server, root = lab({"plot-pts", "plot-tcn", "k"}, sweeps={"!x": [1, 2, 3]}, run={"GRAPHER": "plot"})
    assert run_warnings(root, "N") == [named(server, root, "plot-tcn"), named(server, root, "plot-pts")]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        root.set_single("!k", 1)
        root.set_single("!k", 2)  # the same key set, the same run: reported once
    assert [str(w.message) for w in caught] == [named(server, root, "k")]


def test_warning_as_error_stops_the_run(lab):
    server, root = lab({"gate-vlt"}, sweeps={"!gate-vlt": [0.0, 0.1, 0.2]})
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match='"gate-vlt"'):
            root.run("N")
    assert len(sets(server)) == 1


def test_request_outside_a_run_names_no_run(lab):
    server, root = lab({"k"})
    with pytest.warns(RuntimeWarning) as caught:
        root.Temp = {}
        root.set_single("!k", 1)
    assert [str(w.message) for w in caught] == [named(server, root, "k")]
    assert "during run" not in str(caught[0].message)


def test_successful_run_warns_nothing(lab):
    server, root = lab(set(), sweeps={"!gate": [0.0, 0.1]})
    assert run_warnings(root, "N") == []
