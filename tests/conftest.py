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


class Planted:
    """Names planted where the package will make a file, as another local
    user could: a link to that user's file (`victim`), an empty folder, or a
    file anyone may write to. `check()` asserts that none of them, nor the
    link's target, was followed, replaced or written to."""

    VICTIM = b"another user's file"

    def __init__(self, folder):
        self.victim = os.path.join(folder, "victim")
        with open(self.victim, "wb") as f:
            f.write(self.VICTIM)
        self.paths = {}

    def plant(self, path, kind):
        if kind == "link":
            os.symlink(self.victim, path)
        elif kind == "dir":
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(b"planted")
            os.chmod(path, 0o666)
        self.paths[path] = kind

    def check(self):
        with open(self.victim, "rb") as f:
            assert f.read() == self.VICTIM
        for path, kind in self.paths.items():
            if kind == "link":
                assert os.readlink(path) == self.victim
            elif kind == "dir":
                assert os.path.isdir(path) and not os.path.islink(path) and os.listdir(path) == []
            else:
                with open(path, "rb") as f:
                    assert f.read() == b"planted"


@pytest.fixture
def planted(tmp_path):
    return Planted(str(tmp_path))
