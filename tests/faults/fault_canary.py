"""A module no request may ever make the server import or call: importing it
creates the file named by the environment variable FAULT_CANARY, and
`touch(path)` creates `path`. The hostile-request tests check that neither
file appears."""
import os

if os.environ.get("FAULT_CANARY"):
    open(os.environ["FAULT_CANARY"], "w").close()


def touch(path):
    open(path, "w").close()


class Thing:
    """A class outside the protocol's accepted list."""

    def __init__(self, value=0):
        self.value = value
