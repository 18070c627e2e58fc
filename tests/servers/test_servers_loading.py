"""Building the driver tree from description files and directories."""
import gc
import json
import sys
from pathlib import Path

import pytest

DRIVERS = Path(__file__).resolve().parent / "drivers"
sys.path.insert(0, str(DRIVERS))

import vesk_srvtest_drivers as drivers  # noqa: E402
from Vesk.Base.servers import Phony, Server, ServerRoot  # noqa: E402

RIG = DRIVERS / "rig"


def meter(name, label=None, init=None, **extra):
    d = {"NAME": name, "MODULE": "vesk_srvtest_drivers", "CLASS": "Meter",
         "CREATE_INIT": [label or name], "ACTUAL_INIT": init or {}}
    d.update(extra)
    return d


def write(path, description):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(description if isinstance(description, str) else json.dumps(description))
    return str(path)


@pytest.fixture
def root(capsys):
    r = ServerRoot(1)
    gc.collect()  # drivers of earlier tests go first
    capsys.readouterr()
    drivers.EVENTS.clear()
    return r


def test_rig_directory(root, capsys):
    root.load_dir(str(RIG))
    out = capsys.readouterr().out.splitlines()
    # nested sub-directories give nested nodes; files that do not end in
    # "json" and hidden entries are passed over
    assert out == [
        "%s/01-rack/02-slot/probejson has been sucessfully loaded semantics objects" % RIG,
        "%s/01-rack/dev1.json has been sucessfully loaded semantics objects" % RIG,
        "%s/10-meter.json has been sucessfully loaded semantics objects" % RIG,
        "%s/20-off.json has been sucessfully loaded semantics objects" % RIG,
        "%s/30-ghost.json has been sucessfully loaded semantics objects" % RIG,
    ]
    assert root.meter.label == "top" and root.meter.extra == []
    # initial writes in the file's order: a function, a spread list, a template
    assert root.meter.state == {"volt": 1.5, "pair": (1, 2)}
    assert root.meter.sent == ["SET go"]
    assert isinstance(root.rack, Server) and root.rack.branch == "branch"
    assert root["rack-dev1-inner-volt"] == 7
    assert root["rack-slot-probe-label"] == "slot/probe"
    assert isinstance(root.ghost, Phony) and root["ghost-anything"] is None
    assert not hasattr(root, "off")
    assert root.subs == {"meter": "%s/10-meter.json" % RIG, -1: "%s/20-off.json" % RIG,
                         "ghost": "%s/30-ghost.json" % RIG}
    assert root.rack.subs == {"dev1": "%s/01-rack/dev1.json" % RIG}
    assert root.rack.slot.subs == {"probe": "%s/01-rack/02-slot/probejson" % RIG}


def test_load_file(root, tmp_path, capsys):
    path = write(tmp_path / "m.json", meter("m", init={"volt": 2}))
    assert root.load_file(path) is None
    assert root.subs == {"m": path} and root.m.state == {"volt": 2}
    assert capsys.readouterr().out == "%s has been sucessfully loaded semantics objects\n" % path


@pytest.mark.parametrize("extra, loaded", [
    ({"CONNECT": False}, False),
    ({"CONNECT": 0}, False),
    ({"CONNECT": 0.0}, False),
    ({"CONNECT": None}, True),
    ({"CONNECT": "false"}, True),
    ({"CONNECT": True}, True),
    ({"CONNECT": False, "PHONY": True}, False),
])
def test_connect_switch(root, extra, loaded):
    assert root.load(meter("m", **extra), "") == ("m" if loaded else -1)
    assert hasattr(root, "m") == loaded


@pytest.mark.parametrize("phony", [True, 1, 1.0])
def test_phony_needs_only_a_name(root, tmp_path, phony):
    path = write(tmp_path / "p.json", {"NAME": "p", "PHONY": phony})
    root.load_file(path)
    assert isinstance(root.p, Phony) and root.subs == {"p": path}


def test_phony_without_name(root):
    with pytest.raises(KeyError):
        root.load({"PHONY": True}, "")


@pytest.mark.parametrize("missing", ["NAME", "MODULE", "CLASS", "CREATE_INIT", "ACTUAL_INIT"])
def test_missing_key_names_file_and_key(root, tmp_path, capsys, missing):
    d = meter("m")
    del d[missing]
    path = write(tmp_path / "incomplete.json", d)
    with pytest.raises(Exception) as err:
        root.load_file(path)
    text = str(err.value)
    assert text.startswith(" -ROOT- reading file '%s'\n" % path)
    assert 'lacks the key "%s"' % missing in text
    assert "sucessfully" not in capsys.readouterr().out
    assert root.subs == {} and not hasattr(root, "m")
    with pytest.raises(Exception, match='driver description lacks the key "%s"' % missing):
        root.load(d, "")


@pytest.mark.parametrize("d, error", [
    (dict(meter("m"), MODULE="no_such_module_here"), ModuleNotFoundError),
    (dict(meter("m"), CLASS="NoSuchClass"), AttributeError),
    (dict(meter("m"), CLASS="Broken"), RuntimeError),
    (dict(meter("m"), CREATE_INIT=5), TypeError),
    (dict(meter("m"), CREATE_INIT=None), TypeError),
    (dict(meter("m"), CREATE_INIT=True), TypeError),
])
def test_failure_before_attaching_keeps_previous_child(root, d, error):
    root.load(meter("m", "old"), "")
    old = root.m
    with pytest.raises(error):
        root.load(d, "")
    assert root.m is old


