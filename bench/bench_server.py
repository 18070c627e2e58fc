"""Instrument server of the run benchmark: python bench_server.py PORT"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from Vesk.Base.servers import ServerRoot  # noqa: E402

server = ServerRoot(int(sys.argv[1]))
server.load({"NAME": "dev", "MODULE": "bench_drivers", "CLASS": "Dev",
             "CREATE_INIT": [], "ACTUAL_INIT": {}}, "")
server.load({"NAME": "plot", "MODULE": "bench_drivers", "CLASS": "Plot",
             "CREATE_INIT": [], "ACTUAL_INIT": {}}, "")
print("ready", flush=True)
# nobody reads the pipe from here on: what the server prints must not fill it
sys.stdout = open(os.devnull, "w")
server.main()
