"""The decoder tests here use the fault-scenario harness (instrument servers
in their own processes, the decoder host) that lives in tests/faults."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "faults"))
