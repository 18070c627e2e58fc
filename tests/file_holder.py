"""Another program holding a run file open: `held(path, mode)` starts a
process that opens `path` with h5py in `mode` ("r" as the recorded-run viewer
does, "a" as a run's chunk write does) as soon as it can, and keeps it open
until the block ends or the `stdin` of the process it yields is closed."""
import contextlib
import subprocess
import sys

HOLDER = """
import sys, time, h5py
deadline = time.monotonic() + 30
while True:
    try:
        f = h5py.File(sys.argv[1], sys.argv[2])
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.001)
print("held", flush=True)
sys.stdin.read()
f.close()
"""


@contextlib.contextmanager
def held(path, mode="r"):
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), mode], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "held\n", proc.stderr.read()
        yield proc
    finally:
        proc.stdin.close()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
