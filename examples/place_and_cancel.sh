#!/bin/sh
# Places a limit order through Ordrelay with busctl, reads its status,
# cancels it and lists the positions. Usage: place_and_cancel.sh [TICKER] [PRICE]
# Set ORDRELAY_BUS to a D-Bus address to use another bus than the session bus.
set -eu
TICKER=${1:-IBM}
PRICE=${2:-95.5}
if [ -n "${ORDRELAY_BUS:-}" ]; then BUS="--address=$ORDRELAY_BUS"; else BUS="--user"; fi

call() {  # call METHOD SIGNATURE ARGS...
    method=$1; shift
    busctl "$BUS" call Ordrelay.Application /Application Ordrelay.Application "$method" "$@"
}

echo "connection state: $(call IsConnected)"
# The eight required arguments; the seven optional ones are left out.
ID=$(call PlaceOrder ssisddsb "$TICKER" BUY 100 LMT "$PRICE" 0 DAY true | sed 's/^s "\(.*\)"$/\1/')
echo "placed order $ID"
sleep 1
echo "status: $(call GetStatus sv "$ID" i 1)"
echo "cancel: $(call CancelOrder s "$ID")"
sleep 1
echo "status: $(call GetStatus sv "$ID" i 1)"
echo "positions: $(call GetPositionList)"
