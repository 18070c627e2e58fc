"""Fixtures of the driver tests: `instruments(**kw)` makes a line instrument
(tests/servers/drivers/late_instrument.py) on 127.0.0.1 with those options;
every one made is closed at the end of the test."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "servers" / "drivers"))

from late_instrument import LateInstrument  # noqa: E402


@pytest.fixture
def instruments():
    made = []

    def make(**kw):
        inst = LateInstrument(**kw)
        made.append(inst)
        return inst

    yield make
    for inst in made:
        inst.close()
