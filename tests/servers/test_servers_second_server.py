"""A second server started on the port of a running lab fails before it
builds a driver: the running lab's instruments (here a supply whose output is
a file and a line-based socket instrument, both outside the server's process)
keep what the running server set, and the error is one line naming the port."""
import errno
import json
import os
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import zmq

DRIVERS = Path(__file__).resolve().parent / "drivers"
sys.path.insert(0, str(DRIVERS))

import Vesk  # noqa: E402
from late_instrument import LateInstrument  # noqa: E402
from srvtest_client import Client, description, free_port  # noqa: E402
from Vesk.Base.servers import ServerRoot  # noqa: E402


@pytest.fixture
def lab(tmp_path):
    """A devices folder: psu (FileSupply on tmp/psu, initial volt 0) and, in a
    sub-directory, meter (LineSockMeter on a LateInstrument, initial mode 0)."""
    inst = LateInstrument()
    devices = tmp_path / "devices"
    (devices / "01-rack").mkdir(parents=True)
    supply = tmp_path / "psu"
    (devices / "01-rack" / "meter.json").write_text(json.dumps(description(
        "meter", "LineSockMeter", ["127.0.0.1", inst.port], {"connect": [], "mode": 0})))
    (devices / "psu.json").write_text(json.dumps(description(
        "psu", "FileSupply", [str(supply)], {"volt": 0})))
    yield devices, supply, inst
    inst.close()


def start(port, devices):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(Vesk.__file__).parents[1]), str(DRIVERS)])
    return subprocess.Popen([sys.executable, str(DRIVERS / "start_server.py"), str(port), str(devices)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            stdin=subprocess.DEVNULL)


def untouched(supply, inst, volt):
    """The lab's instruments hold what the running server set."""
    assert supply.read_text() == repr(volt)
    assert (supply.parent / "psu.log").read_text() == "built\n"
    assert inst.connections == 1
    assert inst.asked.count("MODE 0") == 1


def test_second_server_process_leaves_the_running_lab_alone(lab):
    devices, supply, inst = lab
    port = free_port()
    first = start(port, devices)
    client = Client(port, timeout_ms=60000)
    try:
        assert client.set({"psu-volt": 2.5, "rack-meter-mode": 7}) == "SUCCESS"
        second = start(port, devices)
        out, _ = second.communicate(timeout=60)
        assert second.returncode != 0
        assert ("zmq.error.ZMQError: port %d is already in use (is another instrument server running on it?): "
                "no driver was built" % port) in out.splitlines()
        assert "sucessfully loaded" not in out
        untouched(supply, inst, 2.5)
        # the running server goes on serving
        assert client.get("psu-volt", "rack-meter-fast") == [2.5, b"fast:1\n"]
        assert client.set({"STOP": True}) == "SUCCESS"
        assert first.wait(60) == 0
    finally:
        client.close()
        if first.poll() is None:
            first.kill()
            first.wait(30)


@pytest.mark.parametrize("load", ["load_dir", "load_file", "load", "reload"])
def test_taken_port_fails_every_loading(lab, load):
    devices, supply, inst = lab
    holder = socket.create_server(("127.0.0.1", 0))  # any program listening on the port
    port = holder.getsockname()[1]
    try:
        server = ServerRoot(port)          # construction opens nothing
        server.subs["psu"] = str(devices / "psu.json")
        psu = json.loads((devices / "psu.json").read_text())
        calls = {"load_dir": lambda: server.load_dir(str(devices)),
                 "load_file": lambda: server.load_file(str(devices / "psu.json")),
                 "load": lambda: server.load(psu, ""),
                 "reload": lambda: server.reload("psu")}
        with pytest.raises(zmq.ZMQError) as err:
            calls[load]()
        assert err.value.errno == errno.EADDRINUSE
        assert str(err.value) == ("port %d is already in use (is another instrument server running on it?): "
                                  "no driver was built" % port)
        assert not supply.exists() and not (supply.parent / "psu.log").exists()
        assert inst.asked == [] and inst.connections == 0
        # once the port is free, the same server loads and serves
        holder.close()
        server.load_dir(str(devices))
        assert supply.read_text() == "0.0"
        thread = threading.Thread(target=server.main, daemon=True)
        thread.start()
        client = Client(port, timeout_ms=60000)
        try:
            assert client.get("psu-volt") == 0.0
            # a serving server holds its own port: reloading a driver is no second server
            server.reload("psu")
            assert (supply.parent / "psu.log").read_text() == "built\nbuilt\n"
            assert client.set({"STOP": True}) == "SUCCESS"
            thread.join(30)
        finally:
            client.close()
            server.__socket__.close(0)
    finally:
        holder.close()


def test_bind_failure_in_main_names_the_port():
    holder = socket.create_server(("0.0.0.0", 0))
    port = holder.getsockname()[1]
    try:
        server = ServerRoot(port)  # nothing loaded: main's bind is the first to find the port taken
        with pytest.raises(zmq.ZMQError) as err:
            server.main()
        assert err.value.errno == errno.EADDRINUSE
        assert str(err.value).startswith("the instrument server cannot bind port %d: " % port)
        server.__socket__.close(0)
    finally:
        holder.close()


def test_sub_nodes_and_a_port_in_time_wait_are_not_refused(lab, tmp_path):
    devices, supply, inst = lab
    from Vesk.Base.servers import Server
    node = Server("branch")            # a sub-node has no port of its own
    node.load_file(str(devices / "psu.json"))
    assert supply.read_text() == "0.0"
    # a port whose last connection is in TIME_WAIT can be bound again
    port = free_port()
    listener = socket.create_server(("127.0.0.1", port))
    peer = socket.create_connection(("127.0.0.1", port))
    conn, _ = listener.accept()
    conn.close()                       # the server side closes first: its end waits
    peer.close()
    listener.close()
    ServerRoot(port).load_dir(str(devices))
    assert (supply.parent / "psu.log").read_text() == "built\nbuilt\n"
