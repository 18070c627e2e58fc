"""scripts/setup.sh: the build log it names on screen is where it says, after
a build that succeeds and after one that fails. The install step runs a
stand-in for the venv's python that prints like pip's build."""
import os
import re
import shutil
import stat
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP = os.path.join(ROOT, "scripts", "setup.sh")

FAKE_PYTHON = """#!/bin/sh
echo "[ 50%] Building CXX object src/core/a.cpp.o"
echo "some compiler chatter"
[ "$VESK_FAKE_STATUS" = 0 ] && echo "Successfully installed vesk-0"
exit "$VESK_FAKE_STATUS"
"""


def packages_missing():
    text = open(SETUP).read()
    names = re.findall(r"^\s+((?:[\w.+-]+ ?)+)$", text.split("PACKAGES=(", 1)[1].split(")", 1)[0], re.M)
    names = " ".join(names).split() + ["python3-pymeasure"]
    if shutil.which("dpkg-query") is None:
        return names
    return [n for n in names if "install ok installed" not in subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", n], capture_output=True, text=True).stdout]


@pytest.mark.parametrize("status", [0, 1])
def test_the_named_build_log_stays(tmp_path, status):
    if packages_missing():
        pytest.skip("the set-up would install Debian packages first")
    (tmp_path / "scripts").mkdir()
    shutil.copy(SETUP, tmp_path / "scripts" / "setup.sh")
    venv_python = tmp_path / ".venv" / "bin" / "python"
    venv_python.parent.mkdir(parents=True)
    venv_python.write_text(FAKE_PYTHON)
    venv_python.chmod(venv_python.stat().st_mode | stat.S_IXUSR)
    env = dict(os.environ, VESK_FAKE_STATUS=str(status), TMPDIR=str(tmp_path))
    out = subprocess.run(["bash", str(tmp_path / "scripts" / "setup.sh")], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == status, out.stderr
    named = re.findall(r"full log: (\S+)\)", out.stdout)
    assert len(named) == 1, out.stdout
    log = named[0]
    assert os.path.isfile(log), out.stdout
    assert "some compiler chatter" in open(log).read()
    assert "[ 50%] Building CXX object" in out.stdout and "some compiler chatter" not in out.stdout
