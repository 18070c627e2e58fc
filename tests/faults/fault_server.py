"""Start script of the fault-scenario instrument server.

    python fault_server.py PORT [--slow SECONDS] [--die-at N]

Serves the drivers of fault_drivers ("dev" and "plot") until a SET of "STOP"
or until it is killed. Prints "ready" once the driver tree is built.
"""
import argparse
import os
import sys

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


class LoopbackSocket(zmq.Socket):
    """Binds the server's "all interfaces" endpoint on the loopback only."""

    def bind(self, addr):
        return super().bind(addr.replace("tcp://*:", "tcp://127.0.0.1:"))


class LoopbackContext(zmq.Context):
    _socket_class = LoopbackSocket


zmq.Context = LoopbackContext  # the server looks the class up when main() starts

import fault_drivers  # noqa: E402
from Vesk.Base.servers import ServerRoot  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--slow", type=float, default=0.0)
    parser.add_argument("--die-at", type=int, default=0)
    args = parser.parse_args()
    fault_drivers.STATE["slow"] = args.slow
    fault_drivers.STATE["die_at"] = args.die_at
    server = ServerRoot(args.port)
    for name, cls in (("dev", "Dev"), ("plot", "Plot")):
        server.load({"NAME": name, "MODULE": "fault_drivers", "CLASS": cls,
                     "CREATE_INIT": [], "ACTUAL_INIT": {}}, "")
    print("ready", flush=True)
    server.main()


if __name__ == "__main__":
    main()
