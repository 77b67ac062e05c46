#!/usr/bin/python3
"""Places a limit order through Ordrelay, watches its status, modifies it,
cancels it, and prints the open positions.

Needs Debian's python3-dbus and a running Ordrelay (or its D-Bus activation
file, written by every ordinary start, so that the call starts it).
"""
import argparse
import sys
import time

import dbus

SERVICE = 'Ordrelay.Application'
PATH = '/Application'
INTERFACE = 'Ordrelay.Application'


def connect(address):
    bus = dbus.bus.BusConnection(address) if address else dbus.SessionBus()
    # introspect=False: dbus-python then takes the argument types from the
    # Python values and lets trailing optional arguments be left out, as
    # Ordrelay allows. With introspection it would insist on all of them.
    obj = bus.get_object(SERVICE, PATH, introspect=False)
    return dbus.Interface(obj, INTERFACE)


def wait_for(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--ticker', default='IBM', help='instrument, e.g. IBM or ESZ0-GLOBEX-FUT')
    parser.add_argument('--quantity', type=int, default=100)
    parser.add_argument('--price', type=float, default=95.5, help='limit price')
    parser.add_argument('--address', help='D-Bus address (default: the session bus)')
    args = parser.parse_args()

    app = connect(args.address)

    state = wait_for('connection', lambda: app.IsConnected() >= 2, 15)
    if not state:
        print('Ordrelay is not connected to TWS (IsConnected = %d)' % app.IsConnected(), file=sys.stderr)
        return 1

    # Ticker, Action, Quantity, Type, LimitPrice, StopPrice, TimeInForce,
    # TransmitFlag; TickSize, Attributes, ParentID, OCAGroup, OCAType,
    # FAParams and Account are left out (step 0.01, default account).
    order_id = app.PlaceOrder(args.ticker, 'BUY', args.quantity, 'LMT', args.price, 0.0, 'DAY', True)
    print('placed order %s' % order_id)

    # Watch it until TWS has taken it (or a few seconds have passed).
    last = None
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        status = app.GetStatus(order_id, 1)  # 1: also look among the executions
        if status != last:
            print('  status: %s' % status)
            last = status
        if status in ('Submitted', 'Filled', 'Cancelled', 'Error'):
            break
        time.sleep(0.2)
    if last == 'Error':
        print('  error: %s' % app.GetLastError(order_id))
        return 1

    # A pending order is modified under its id; a finished one would give a new id.
    new_price = round(args.price - 0.5, 2)
    modified = app.ModifyOrder(order_id, args.ticker, 'BUY', args.quantity, 'LMT', new_price, 0.0, 'DAY', True)
    print('modified order %s to %.2f%s' % (modified, new_price,
                                           '' if modified == order_id else ' (as a new order)'))

    print('cancel sent: %s' % bool(app.CancelOrder(modified)))
    status = wait_for('cancel', lambda: app.GetStatus(modified, 1) in ('Cancelled', 'Filled'), 5)
    print('  status: %s' % app.GetStatus(modified, 1))

    positions = [t for t in app.GetPositionList().split(',') if t]
    print('positions:%s' % ('' if positions else ' none'))
    for ticker in positions:
        size = app.GetPositionSize(ticker)
        cost = app.GetPositionInfo(ticker, 'Avg. Cost')
        pnl = app.GetPositionInfo(ticker, 'Unrealized PNL')
        print('  %-20s %8d  avg. cost %s  unrealized %s' % (ticker, size, cost, pnl))
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except dbus.exceptions.DBusException as e:
        print('D-Bus error: %s: %s' % (e.get_dbus_name(), e.get_dbus_message()), file=sys.stderr)
        sys.exit(1)
