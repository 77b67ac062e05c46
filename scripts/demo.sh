#!/usr/bin/env bash
echo "demo: the simulator and the window are not built yet" >&2
exit 1
