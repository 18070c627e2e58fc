import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
# pytest-qt binds the Qt that is already loaded or else the first it finds
# (PyQt6 is installed too); the package's widgets are PyQt5 ones
os.environ.setdefault("PYTEST_QT_API", "pyqt5")
