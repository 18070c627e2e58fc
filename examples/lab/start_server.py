"""Start script of the example lab's instrument server.

    python start_server.py PORT

lab_windows.py starts the same server with the plot windows open.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

from Vesk.Base.servers import ServerRoot  # noqa: E402


def build_server(port, lab=HERE):
    """The server on `port` of the lab in folder `lab` (this lab by default),
    its drivers loaded from lab/devices with lab/drivers importable; `main()`
    serves."""
    drivers = os.path.join(lab, "drivers")
    if drivers not in sys.path:
        sys.path.insert(0, drivers)
    server = ServerRoot(port)
    # a GET of "pid" answers with this process's id, so that a caller can tell
    # this server from another one on the same port
    server.pid = os.getpid()
    server.load_dir(os.path.join(lab, "devices"))
    return server


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 5555
    server = build_server(port)
    print("serving on port", port, flush=True)
    server.main()
    print("server stopped", flush=True)


if __name__ == "__main__":
    main()
