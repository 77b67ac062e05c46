#!/bin/sh
# Places a market order through Ordrelay and waits for its fill by signal
# (gdbus monitor), without asking again and again.
# Usage: wait_for_fill.sh [TICKER] [ACTION] [QUANTITY]
# Set ORDRELAY_BUS to a D-Bus address to use another bus than the session bus.
set -eu
TICKER=${1:-IBM}
ACTION=${2:-BUY}
QUANTITY=${3:-100}
if [ -n "${ORDRELAY_BUS:-}" ]; then
    GBUS="--address=$ORDRELAY_BUS"; BUS="--address=$ORDRELAY_BUS"
else
    GBUS="--session"; BUS="--user"
fi

dir=$(mktemp -d)
trap 'kill "$monitor" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/signals"
# Subscribe first, then place: no change can slip in between. The monitor's
# first line comes once it is listening.
gdbus monitor "$GBUS" --dest Ordrelay.Application --object-path /Application >"$dir/signals" &
monitor=$!
exec 3<"$dir/signals"
read -r _ <&3

ID=$(busctl "$BUS" call Ordrelay.Application /Application Ordrelay.Application \
         PlaceOrder ssisddsb "$TICKER" "$ACTION" "$QUANTITY" MKT 0 0 DAY true | sed 's/^s "\(.*\)"$/\1/')
echo "placed order $ID"
# Lines look like: /Application: Ordrelay.Application.OrderChanged ('7', 'Filled', 100, 0, 101.25, '')
while read -r line <&3; do
    case $line in
    *".OrderChanged ('$ID', 'Filled',"*) echo "$line"; exit 0 ;;
    *".OrderChanged ('$ID', 'Cancelled',"* | *".OrderChanged ('$ID', 'Inactive',"* | \
    *".OrderChanged ('$ID', 'Error',"*) echo "$line"; exit 1 ;;
    *".OrderChanged ('$ID',"* | *".ExecutionAdded ('$ID',"*) echo "$line" ;;
    esac
done
exit 1
