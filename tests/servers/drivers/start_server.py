"""Start script of an instrument server, as a lab would write one:
    python start_server.py PORT DESCRIPTION_DIR
"""
import sys

from Vesk.Base.servers import ServerRoot

if __name__ == "__main__":
    server = ServerRoot(int(sys.argv[1]))
    server.load_dir(sys.argv[2])
    print("serving", flush=True)
    server.main()
    print("stopped", flush=True)
