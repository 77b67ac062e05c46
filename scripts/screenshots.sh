#!/usr/bin/env bash
# Saves a PNG of each tab of the window, filled with the demo's data, into
# docs/screenshots/ (or the folder given). Runs the demo under Xvfb with a
# window program that photographs itself once the tables are filled.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD:-build}
[[ $BUILD_DIR = /* ]] || BUILD_DIR=$ROOT/$BUILD_DIR
OUT=${1:-$ROOT/docs/screenshots}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

if [[ ! -x $BUILD_DIR/tests/ui/ui_screenshots ]]; then
    echo "screenshots: $BUILD_DIR/tests/ui/ui_screenshots is missing; run 'make' first" >&2
    exit 1
fi
if ! command -v xvfb-run >/dev/null; then
    echo "screenshots: xvfb-run is missing (Debian package xvfb)" >&2
    exit 1
fi

export BUILD=$BUILD_DIR ORDRELAY_SCREENSHOT_DIR=$OUT ORDRELAY_DEMO_WINDOW=$BUILD_DIR/tests/ui/ui_screenshots
unset WAYLAND_DISPLAY QT_QPA_PLATFORM ORDRELAY_DEMO_HEADLESS
xvfb-run -a -s "-screen 0 1280x800x24" bash "$ROOT/scripts/demo.sh" >/dev/null
ls "$OUT"/*.png
