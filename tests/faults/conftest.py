"""Fixtures of the fault scenarios: instrument servers in their own
processes, on the loopback interface, ended by the tests that start them.

`servers(slow=0.0, die_at=0, port=None, env=None)` starts fault_server.py
(driver options `slow` and `die_at`: see fault_drivers.py; `env`: extra
environment variables) and returns a fault_env.ServerProcess once the server
answers a GET of "port". Every process started is killed and waited for at
the end of the test. `fast_pause` shortens the run loops' pause poll for a test.
"""
import pytest

from fault_env import ServerProcess, free_port


@pytest.fixture
def servers():
    started = []

    def start(slow=0.0, die_at=0, port=None, env=None):
        server = ServerProcess(port or free_port(), slow, die_at, env)
        started.append(server)
        server.wait_ready()
        return server

    yield start
    for server in started:
        server.kill()
        server.log.close()


@pytest.fixture
def fast_pause(monkeypatch):
    """A short pause poll: the run loops read PAUSE_TIME from the module at
    every poll."""
    from Vesk.Base import exproot

    monkeypatch.setattr(exproot, "PAUSE_TIME", 0.02)
