#!/usr/bin/env bash
# Installs what building, testing, benchmarking and fuzzing Ordrelay need.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-dev
    libx11-dev libxtst-dev x11-utils
    python3 python3-dbus python3-gi python3-matplotlib dbus dbus-daemon dbus-x11 libglib2.0-bin systemd libsystemd-dev
    xvfb xauth valgrind
    libsqlite3-dev sqlite3
    libboost1.81-dev nlohmann-json3-dev libssl-dev openssl curl python3-requests python3-websockets
    chromium chromium-driver python3-selenium
    openjdk-17-jdk-headless openjdk-17-jre openbox
    locales-all
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
