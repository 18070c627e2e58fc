import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
# pytest-qt binds the Qt that is already loaded or else the first it finds
# (PyQt6 is installed too); the package's widgets are PyQt5 ones
os.environ.setdefault("PYTEST_QT_API", "pyqt5")

import gc

import pytest

_WINDOW_TESTS = ("multigrapher", "liveplot", "log_viewer")


@pytest.fixture(autouse=True)
def _collect_earlier_widgets(request):
    """Plot widgets print a line when they are freed; collect what earlier
    tests left behind before a window test starts, so those lines never land
    in the output the test captures."""
    if any(part in _WINDOW_TESTS for part in request.path.parts):
        gc.collect()
    yield
