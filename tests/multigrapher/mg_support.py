"""Helpers of the multi-plot tests."""
import os
import subprocess
import sys
import textwrap


def run_python(code):
    """Runs code in a fresh interpreter with this test run's environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
