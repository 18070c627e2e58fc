"""Start script of an instrument server, as start_server.py, that can lose
its standard output while it serves:
    python survival_server.py PORT DESCRIPTION_DIR [--close-stdout]
With --close-stdout the script closes sys.stdout before it calls main()."""
import sys

from Vesk.Base.servers import ServerRoot

if __name__ == "__main__":
    server = ServerRoot(int(sys.argv[1]))
    server.load_dir(sys.argv[2])
    print("serving", flush=True)
    if "--close-stdout" in sys.argv[3:]:
        sys.stdout.close()
    server.main()
