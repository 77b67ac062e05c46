#!/usr/bin/python3
"""Places a market order through Ordrelay and waits for its fill by signal,
without asking again and again: OrderChanged tells each change of the
order's status or fill, ExecutionAdded each execution.

    /usr/bin/python3 examples/wait_for_fill.py [TICKER] [ACTION] [QUANTITY]

Set ORDRELAY_BUS to a D-Bus address to use another bus than the session bus
(the demo's, say). Needs Debian's python3-dbus and python3-gi.
"""
import os
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ticker = sys.argv[1] if len(sys.argv) > 1 else 'IBM'
action = sys.argv[2] if len(sys.argv) > 2 else 'BUY'
quantity = int(sys.argv[3]) if len(sys.argv) > 3 else 100

DBusGMainLoop(set_as_default=True)
address = os.environ.get('ORDRELAY_BUS')
bus = dbus.bus.BusConnection(address) if address else dbus.SessionBus()
app = dbus.Interface(bus.get_object('Ordrelay.Application', '/Application', introspect=False),
                     'Ordrelay.Application')
loop = GLib.MainLoop()
order = {'id': None, 'outcome': 1}


def order_changed(order_id, status, filled, remaining, avg_price, last_error):
    if order_id != order['id']:
        return
    print('order %s: %s, %d filled, %d remaining, average %s %s' %
          (order_id, status, filled, remaining, avg_price, last_error))
    if status == 'Filled':
        order['outcome'] = 0
        loop.quit()
    elif status in ('Cancelled', 'ApiCancelled', 'Inactive', 'Error'):
        loop.quit()


def execution_added(order_id, exec_id, side, shares, price, time):
    if order_id == order['id']:
        print('execution %s: %s %d at %s (%s)' % (exec_id, side, shares, price, time))


def connection_changed(state, text):
    if state < 2 and order['id'] is not None:
        print('connection lost: %s' % text)  # Ordrelay connects again by itself


# Subscribe first, then place: no change can slip in between. Signals that
# come while PlaceOrder waits for its reply are handled once the loop runs.
for name, handler in (('OrderChanged', order_changed), ('ExecutionAdded', execution_added),
                      ('ConnectionChanged', connection_changed)):
    bus.add_signal_receiver(handler, signal_name=name, dbus_interface='Ordrelay.Application',
                            path='/Application')

if app.IsConnected() < 2:
    sys.exit('Ordrelay is not connected to TWS')
order['id'] = str(app.PlaceOrder(ticker, action, quantity, 'MKT', 0.0, 0.0, 'DAY', True))
print('placed order %s' % order['id'])
loop.run()
sys.exit(order['outcome'])
