import os
import subprocess
import sys
import textwrap

import pytest

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PyQt5 import QtWidgets  # noqa: E402  (PyQt5 before pyqtgraph)


def run_python(code):
    """Runs code in a fresh interpreter with this test run's environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)


@pytest.fixture
def fresh_python():
    return run_python
