"""Server nodes in one process: construction, the substitute driver and the
routing of dash keys through the driver tree."""
import asyncio
import gc
import inspect
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "drivers"))

from Vesk.Base import servers  # noqa: E402
from Vesk.Base.servers import Phony, Server, ServerRoot  # noqa: E402
from vesk_srvtest_drivers import Meter  # noqa: E402


@pytest.fixture
def tree():
    """top -> rack (node) -> dev1 (Meter); top -> meter (Meter)."""
    top = ServerRoot(5555)
    rack = Server("branch")
    top["rack"] = rack
    rack.dev1 = Meter("dev1")
    top.meter = Meter("meter")
    return top


def test_module_binds_only_its_imports_and_classes():
    names = [n for n in vars(servers) if not n.startswith("__")]
    assert names == ["cm", "jsonfile", "os", "zmq", "np", "mp", "Phony", "Server", "ServerRoot"]
    assert issubclass(ServerRoot, Server)
    assert Phony.__maj_type__ == "Phony"


def test_created_and_destroyed_lines(capsys):
    gc.collect()  # nodes left by earlier tests print their own lines now, not below
    capsys.readouterr()
    top = Server()
    ident = "0x%X" % id(top)
    sub = Server("branch")
    root = ServerRoot(1234)
    root_ident = "0x%X" % id(root)
    assert capsys.readouterr().out == "%s Server Is Created\n%s Server Is Created\n" % (ident, root_ident)
    assert (root.port, root.STOP, root.subs, root.branch) == (1234, False, {}, "main")
    assert (sub.subs, sub.branch) == ({}, "branch")
    del top, sub, root
    gc.collect()
    out = capsys.readouterr().out.splitlines()
    assert sorted(out) == sorted(["%s Server Is Destroyed" % ident, "%s Server Is Destroyed" % root_ident])


@pytest.mark.parametrize("make, arg", [
    (ServerRoot, True), (ServerRoot, "5555"), (ServerRoot, 5555.0), (ServerRoot, None),
    (Server, None), (Server, 1), (Server, type("S", (str,), {})("main")),
])
def test_constructor_argument_types(make, arg):
    name = "port_" if make is ServerRoot else "branch"
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        make(arg)


def test_phony_reads_none_and_ignores_writes():
    p = Phony()
    p["anything"] = 5
    p["a-b-c"] = [1]
    assert p["anything"] is None and p["x-y"] is None
    assert vars(p) == {}


def test_write_routing_reaches_drivers(tree):
    tree["meter-volt"] = 2.0
    tree["rack-dev1-volt"] = 3.0
    tree["rack-dev1-pair"] = [4, 5]
    assert tree.meter.state == {"volt": 2.0}
    assert tree.rack.dev1.state == {"volt": 3.0, "pair": (4, 5)}
    assert tree["meter-volt"] == 2.0
    assert tree["rack-dev1-pair"] == (4, 5)


def test_one_part_keys_are_fields(tree):
    tree["extra"] = 42
    assert tree.extra == 42 and tree["extra"] == 42
    assert tree["port"] == 5555 and tree["STOP"] is False
    assert tree["rack"] is tree.rack
    tree["meter"] = 7                    # replaces the driver
    assert tree["meter"] == 7
    with pytest.raises(TypeError):       # a number takes no item writes
        tree["meter-volt"] = 1


def test_missing_heads(tree):
    with pytest.raises(Exception) as err:
        tree["rack-dev9-freq"] = 1
    assert str(err.value) == 'there is no such a sub key as "dev9" with key as "dev9-freq"'
    with pytest.raises(Exception, match='no such a sub key as "nothing" with key as "nothing-x"'):
        tree["nothing-x"] = 1
    assert tree["rack-dev9-freq"] is None
    assert tree["nothing-x"] is None and tree["nothing"] is None


def test_driver_errors_pass_through(tree):
    with pytest.raises(KeyError):
        tree["meter-unknown"] = 1
    with pytest.raises(ZeroDivisionError):
        tree["meter-boom"]


@pytest.mark.parametrize("key", [
    "__dict__", "__socket__", "__class__-x", "_x", "rack-__dict__", "rack-_y-z",
    "meter-__dict__-state",
])
def test_private_names_are_not_reachable(tree, key):
    before = dict(vars(tree))
    with pytest.raises(Exception, match="private attribute"):
        tree[key] = {}
    with pytest.raises(Exception, match="private attribute"):
        tree[key]
    assert vars(tree) == before and "state" in vars(tree.meter)


@pytest.mark.parametrize("key", ["load", "main", "stop", "reload", "setitem", "subs", "branch"])
def test_operations_and_bookkeeping_are_not_replaced(tree, key):
    before = getattr(tree, key)
    with pytest.raises(Exception, match="operation or field"):
        tree[key] = 1
    assert getattr(tree, key) == before


@pytest.mark.parametrize("key", ["subs-meter", "subs-new", "subs-meter-x", "rack-subs-dev1", "branch-x",
                                 "load-x", "rack-reload-x"])
def test_node_fields_and_operations_are_not_written_into(tree, key):
    tree.subs["meter"] = "meter.json"
    tree.rack.subs["dev1"] = "dev1.json"
    with pytest.raises(Exception, match="operation or field of the server"):
        tree[key] = "elsewhere.json"
    assert tree.subs == {"meter": "meter.json"} and tree.rack.subs == {"dev1": "dev1.json"}
    assert (tree.branch, tree.rack.branch) == ("main", "branch")


@pytest.mark.parametrize("value", [np.array([1, 2]), np.zeros((2, 2))])
def test_stop_takes_only_a_value_with_a_truth_value(tree, value):
    with pytest.raises(Exception, match='key "STOP" takes a value that is true or false: .*ambiguous'):
        tree["STOP"] = value
    assert tree.STOP is False
    tree["STOP"] = np.array([1])  # one element: true
    assert tree.STOP == np.array([1])


def test_stop_and_port_stay_settable(tree):
    tree["port"] = 6000
    tree["STOP"] = True
    assert tree.port == 6000 and tree.STOP is True
    fresh = ServerRoot(1)
    assert fresh.stop() is None and fresh.STOP is True


def test_setitem_is_a_coroutine(tree):
    assert inspect.iscoroutinefunction(Server.setitem)
    coro = tree.setitem("meter-volt", 9)
    assert tree.meter.state == {}        # nothing happens before it is awaited
    assert asyncio.run(coro) is None
    assert tree.meter.state == {"volt": 9}
    with pytest.raises(Exception, match="no such a sub key"):
        asyncio.run(tree.setitem("nothing-x", 1))


def test_user_subclass_without_init():
    class Quiet(Server):
        def __init__(self):
            pass

    q = Quiet()
    q["a"] = 1
    assert q["a"] == 1
    del q  # no branch: the finaliser prints nothing and raises nothing
    gc.collect()
