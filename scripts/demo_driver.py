#!/usr/bin/python3
"""Drives the demo's Ordrelay over D-Bus: waits until it serves and is
connected, adds a few orders so every table has rows, and tells what the
tables hold. Used by demo.sh and screenshots.sh; talks only to the bus in
DBUS_SESSION_BUS_ADDRESS (the demo's private bus)."""
import sys
import time

import dbus

SERVICE = 'Ordrelay.Application'
PATH = '/Application'
INTERFACE = 'Ordrelay.Application'
STATES = {0: 'closed', 1: 'connecting', 2: 'connected', 3: 'connected (TWS has spoken)'}


def text(value):
    """A result as the tables show it: numbers in %g, no negative zero."""
    if isinstance(value, float):
        return '%g' % (value + 0.0 if value != 0 else 0.0)
    return str(value)


def app_proxy():
    bus = dbus.SessionBus()
    return bus, dbus.Interface(bus.get_object(SERVICE, PATH, introspect=False), INTERFACE)


def wait_ready(timeout=30):
    bus = dbus.SessionBus()
    deadline = time.monotonic() + timeout
    while not bus.name_has_owner(SERVICE):
        if time.monotonic() > deadline:
            print('demo: Ordrelay did not appear on the bus', file=sys.stderr)
            return 1
        time.sleep(0.2)
    _, app = app_proxy()
    while app.IsConnected() < 2:
        if time.monotonic() > deadline:
            print('demo: Ordrelay did not connect to the simulator', file=sys.stderr)
            return 1
        time.sleep(0.2)
    print('demo: Ordrelay is connected to the simulator (IsConnected = %d)' % app.IsConnected())
    return 0


def fill():
    _, app = app_proxy()
    print('\ndemo: more orders, so that every table has rows')
    for ticker, action, quantity in (('MSFT', 'BUY', 200), ('AAPL', 'BUY', 150), ('XOM', 'SELL', 100),
                                     ('IBM', 'BUY', 300)):
        order_id = app.PlaceOrder(ticker, action, quantity, 'MKT', 0.0, 0.0, 'DAY', True)
        print('  market %-4s %-4s %4d   -> order %s' % (action, ticker, quantity, order_id))
    working = app.PlaceOrder('GE', 'BUY', 100, 'LMT', 1.25, 0.0, 'GTC', True)
    print('  limit  BUY  GE    100 at 1.25 (stays working) -> order %s' % working)
    held = app.PlaceOrder('INTC', 'BUY', 400, 'LMT', 2.10, 0.0, 'DAY', False)
    print('  limit  BUY  INTC  400 at 2.10, not transmitted -> order %s' % held)
    # A cancel for an order TWS does not know: its error shows in the message log.
    app.CancelOrder('999999')
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        if app.GetStatus(working, 1) == 'Submitted' and all(
                app.GetPositionSize(t) for t in ('MSFT', 'AAPL', 'XOM', 'IBM')):
            break
        time.sleep(0.25)
    time.sleep(1.5)  # account and portfolio updates follow the last fill
    return 0


def story():
    _, app = app_proxy()
    print('\n==== What the tables hold ====')
    print('connection: %s' % STATES.get(int(app.IsConnected()), '?'))

    pending = [i for i in app.GetPendingList(0, '').split(',') if i]
    print('\nPending orders (%d):' % len(pending))
    for order_id in pending:
        print('  %-6s %-18s %s' % (order_id, app.GetStatus(order_id, 0), app.GetLastError(order_id)))

    executions = [i for i in app.GetExecList(0, '').split(',') if i]
    print('\nExecutions (%d):' % len(executions))
    for order_id in executions:
        info = [text(app.GetExecInfo(order_id, field)) for field in ('Action', 'Symbol')]
        info.append(app.GetStatus(order_id, 1) or '-')  # text, also when the cell is still empty
        info += [text(app.GetExecInfo(order_id, field)) for field in ('Filled', 'Remaining', 'Avg. Price')]
        print('  %-6s %-4s %-5s %-17s filled %-5s remaining %-5s avg. %s' % tuple([order_id] + info))

    positions = [t for t in app.GetPositionList().split(',') if t]
    print('\nPortfolio (%d):' % len(positions))
    for ticker in positions:
        print('  %-8s %6d   mkt. price %-9s unrealized PNL %s' % (
            ticker, app.GetPositionSize(ticker), text(app.GetPositionInfo(ticker, 'Mkt. Price')),
            text(app.GetPositionInfo(ticker, 'Unrealized PNL'))))

    print('\nAccount information:')
    for name in ('NetLiquidation', 'TotalCashValue', 'GrossPositionValue', 'BuyingPower'):
        print('  %-20s %s' % (name, app.GetAccountValue(name)))

    print('\nNewest message: %s' % app.GetLastError('0'))
    return 0


if __name__ == '__main__':
    command = sys.argv[1] if len(sys.argv) > 1 else ''
    actions = {'wait': wait_ready, 'fill': fill, 'story': story}
    if command not in actions:
        print('usage: demo_driver.py wait|fill|story', file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(actions[command]())
    except dbus.exceptions.DBusException as e:
        print('demo: D-Bus error: %s: %s' % (e.get_dbus_name(), e.get_dbus_message()), file=sys.stderr)
        sys.exit(1)
