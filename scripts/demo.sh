#!/usr/bin/env bash
# Shows Ordrelay at work: starts the TWS simulator on a free port and Ordrelay
# against it, in a throwaway configuration (your own settings, activation
# file and running Ordrelay are never touched), then runs the Python example
# so the tables fill. With a display the window stays open until you close
# it; without one Ordrelay runs --headless and the terminal tells the story.
#
# Environment: BUILD (build folder, default build), ORDRELAY_DEMO_WINDOW (the
# program shown with a display, default $BUILD/ordrelay; screenshots.sh puts
# its own there), ORDRELAY_DEMO_HEADLESS=1 (no window even with a display).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD:-build}
[[ $BUILD_DIR = /* ]] || BUILD_DIR=$ROOT/$BUILD_DIR
PYTHON=/usr/bin/python3   # the one with python3-dbus

for program in ordrelay twsim; do
    if [[ ! -x $BUILD_DIR/$program ]]; then
        echo "demo: $BUILD_DIR/$program is missing; run 'make' first" >&2
        exit 1
    fi
done

if [[ -z ${ORDRELAY_DEMO_INNER:-} ]]; then
    # Everything lives in one temporary folder: configuration, runtime files
    # (the single-instance lock), the D-Bus activation file.
    DEMO_TMP=$(mktemp -d "${TMPDIR:-/tmp}/ordrelay-demo.XXXXXX")
    trap 'rm -rf "$DEMO_TMP"' EXIT
    mkdir -p "$DEMO_TMP/config/Ordrelay" "$DEMO_TMP/run" "$DEMO_TMP/data"
    chmod 700 "$DEMO_TMP/run"
    export DEMO_TMP XDG_CONFIG_HOME=$DEMO_TMP/config XDG_RUNTIME_DIR=$DEMO_TMP/run XDG_DATA_HOME=$DEMO_TMP/data
    export ORDRELAY_DEMO_INNER=1 BUILD=$BUILD_DIR
    # A private session bus, always: the demo's orders must never reach an
    # Ordrelay that you run for real on your own session bus.
    status=0
    dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@" || status=$?
    exit $status
fi

# --- inside the private bus ---

TWSIM_PID=
ORDRELAY_PID=
cleanup() {
    trap - EXIT INT TERM
    if [[ -n $ORDRELAY_PID ]] && kill -0 "$ORDRELAY_PID" 2>/dev/null; then
        kill -TERM "$ORDRELAY_PID" 2>/dev/null || true
        wait "$ORDRELAY_PID" 2>/dev/null || true
    fi
    if [[ -n $TWSIM_PID ]] && kill -0 "$TWSIM_PID" 2>/dev/null; then
        kill -TERM "$TWSIM_PID" 2>/dev/null || true
        wait "$TWSIM_PID" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$BUILD_DIR/twsim" --port 0 --no-stdin --accounts DU1234567 >"$DEMO_TMP/twsim.out" 2>"$DEMO_TMP/twsim.err" &
TWSIM_PID=$!
PORT=
for _ in $(seq 100); do
    PORT=$(head -n 1 "$DEMO_TMP/twsim.out" 2>/dev/null || true)
    [[ $PORT =~ ^[0-9]+$ ]] && break
    PORT=
    kill -0 "$TWSIM_PID" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $PORT ]]; then
    echo "demo: the simulator did not start:" >&2
    cat "$DEMO_TMP/twsim.err" >&2
    exit 1
fi
echo "demo: TWS simulator listening on 127.0.0.1:$PORT"

printf '[Settings]\nHost=127.0.0.1\nPort=%s\nMaxErrors=0\n' "$PORT" >"$XDG_CONFIG_HOME/Ordrelay/Ordrelay.ini"

WINDOW=0
if [[ -z ${ORDRELAY_DEMO_HEADLESS:-} && ( -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ) ]]; then
    WINDOW=1
fi

if [[ $WINDOW = 1 ]]; then
    echo "demo: starting Ordrelay with its window"
    ${ORDRELAY_DEMO_WINDOW:-$BUILD_DIR/ordrelay} &
else
    echo "demo: no display; starting Ordrelay --headless (its message log follows on the terminal)"
    "$BUILD_DIR/ordrelay" --headless &
fi
ORDRELAY_PID=$!

"$PYTHON" "$ROOT/scripts/demo_driver.py" wait

shopt -s nullglob
for example in "$ROOT"/examples/*.py; do
    echo
    echo "demo: running $(basename "$example")"
    "$PYTHON" "$example" || echo "demo: $(basename "$example") ended with status $?" >&2
done
"$PYTHON" "$ROOT/scripts/demo_driver.py" fill
"$PYTHON" "$ROOT/scripts/demo_driver.py" story

if [[ $WINDOW = 1 ]]; then
    touch "$DEMO_TMP/filled"   # screenshots.sh waits for this
    echo
    echo "demo: the window shows the five tables; close it to end the demo"
    wait "$ORDRELAY_PID" || true
    ORDRELAY_PID=
else
    echo
    echo "demo: stopping Ordrelay (it unsubscribes and disconnects first)"
fi
