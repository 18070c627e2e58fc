"""The decoder tests here use the fault-scenario harness (instrument servers
in their own processes, the decoder host) that lives in tests/faults."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "faults"))


@pytest.fixture(scope="module")
def host():
    """A decoder host (decoder_support.DecoderHost) for the tests of one module."""
    from decoder_support import DecoderHost

    h = DecoderHost()
    yield h
    h.stop()
