#!/usr/bin/env bash
# Runs the example lab end to end on this machine (set-up included): starts the
# instrument server on a port of its own (5555, or VESK_EXAMPLE_PORT), runs the
# experiment (a second run appends to the same run file), prints the run
# file's tree, stops the server.
#
# It refuses a port that is already in use, makes sure that the server it talks
# to is the one it started (that server answers a GET of "pid" with its process
# id), and only ever stops that server.
#
# VESK_PYTHON=/path/to/python runs with that interpreter (which must import
# Vesk) and skips the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
PORT="${VESK_EXAMPLE_PORT:-5555}"
LAB=examples/lab

port_free() {
  # the server binds every interface: the port must be free on all of them
  "${1}" - "$PORT" <<'PYEOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # connections left waiting do not count
try:
    s.bind(("", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
PYEOF
}

refuse_busy_port() {
  if ! port_free "$1"; then
    echo "example.sh: port $PORT is already in use (another instrument server?);" \
         "nothing was started or stopped. Choose another port: VESK_EXAMPLE_PORT=5600 scripts/example.sh" >&2
    exit 1
  fi
}

if [ -z "${VESK_PYTHON:-}" ]; then
  refuse_busy_port /usr/bin/python3   # before the set-up, which may take minutes
  scripts/setup.sh
fi
PY="${VESK_PYTHON:-$PWD/.venv/bin/python}"
refuse_busy_port "$PY"

"$PY" "$LAB/start_server.py" "$PORT" &
SERVER=$!
# whatever happens, our own server (and no other process) is ended
trap 'kill "$SERVER" 2>/dev/null || true' EXIT

alive() { kill -0 "$SERVER" 2>/dev/null; }

# Asks the server on the port for its process id. Exit status: 0 ours,
# 3 another process's, 4 no answer.
whose_server() {
  "$PY" - "$PORT" "$SERVER" "$1" <<'PYEOF'
import sys
import zmq
from Vesk.Base.exproot import Root
port, ours, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    pid = Root("127.0.0.1:" + port, TIMEOUT=timeout).qmethod("pid")
except zmq.Again:
    sys.exit(4)
sys.exit(0 if pid == ours else 3)
PYEOF
}

# wait until our server answers
deadline=$((SECONDS + 60))
while true; do
  if ! alive; then
    echo "example.sh: the instrument server ended before it answered (see its output above)" >&2
    exit 1
  fi
  status=0
  whose_server 500 || status=$?
  if [ "$status" -eq 0 ]; then break; fi
  if [ "$status" -eq 3 ]; then
    echo "example.sh: another process answers on port $PORT; stopping" >&2
    exit 1
  fi
  if [ "$SECONDS" -gt "$deadline" ]; then
    echo "example.sh: the instrument server did not answer within 60 s" >&2
    exit 1
  fi
  sleep 0.2
done

if ! alive; then
  echo "example.sh: the instrument server has ended; the experiment is not run" >&2
  exit 1
fi
"$PY" "$LAB/run_experiment.py" "$PORT"

# stop our server through the protocol (SET of "STOP" to true), only once it
# has said that it is ours; the trap ends it otherwise
if alive && whose_server 2000; then
  "$PY" - "$PORT" <<'PYEOF'
import sys
from Vesk.Base.exproot import Root
Root("127.0.0.1:" + sys.argv[1], TIMEOUT=2000).wmethod("STOP", True)
PYEOF
  wait "$SERVER" || true
else
  kill "$SERVER" 2>/dev/null || true  # our own process, by its id
fi
trap - EXIT
echo "run file: $LAB/data/resonator/DATA.hdf5"
