"""An instrument server in its own process, started the way a start script
starts it, with its driver tree loaded from a directory of descriptions
(sub-directories, a skipped and a substitute driver) and drivers that reach
loopback instruments through a raw socket and through VISA."""
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

DRIVERS = Path(__file__).resolve().parent / "drivers"
sys.path.insert(0, str(DRIVERS))

import Vesk  # noqa: E402
from loopback_instrument import IDN, LoopbackInstrument  # noqa: E402
from srvtest_client import Client, description, free_port, is_error  # noqa: E402
from Vesk.Utils import common as cm  # noqa: E402


@pytest.fixture
def instruments():
    sock, visa = LoopbackInstrument("chunk"), LoopbackInstrument("scpi")
    yield sock, visa
    sock.close()
    visa.close()


@pytest.fixture
def server(tmp_path, instruments):
    sock, visa = instruments
    tree = tmp_path / "rig"
    shutil.copytree(DRIVERS / "rig", tree)
    (tree / "05-links").mkdir()
    (tree / "05-links" / "sock.json").write_text(json.dumps(description(
        "sock", "SockMeter", ["127.0.0.1", sock.port], {"connect": [], "volt": 0.5})))
    (tree / "05-links" / "visa.json").write_text(json.dumps(description(
        "visa", "VisaMeter", [],
        {"set_instrument": ["TCPIP::127.0.0.1::%d::SOCKET" % visa.port],
         "termination": "\n", "volt": 0.25})))
    port = free_port()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(Vesk.__file__).parents[1]), str(DRIVERS)])
    proc = subprocess.Popen([sys.executable, str(DRIVERS / "start_server.py"), str(port), str(tree)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    client = Client(port, timeout_ms=30000)
    yield proc, client, port
    if proc.poll() is None:
        try:
            client.set({"STOP": True})
        except Exception:
            pass
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(20)
    client.close()


def test_start_script_server_end_to_end(server, instruments):
    proc, client, port = server
    sock, visa = instruments
    # the initial writes of the descriptions reached the instruments
    assert client.get("links-sock-volt") == b"0.5\n"
    assert client.get("links-visa-volt") == "0.25"
    assert client.get("links-sock-idn", "links-visa-idn") == [IDN + b"\n", IDN.decode()]
    # one SET through every kind of node
    reply = client.set({"!links-sock-volt": 1.5, "!links-visa-volt": 2.5, "!meter-volt": np.float64(3.5),
                        "rack-dev1-inner-volt": 4.5, "ghost-anything": 1})
    assert reply == "SUCCESS"
    assert client.get("links-sock-volt", "links-visa-volt", "meter-volt", "rack-dev1-inner-volt",
                      "ghost-anything", "off", "rack-slot-probe-label") == \
        [b"1.5\n", "2.5", 3.5, 4.5, None, None, "slot/probe"]
    assert b"VOLT 1.5\n" in bytes(sock.received) and b"VOLT 2.5\r\n" in bytes(visa.received)
    # failures do not stop the server
    assert client.set({"nothing-x": 1, "meter-volt": 6}) == "SOME OPERATION FAILED"
    assert is_error(client.get("meter-boom"))
    assert is_error(client.raw(b"not a pickle"))
    assert client.get("meter-volt") == 6
    # stopping by request ends the process
    assert client.set({"!STOP": True}) == "SUCCESS"
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0
    lines = out.splitlines()
    assert lines[0].endswith("Server Is Created")
    assert "serving" in lines and lines.index("stopped") > lines.index("serving")
    assert '======SERVER ERROR at setting key "nothing-x"=====' in lines
    assert sum("has been sucessfully loaded semantics objects" in line for line in lines) == 7


def test_experiment_object_against_server_process(server):
    exproot = pytest.importorskip("Vesk.Base.exproot")
    if not hasattr(exproot.Root, "qmethod"):
        pytest.skip("the experiment object's request operations are not built yet")
    proc, client, port = server
    assert client.get("STOP") is False  # the server is up
    root = exproot.Root("127.0.0.1:%d" % port, TIMEOUT=30000)
    assert root.wbash({"meter-volt": 1.25, "links-sock-volt": 2}) == "SUCCESS"
    assert root.wmethod("rack-dev1-inner-volt", 3) == "SUCCESS"
    assert root.qmethod("meter-volt") == 1.25
    assert root.qbash(["links-sock-volt", "rack-dev1-inner-volt"]) == [b"2\n", 3]
    assert root.qbash([]) == []
    assert root.wmethod("nothing-x", 1) == "SOME OPERATION FAILED"
    with pytest.raises(AssertionError, match="Error setting values : .*division.* check server for error "):
        root.qmethod("meter-boom")
    assert root.qmethod("meter-volt") == 1.25
    root.wmethod("STOP", True)
    proc.wait(30)
    assert proc.returncode == 0


def test_ctrl_c_ends_a_serving_server_with_one_line(server):
    """Ctrl-C in the server's terminal: main() returns after one line naming
    the port, no traceback, and the start script goes on to its end."""
    proc, client, port = server
    assert client.get("links-sock-volt") == b"0.5\n"  # serving
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0, out
    lines = out.splitlines()
    assert lines[lines.index("serving") + 1:lines.index("stopped") + 1] == [
        "instrument server on port %d ended by Ctrl-C" % port, "stopped"]
    assert "Traceback (most recent call last):" not in lines