def test_failing_initial_write_leaves_driver_attached(root, tmp_path):
    path = write(tmp_path / "m.json", meter("m", init={"volt": 1, "unknown": 2}))
    with pytest.raises(Exception, match="-ROOT- reading file") as err:
        root.load_file(path)
    assert isinstance(err.value.__cause__, KeyError)
    assert root.m.state == {"volt": 1}
    assert root.subs == {}


def test_same_name_later_file_wins(root, tmp_path):
    write(tmp_path / "a.json", meter("m", "first"))
    write(tmp_path / "b.json", meter("m", "second"))
    root.load_dir(str(tmp_path))
    gc.collect()
    assert drivers.EVENTS == [("new", "first"), ("new", "second"), ("del", "first")]
    assert root.m.label == "second"
    assert root.subs == {"m": str(tmp_path / "b.json")}


def test_sub_directory_names(root, tmp_path):
    write(tmp_path / "a-rack" / "d.json", meter("one"))
    write(tmp_path / "b-rack" / "d.json", meter("two"))
    write(tmp_path / "x-y-z" / "d.json", meter("three"))
    write(tmp_path / "plain" / "d.json", meter("four"))
    write(tmp_path / "cfg.json" / "d.json", meter("five"))   # a directory, walked
    write(tmp_path / "nodotjson", meter("six"))               # a file, loaded
    write(tmp_path / "notes.txt", "{")                        # passed over
    root.load_dir(str(tmp_path))
    assert not hasattr(root.rack, "one") and root.rack.two.label == "two"
    assert root.z.three.label == "three"
    assert root.plain.four.label == "four"
    assert getattr(root, "cfg.json").five.label == "five"
    assert root.six.label == "six"


def test_empty_or_hidden_only_directory(root, tmp_path, capsys):
    root.load_dir(str(tmp_path))
    write(tmp_path / ".hidden.json", meter("h"))
    write(tmp_path / ".dir" / "x.json", meter("x"))
    root.load_dir(str(tmp_path))
    assert capsys.readouterr().out == ""
    assert root.subs == {}


def test_nested_error_context_and_walk_stops(root, tmp_path):
    write(tmp_path / "01-rack" / "02-slot" / "bad.json", "{ not json")
    write(tmp_path / "02-later.json", meter("later"))
    with pytest.raises(Exception) as err:
        root.load_dir(str(tmp_path))
    lines = str(err.value).splitlines()
    assert lines[0] == " -ROOT- reading directory '01-rack'"
    assert lines[1] == " -ROOT- reading directory '02-slot'"
    assert lines[2] == " -ROOT- reading file 'bad.json'"
    assert lines[3].startswith('during reading loading file : "%s' % tmp_path)
    assert not hasattr(root, "later")
    assert isinstance(root.rack, Server)


def test_unlistable_directory(root, tmp_path):
    with pytest.raises(FileNotFoundError):
        root.load_dir(str(tmp_path / "missing"))


@pytest.mark.parametrize("name", ["load", "subs", "branch", "port", "STOP", "main", "_x",
                                  "__dict__"])
def test_reserved_driver_names_are_refused(root, tmp_path, name):
    with pytest.raises(Exception, match="reserved"):
        root.load(meter(name), "")
    with pytest.raises(Exception, match="reserved"):
        root.load({"NAME": name, "PHONY": True}, "")
    write(tmp_path / ("9-" + name) / "d.json", meter("d"))
    with pytest.raises(Exception, match="reserved"):
        root.load_dir(str(tmp_path))
    assert callable(root.load) and root.subs == {} and root.branch == "main"


def test_reload(root, tmp_path, capsys):
    path = tmp_path / "m.json"
    write(path, meter("m", "v1"))
    root.load_file(str(path))
    write(path, meter("m", "v2", init={"volt": 3}))
    gc.collect()
    capsys.readouterr()
    drivers.EVENTS.clear()
    assert root.reload("m") is None
    gc.collect()
    # the old driver is released before the new one is built
    assert drivers.EVENTS == [("del", "v1"), ("new", "v2")]
    assert root.m.state == {"volt": 3}
    # the text "reloading " and the name, as two printed values
    assert capsys.readouterr().out == "reloading  m\n"

    write(path, meter("m", "v3", CONNECT=False))
    root.reload("m")
    assert root.m is None and root.subs == {"m": str(path)}

    root.reload("nothing")
    assert capsys.readouterr().out == "reloading  m\nnothing not in the server\n"


def test_reload_reads_only_the_recorded_file(root, tmp_path):
    path = write(tmp_path / "m.json", meter("m", label="first"))
    other = write(tmp_path / "other.json", meter("m", label="other"))
    root.load_file(path)
    for key in ("subs-m", "subs-m-x"):
        with pytest.raises(Exception, match="operation or field of the server"):
            root[key] = other
    assert root.subs == {"m": path}
    root.reload("m")
    assert root.m.label == "first"


def test_reload_of_sub_node_driver(root, capsys):
    root.load_dir(str(RIG))
    capsys.readouterr()
    root.reload("dev1")
    assert capsys.readouterr().out == "dev1 not in the server\n"
    root.rack.reload("dev1")
    assert root["rack-dev1-inner-volt"] == 7


def test_reload_propagates_errors(root, tmp_path):
    path = tmp_path / "m.json"
    write(path, meter("m"))
    root.load_file(str(path))
    write(path, "{ broken")
    with pytest.raises(Exception, match="during reading loading file"):
        root.reload("m")
    assert root.m is None
