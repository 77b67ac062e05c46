#!/usr/bin/env bash
# Shows Ordrelay at work: starts the TWS simulator on a free port and Ordrelay
# against it, on a private D-Bus and in a throwaway configuration (your own
# settings, session bus, activation file and running Ordrelay are never
# touched), then runs the Python example so the tables fill. It then prints
# the line that lets a second terminal talk to the demo's Ordrelay, and keeps
# running until Ctrl-C (or until the window is closed). With a display the
# window shows the tables; without one Ordrelay runs --headless and the
# terminal tells the story.
#
# Environment: BUILD (build folder, default build), ORDRELAY_DEMO_WINDOW (the
# program shown with a display, default $BUILD/ordrelay; screenshots.sh puts
# its own there), ORDRELAY_DEMO_HEADLESS=1 (no window even with a display),
# ORDRELAY_DEMO_KEEP=0 (end after the story instead of waiting for Ctrl-C;
# the default when standard input is not a terminal).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD:-build}
[[ $BUILD_DIR = /* ]] || BUILD_DIR=$ROOT/$BUILD_DIR
PYTHON=/usr/bin/python3   # the one with python3-dbus
if [[ -t 0 ]]; then KEEP=${ORDRELAY_DEMO_KEEP:-1}; else KEEP=${ORDRELAY_DEMO_KEEP:-0}; fi

for program in ordrelay twsim; do
    if [[ ! -x $BUILD_DIR/$program ]]; then
        echo "demo: $BUILD_DIR/$program is missing; run 'make' first" >&2
        exit 1
    fi
done

# Everything lives in one temporary folder: configuration, runtime files
# (the single-instance lock), the D-Bus activation file.
DEMO_TMP=$(mktemp -d "${TMPDIR:-/tmp}/ordrelay-demo.XXXXXX")
mkdir -p "$DEMO_TMP/config/Ordrelay" "$DEMO_TMP/run" "$DEMO_TMP/data"
chmod 700 "$DEMO_TMP/run"
export DEMO_TMP XDG_CONFIG_HOME=$DEMO_TMP/config XDG_RUNTIME_DIR=$DEMO_TMP/run XDG_DATA_HOME=$DEMO_TMP/data

BUS_PID=
TWSIM_PID=
ORDRELAY_PID=
stop() {  # stop PID: SIGTERM and wait for it
    if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    trap - EXIT INT TERM
    stop "$ORDRELAY_PID"   # first: it unsubscribes and disconnects cleanly
    stop "$TWSIM_PID"
    # The bus last (it forked, so it is not our child: no wait).
    if [[ -n $BUS_PID ]]; then kill -TERM "$BUS_PID" 2>/dev/null || true; fi
    rm -rf "$DEMO_TMP"
}
trap cleanup EXIT
trap 'echo; echo "demo: ending"; exit 130' INT
trap 'exit 143' TERM

# A private session bus, always: the demo's orders must never reach an
# Ordrelay that you run for real on your own session bus.
BUS_INFO=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$BUS_INFO")
BUS_PID=$(sed -n 2p <<<"$BUS_INFO")
export DBUS_SESSION_BUS_ADDRESS
if [[ -z $DBUS_SESSION_BUS_ADDRESS || ! $BUS_PID =~ ^[0-9]+$ ]]; then
    echo "demo: could not start a private D-Bus daemon" >&2
    exit 1
fi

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
fi

if [[ $KEEP = 1 ]]; then
    echo
    echo "demo: Ordrelay keeps running on the demo's private D-Bus. From a second terminal:"
    echo
    echo "    export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS'"
    echo "    busctl --user call Ordrelay.Application /Application Ordrelay.Application IsConnected"
    echo "    /usr/bin/python3 examples/place_modify_cancel.py"
    echo
    if [[ $WINDOW = 1 ]]; then
        echo "demo: press Ctrl-C here, or close the window, to end the demo"
    else
        echo "demo: press Ctrl-C to end the demo"
    fi
    wait "$ORDRELAY_PID" || true
    ORDRELAY_PID=
elif [[ $WINDOW = 1 ]]; then
    echo
    echo "demo: the window shows the five tables; close it to end the demo"
    wait "$ORDRELAY_PID" || true
    ORDRELAY_PID=
else
    echo
    echo "demo: stopping Ordrelay (it unsubscribes and disconnects first)"
fi
