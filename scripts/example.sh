#!/usr/bin/env bash
# Runs the example lab end to end on this machine (set-up included): starts the
# instrument server on a port of its own (5555, or VESK_EXAMPLE_PORT) with the
# multi-plot and the live plot window open, runs the experiment (a second run
# appends to the same run file) and prints the run file's tree, opens the run
# in the recorded-run viewer, which replots it from the code stored in the run
# file, and stops the server, which closes the plot windows.
#
# With a display the windows are on screen, and the script goes on when the
# viewer is closed. Without one (no DISPLAY, or QT_QPA_PLATFORM=offscreen)
# they run offscreen and the viewer closes by itself. Either way
# the windows write their pictures beside the run file (multi-plot.png,
# live-plot.png, viewer.png); the script prints their paths and copies the
# multi-plot picture to docs/example-multi-plot.png.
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

OUT=$(mktemp)  # the experiment's output; its time tells this run's pictures
"$PY" "$LAB/lab_windows.py" serve "$PORT" &
SERVER=$!
# whatever happens, our own server (and no other process) is ended
trap 'kill "$SERVER" 2>/dev/null || true; rm -f "$OUT"' EXIT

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
"$PY" "$LAB/run_experiment.py" "$PORT" | tee "$OUT"
RUN_FILE=$(sed -n 's/^run file: \(.*\) LOG_[0-9]*$/\1/p' "$OUT" | tail -n 1)
RUN_DIR=$(dirname "$RUN_FILE")

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  echo "example.sh: close the viewer window to end the example"
fi
"$PY" "$LAB/lab_windows.py" replot "$RUN_FILE"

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
echo "run file: $RUN_FILE"
# the pictures of this run (newer than $OUT, made before the server started)
for picture in multi-plot live-plot viewer; do
  if [ "$RUN_DIR/$picture.png" -nt "$OUT" ]; then
    echo "picture: $RUN_DIR/$picture.png"
  fi
done
if [ "$RUN_DIR/multi-plot.png" -nt "$OUT" ]; then
  mkdir -p docs
  cp "$RUN_DIR/multi-plot.png" docs/example-multi-plot.png
  echo "picture: $PWD/docs/example-multi-plot.png"
fi
rm -f "$OUT"
