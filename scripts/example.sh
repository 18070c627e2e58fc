#!/usr/bin/env bash
# Runs the example lab end to end on this machine (set-up included): starts the
# instrument server on a loopback port, runs the experiment (a second run
# appends to the same run file), prints the run file's tree, stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PY="$PWD/.venv/bin/python"
PORT="${VESK_EXAMPLE_PORT:-5555}"
LAB=examples/lab

"$PY" "$LAB/start_server.py" "$PORT" &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true' EXIT

# wait until the server answers (a GET of its port)
"$PY" - "$PORT" <<'PYEOF'
import sys, time
from Vesk.Base.exproot import Root
deadline = time.time() + 30
while True:
    root = Root("127.0.0.1:" + sys.argv[1], TIMEOUT=500)
    try:
        root.qmethod("port")
        break
    except Exception:
        if time.time() > deadline:
            raise
        time.sleep(0.2)
PYEOF

"$PY" "$LAB/run_experiment.py" "$PORT"

# stop the server through the protocol: SET of "STOP" to true
"$PY" - "$PORT" <<'PYEOF'
import sys
from Vesk.Base.exproot import Root
Root("127.0.0.1:" + sys.argv[1]).wmethod("STOP", True)
PYEOF
wait $SERVER
trap - EXIT
echo "run file: $LAB/data/resonator/DATA.hdf5"
