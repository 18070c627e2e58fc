"""Helpers of the example tests: a free port and a headless environment for
the windows' processes."""
import os
import socket


def free_port():
    """A TCP port nothing listens on, on any interface (at the moment of the call)."""
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def headless_env(**extra):
    """The environment with Qt's offscreen platform and no display."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", **extra)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env
