#!/usr/bin/python3
"""End to end: a real ordrelay --headless and twsim on a private bus, driven
by dbus-python, busctl and gdbus as a trader's script would drive them.

    automation_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import math
import os
import socket
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import (INTERFACE, INVALID_ARGS, PATH, SERVICE, Ordrelay, PrivateBus, Sandbox,  # noqa: E402
                                Twsim, run_tests, wait_until)

ORDRELAY = None
TWSIM = None


class Running(unittest.TestCase):
    """twsim, a private bus and ordrelay connected to twsim, for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.twsim = Twsim(TWSIM, '--tick-ms', '50')
        cls.sandbox = Sandbox(cls.twsim.port)
        cls.bus = PrivateBus(cls.sandbox.env)
        env = dict(cls.sandbox.env, DBUS_SESSION_BUS_ADDRESS=cls.bus.address)
        cls.ordrelay = Ordrelay(ORDRELAY, env)
        try:
            wait_until(lambda: cls.bus.connection.name_has_owner(SERVICE), what='the bus name')
            cls.app = cls.bus.app()
            wait_until(lambda: cls.app.IsConnected() >= 2, what='the connection to twsim')
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.ordrelay.stop()
        cls.bus.stop()
        cls.twsim.stop()
        cls.sandbox.remove()

    def assertInvalidArgs(self, call, *fragments):
        with self.assertRaises(dbus.exceptions.DBusException) as raised:
            call()
        self.assertEqual(raised.exception.get_dbus_name(), INVALID_ARGS, raised.exception.get_dbus_message())
        for fragment in fragments:
            self.assertIn(fragment, raised.exception.get_dbus_message())

    def book_order(self, order_id, **expected):
        """Waits until twsim's book shows the order with the expected fields."""
        def matches():
            order = self.twsim.orders().get(int(order_id))
            return order if order and all(order[k] == str(v) for k, v in expected.items()) else None
        try:
            return wait_until(matches, what='order %s with %r in the book' % (order_id, expected))
        except AssertionError as e:
            raise AssertionError('%s; the book has %r, Ordrelay shows %r with the error %r' % (
                e, self.twsim.orders().get(int(order_id)), self.app.GetStatus(order_id, 1),
                self.app.GetLastError(order_id))) from None

    def tool(self, *argv):
        return subprocess.run(list(argv), capture_output=True, text=True, timeout=20,
                              env=dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address))


class MethodsEndToEnd(Running):

    def test_introspection_describes_all_22_methods(self):
        obj = self.bus.connection.get_object(SERVICE, PATH, introspect=False)
        xml = obj.Introspect(dbus_interface='org.freedesktop.DBus.Introspectable')
        iface = [i for i in ET.fromstring(xml).findall('interface') if i.get('name') == INTERFACE]
        self.assertEqual(len(iface), 1)
        methods = {m.get('name'): m for m in iface[0].findall('method')}
        self.assertEqual(len(methods), 22)
        args = [(a.get('name'), a.get('type'), a.get('direction')) for a in methods['PlaceOrder'].findall('arg')]
        self.assertEqual(args, [('Ticker', 's', 'in'), ('Action', 's', 'in'), ('Quantity', 'i', 'in'),
                                ('Type', 's', 'in'), ('LimitPrice', 'd', 'in'), ('StopPrice', 'd', 'in'),
                                ('TimeInForce', 's', 'in'), ('TransmitFlag', 'b', 'in'), ('TickSize', 'v', 'in'),
                                ('Attributes', 'v', 'in'), ('ParentID', 'v', 'in'), ('OCAGroup', 'v', 'in'),
                                ('OCAType', 'v', 'in'), ('FAParams', 'v', 'in'), ('Account', 'v', 'in'),
                                ('Result', 's', 'out')])
        busctl = self.tool('busctl', '--address=' + self.bus.address, 'introspect', SERVICE, PATH, INTERFACE)
        self.assertEqual(busctl.returncode, 0, busctl.stderr)
        self.assertRegex(busctl.stdout, r'\.PlaceOrder\s+method\s+ssisddsbvvvvvvv\s+s')
        self.assertRegex(busctl.stdout, r'\.GetExecInfo\s+method\s+ss\s+v')
        self.assertRegex(busctl.stdout, r'\.Reconnect\s+method\s+-\s+-')
        gdbus = self.tool('gdbus', 'introspect', '--address', self.bus.address, '--dest', SERVICE,
                          '--object-path', PATH)
        self.assertEqual(gdbus.returncode, 0, gdbus.stderr)
        self.assertIn('in  v CheckExecutions', gdbus.stdout)

    def test_limit_order_placed_transmitted_modified_cancelled(self):
        app = self.app
        order_id = app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.5, 0.0, 'DAY', False)  # far below the market
        self.assertIsInstance(order_id, dbus.String)
        self.assertTrue(order_id.isdigit())
        self.book_order(order_id, status='Inactive', action='BUY', totalQty=100, type='LMT', symbol='IBM')
        self.assertTrue(app.IsOrderPending(order_id))
        self.assertIn(order_id, app.GetPendingList(0, 'NotYetTransmitted').split(','))
        self.assertIn('IBM-SMART-STK', app.GetPendingList(1, '').split(','))

        self.assertEqual(app.Transmit(order_id), 1)
        self.book_order(order_id, status='Submitted')
        wait_until(lambda: app.GetStatus(order_id) == 'Submitted', what='Submitted')
        self.assertEqual(app.Transmit(order_id), 0)  # no longer untransmitted

        self.assertEqual(app.ModifyOrder(order_id, 'IBM', 'BUY', 200, 'LMT', 1.25, 0.0, 'DAY', True), order_id)
        self.book_order(order_id, totalQty=200, status='Submitted')

        self.assertIs(bool(app.CancelOrder(order_id)), True)
        self.book_order(order_id, status='Cancelled')
        wait_until(lambda: app.GetStatus(order_id, 1) == 'Cancelled', what='Cancelled')
        self.assertFalse(app.IsOrderPending(order_id))
        self.assertFalse(app.CancelOrder('999999'))  # no row

    def test_market_order_fills_and_positions_follow(self):
        app = self.app
        order_id = app.PlaceOrder('MSFT', 'BUY', 10, 'MKT', 0.0, 0.0, 'DAY', True)
        self.book_order(order_id, status='Filled', filled=10)
        wait_until(lambda: app.GetStatus(order_id, 1) == 'Filled', what='Filled')
        self.assertIn(order_id, app.GetExecList(0, 'filled').split(','))

        status = app.GetExecInfo(order_id, 'Status')
        self.assertIsInstance(status, dbus.String)
        self.assertEqual((status, status.variant_level), ('Filled', 1))
        filled = app.GetExecInfo(order_id, 'Filled')
        self.assertIsInstance(filled, dbus.Double)
        self.assertEqual(filled, 10.0)
        self.assertEqual(app.GetExecInfo(order_id, 'Order ID'), float(order_id))
        self.assertEqual(app.GetExecInfo(order_id, 'No such column'), '')

        wait_until(lambda: app.GetPositionSize('MSFT') == 10, what='the MSFT position')
        self.assertIn('MSFT', app.GetPositionList().split(','))
        position = app.GetPositionInfo('msft', 'POSITION')
        self.assertIsInstance(position, dbus.Double)
        self.assertEqual(position, 10.0)
        self.assertEqual(app.GetPositionInfo('NOSUCH', 'Position'), '')
        wait_until(lambda: app.GetAccountValue('NetLiquidation') != '', what='NetLiquidation')

        self.assertGreaterEqual(app.CloseAllOpenPositions('MSFT'), 1)
        wait_until(lambda: self.twsim.positions().get('MSFT', 0) == 0, what='the MSFT position closed at twsim')
        wait_until(lambda: app.GetPositionSize('MSFT') == 0, what='the MSFT position gone')
        sells = [o for o in self.twsim.orders().values() if o['symbol'] == 'MSFT' and o['action'] == 'SELL']
        self.assertEqual([(o['totalQty'], o['type']) for o in sells], [('10', 'MKT')])

    def test_accounts_lists_sleep_and_reconnect(self):
        app = self.app
        self.assertIs(bool(app.SetAccount('DU1234567')), True)
        first = app.PlaceOrder('AAPL', 'BUY', 5, 'LMT', 1.0, 0.0, 'DAY', True)  # far from the market
        second = app.PlaceOrder('AAPL', 'SELL', 5, 'LMT', 99999.0, 0.0, 'GTC', True)
        self.book_order(first, account='DU1234567', status='Submitted')
        self.book_order(second, status='Submitted')
        self.assertIs(bool(app.SetInfoAccount('DU1234567')), True)

        count = app.CancelAllPendingOrders('AAPL')
        self.assertIsInstance(count, dbus.Int32)
        self.assertGreaterEqual(count, 2)
        self.book_order(first, status='Cancelled')
        self.book_order(second, status='Cancelled')

        self.assertNotEqual(app.GetLastError('0'), '')  # the newest message of the log
        self.assertIsNone(app.ClearList(4))
        self.assertEqual(app.GetLastError('0'), '')
        self.assertIsNone(app.ClearList(7))  # empties nothing

        started = time.monotonic()
        self.assertIsNone(app.Sleep(300))
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

        self.assertIn(app.IsConnected(), (2, 3))
        self.assertIsNone(app.Reconnect())
        wait_until(lambda: app.IsConnected() >= 2, what='the connection after Reconnect')
        self.assertIsInstance(app.CancelAllPendingOrders(), dbus.Int32)  # the Ticker left out

    def test_arguments_of_any_basic_type_or_variants(self):
        call = self.bus.call
        # Everything as text.
        order_id = call('PlaceOrder', 'ssssssss', ['IBM', 'BUY', '7', 'LMT', '95.5', '0', 'DAY', 'false'])
        self.book_order(order_id, totalQty=7, status='Inactive')
        # Everything in variants, with assorted integer types.
        args = [dbus.String('IBM', variant_level=1), dbus.String('BUY', variant_level=1),
                dbus.Byte(8, variant_level=1), dbus.String('LMT', variant_level=1),
                dbus.Int64(95, variant_level=1), dbus.UInt16(0, variant_level=1),
                dbus.String('DAY', variant_level=1), dbus.Int32(0, variant_level=1)]
        order_id = call('PlaceOrder', 'vvvvvvvv', args)
        self.book_order(order_id, totalQty=8)
        for code, value in [('n', 9), ('q', 10), ('u', 11), ('x', 12), ('t', 13), ('d', 14.0)]:
            order_id = call('PlaceOrder', 'ss' + code + 'sddsb', ['IBM', 'BUY', value, 'LMT', 95.5, 0.0, 'DAY', False])
            self.book_order(order_id, totalQty=value if code != 'd' else 14)
        # Optional arguments given, the numbers for texts and texts for numbers.
        order_id = call('PlaceOrder', 'ssisddsbvvvvvvv', ['IBM', 'BUY', 15, 'LMT', 95.5, 0.0, 'DAY', False,
                                                          dbus.String('2500', variant_level=1),
                                                          dbus.String('', variant_level=1),
                                                          dbus.Int32(0, variant_level=1),
                                                          dbus.String('', variant_level=1),
                                                          dbus.String('0', variant_level=1),
                                                          dbus.String('', variant_level=1),
                                                          dbus.String('DU1234567', variant_level=1)])
        self.book_order(order_id, totalQty=15, account='DU1234567')
        self.assertEqual(call('GetStatus', 'sv', [order_id, dbus.Boolean(True, variant_level=1)]),
                         'NotYetTransmitted')
        self.assertEqual(call('getstatus', 'ix', [int(order_id), 0]), 'NotYetTransmitted')  # name case ignored
        # No ticker and an empty ticker both mean every order (the count is the table's rows,
        # which the sweep may change between two calls).
        self.assertGreaterEqual(call('CancelAllPendingOrders', 's', ['']), 1)
        self.assertGreaterEqual(call('CancelAllPendingOrders', '', []), 0)
        self.book_order(order_id, status='Cancelled')

    def test_malformed_calls_are_refused_without_harm(self):
        before = self.twsim.orders()
        base = ['IBM', 'BUY', 100, 'LMT', 95.5, 0.0, 'DAY', True]
        cases = [
            ('PlaceOrder', 'ssisdds', base[:7], ['PlaceOrder', 'TransmitFlag']),
            ('PlaceOrder', '', [], ['PlaceOrder', 'Ticker']),
            ('PlaceOrder', 'ssisddsb' + 'v' * 8, base + [dbus.Int32(1, variant_level=1)] * 8, ['at most 15']),
            ('PlaceOrder', 'ssssddsb', ['IBM', 'BUY', 'abc', 'LMT', 95.5, 0.0, 'DAY', True], ['Quantity']),
            ('PlaceOrder', 'ssxsddsb', ['IBM', 'BUY', 2 ** 40, 'LMT', 95.5, 0.0, 'DAY', True], ['Quantity']),
            ('PlaceOrder', 'ssisddsb', ['IBM', 'BUY', 100, 'LMT', math.nan, 0.0, 'DAY', True], ['LimitPrice']),
            ('PlaceOrder', 'assisddsb', [['IBM'], 'BUY', 100, 'LMT', 95.5, 0.0, 'DAY', True], ['Ticker']),
            ('PlaceOrder', 'ss(ii)sddsb', ['IBM', 'BUY', (1, 2), 'LMT', 95.5, 0.0, 'DAY', True], ['Quantity']),
            ('PlaceOrder', 'ssisddsbai', base + [[1, 2]], ['TickSize']),
            ('PlaceOrder', 'ssisddsbv', base + [dbus.Array([1], signature='i', variant_level=1)], ['TickSize']),
            ('PlaceOrder', 'ssisddsb', ['I' * 1000000] + base[1:], ['Ticker', 'too long']),
            ('ModifyOrder', 'sssisdds', ['1'] + base[:7], ['ModifyOrder', 'TransmitFlag']),
            ('IsConnected', 's', ['x'], ['IsConnected', 'no arguments']),
            ('GetStatus', 'sa{sv}', ['1', {'a': dbus.Int32(1, variant_level=1)}], ['CheckExecutions']),
            ('Sleep', 's', ['soon'], ['Milliseconds']),
            ('Sleep', 'i', [2147483647], ['Milliseconds', 'at most 30000 ms']),
            ('ClearList', 'd', [math.inf], ['Index']),
            ('SetAccount', 'as', [['U1', 'U2']], ['Account']),
        ]
        for method, signature, args, fragments in cases:
            with self.subTest(method=method, signature=signature):
                self.assertInvalidArgs(lambda: self.bus.call(method, signature, args), *fragments)
        with self.assertRaises(dbus.exceptions.DBusException) as raised:
            self.bus.call('NoSuchMethod', '', [])
        self.assertEqual(raised.exception.get_dbus_name(), 'org.freedesktop.DBus.Error.UnknownMethod')
        # Nothing reached twsim, and the program still serves.
        self.assertEqual(self.twsim.orders().keys(), before.keys())
        self.assertIn(self.app.IsConnected(), (2, 3))
        self.assertIsNone(self.ordrelay.proc.poll())

    def test_busctl_and_gdbus(self):
        address = '--address=' + self.bus.address
        busctl = ['busctl', address, 'call', SERVICE, PATH, INTERFACE]
        out = self.tool(*busctl, 'IsConnected')
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout.strip(), r'^i [23]$')
        out = self.tool(*busctl, 'PlaceOrder', 'ssisddsbv', 'IBM', 'BUY', '100', 'LMT', '1201.13', '0', 'DAY',
                        'false', 'i', '2500')
        self.assertEqual(out.returncode, 0, out.stderr)
        order_id = out.stdout.strip()[3:-1]  # s "1234"
        self.book_order(order_id, status='Inactive', totalQty=100)
        out = self.tool(*busctl, 'GetStatus', 'sv', order_id, 'i', '1')
        self.assertEqual(out.stdout.strip(), 's "NotYetTransmitted"')
        out = self.tool(*busctl, 'GetExecInfo', 'ss', order_id, 'Status')
        # The open order report made an executions row; its Status cell is empty, which reads as 0.0.
        self.assertEqual(out.stdout.strip(), 'v d 0')
        out = self.tool(*busctl, 'PlaceOrder', 'ssisdds', 'IBM', 'BUY', '100', 'LMT', '1', '0', 'DAY')
        self.assertNotEqual(out.returncode, 0)
        self.assertIn('TransmitFlag', out.stderr)
        out = self.tool(*busctl, 'GetAccountValue', 's', 'X' * 100000)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn('too long', out.stderr)

        gdbus = ['gdbus', 'call', '--address', self.bus.address, '--dest', SERVICE, '--object-path', PATH,
                 '--method']
        out = self.tool(*gdbus, INTERFACE + '.CancelOrder', order_id)
        self.assertEqual(out.stdout.strip(), '(true,)')
        out = self.tool(*gdbus, INTERFACE + '.PlaceOrder', 'CSCO', 'BUY', '3', 'MKT', '0.0', '0.0', 'DAY', 'true')
        self.assertEqual(out.returncode, 0, out.stderr)
        order_id = out.stdout.strip()[2:-3]  # ('1234',)
        self.book_order(order_id, status='Filled')
        wait_until(lambda: self.app.GetStatus(order_id, 1) == 'Filled', what='Filled')
        out = self.tool(*gdbus, INTERFACE + '.GetExecInfo', order_id, 'Status')
        self.assertEqual(out.stdout.strip(), "(<'Filled'>,)")
        out = self.tool(*gdbus, INTERFACE + '.GetExecInfo', order_id, 'Remaining')
        self.assertEqual(out.stdout.strip(), '(<0.0>,)')
        out = self.tool(*gdbus, INTERFACE + '.Sleep', '10')
        self.assertEqual(out.stdout.strip(), '()')


class TimeInForce(Running):
    """ModifyOrder and the time in force, with a twsim of its own (its rate
    limit is not shared with the other tests' bursts)."""

    def test_modify_keeps_gtc_and_gtd_when_the_script_gives_them_again(self):
        # The bus has no null text, so ModifyOrder's TimeInForce is always
        # given: a script that keeps its order's time in force passes it again.
        app = self.app
        # One step at a time: twsim refuses more than 50 messages a second.
        placed = {}
        for tif in ('GTC', 'GTD 20991231 23:59:59', 'GTC;GAT 20991230 09:30:00'):
            placed[tif] = app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.5, 0.0, tif, True)  # far below the market
            self.book_order(placed[tif], status='Submitted')
        gtc, gtd, gat = placed.values()

        # Without a GAT part the good-after time stays as it was.
        for order_id, tif in ((gtc, 'GTC'), (gtd, 'GTD 20991231 23:59:59'), (gat, 'GTC')):
            self.assertEqual(app.ModifyOrder(order_id, 'IBM', 'BUY', 200, 'LMT', 1.25, 0.0, tif, True), order_id)
            self.book_order(order_id, totalQty=200)
        terms = self.twsim.terms()
        self.assertEqual(terms[int(gtc)], ('GTC', '-', '-'))
        self.assertEqual(terms[int(gtd)], ('GTD', '20991231_23:59:59', '-'))
        self.assertEqual(terms[int(gat)], ('GTC', '-', '20991230_09:30:00'))

        # The pitfalls the documentation warns of: "GTD" alone drops the date,
        # an empty text sends no time in force at all (TWS then works the order as DAY).
        for order_id, tif in ((gtd, 'GTD'), (gtc, '')):
            app.ModifyOrder(order_id, 'IBM', 'BUY', 300, 'LMT', 1.25, 0.0, tif, True)
            self.book_order(order_id, totalQty=300)
        terms = self.twsim.terms()
        self.assertEqual(terms[int(gtd)], ('GTD', '-', '-'))
        self.assertEqual(terms[int(gtc)], ('-', '-', '-'))
        for order_id in (gtc, gtd, gat):
            app.CancelOrder(order_id)
            self.book_order(order_id, status='Cancelled')


class PricesReadBack(Running):
    """Exact prices and closing by currency, on a twsim of their own: the
    other tests' requests of the same second would count against its
    message rate."""

    def test_prices_read_back_with_every_digit_and_close_by_currency(self):
        app = self.app
        self.twsim.command('walk off')  # fills at exactly the prices set here
        try:
            self.twsim.command('price DIGX 17890.25')
            self.twsim.command('price COSTX 512255.5')
            fill = app.PlaceOrder('DIGX', 'BUY', 3, 'MKT', 0.0, 0.0, 'DAY', True)
            cost = app.PlaceOrder('COSTX', 'BUY', 2, 'MKT', 0.0, 0.0, 'DAY', True)
            self.book_order(fill, status='Filled', avgFillPrice='17890.25')
            self.book_order(cost, status='Filled', avgFillPrice='512255.5')
            wait_until(lambda: app.GetStatus(fill, 1) == 'Filled', what='DIGX filled')
            wait_until(lambda: app.GetPositionSize('COSTX') == 2, what='the COSTX position')
            self.assertEqual(app.GetExecInfo(fill, 'Avg. Price'), 17890.25)
            self.assertEqual(app.GetPositionInfo('COSTX', 'Avg. Cost'), 512255.5)
            self.assertEqual(app.GetPositionInfo('COSTX', 'Mkt. Price'), 512255.5)
            self.assertEqual(app.GetPositionInfo('COSTX', 'Mkt. Value'), 1024511.0)

            # The positions are in US dollars: a ticker naming another currency closes nothing.
            before = len(self.twsim.orders())
            app.CloseAllOpenPositions('DIGX-SMART-STK-EUR')
            app.Sleep(300)
            self.assertEqual(len(self.twsim.orders()), before)
            self.assertEqual(self.twsim.positions().get('DIGX'), 3)
            for ticker in ('DIGX-SMART-STK-USD', 'COSTX'):
                app.CloseAllOpenPositions(ticker)
            wait_until(lambda: not self.twsim.positions().get('DIGX') and not self.twsim.positions().get('COSTX'),
                       what='both positions closed')
        finally:
            self.twsim.command('walk on')


class ConnectionFaults(unittest.TestCase):
    """TWS misbehaving at the connection: each test has its own twsim and ordrelay."""

    def start_twsim(self, *args):
        self.twsim = Twsim(TWSIM, *args)
        self.addCleanup(self.twsim.stop)

    def start_ordrelay(self):
        self.sandbox = Sandbox(self.twsim.port)
        self.addCleanup(self.sandbox.remove)
        self.bus = PrivateBus(self.sandbox.env)
        self.addCleanup(self.bus.stop)
        self.ordrelay = Ordrelay(ORDRELAY, dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        self.addCleanup(self.ordrelay.stop)
        wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
        return self.bus.app()

    def test_a_refused_client_id_is_logged_with_twss_reason(self):
        self.start_twsim()
        # Another API client holds client id 0, which ordrelay uses.
        holder = socket.create_connection(('127.0.0.1', self.twsim.port))
        self.addCleanup(holder.close)
        holder.sendall(b'37\0')
        holder.recv(4096)
        holder.sendall(b'0\0')
        wait_until(lambda: any(line.split()[2:4] == ['0', 'ready'] for line in self.twsim.command('clients')),
                   what='the other client holding id 0')
        app = self.start_ordrelay()
        reason = 'ID=-1. Error 326. Unable to connect as the client id is already in use. Retry with a unique client id.'
        # Generous: under the sanitizers a start and a refused attempt are slow.
        try:
            wait_until(lambda: app.GetLastError('0') == reason, timeout=30, what='the reason in GetLastError(0)')
        except (TimeoutError, AssertionError):
            raise AssertionError('GetLastError(0) is %r; the log:\n%s' % (app.GetLastError('0'), self.ordrelay.err.text()))
        self.assertEqual(app.IsConnected(), 0)
        log = self.ordrelay.err.text()
        for fault in ('device not open', 'Error 509', 'Connection to TWS has closed'):
            self.assertNotIn(fault, log)
        # Requests that were waiting for their turn when TWS closed are
        # counted, and none of them puts a "not connected" in TWS's place.
        self.assertNotIn('ID=-1. Error 504', log)
        holder.close()  # the other client goes: a retry gets through
        wait_until(lambda: app.IsConnected() >= 2, what='the connection once the id is free')

    def test_a_silent_tws_is_given_up_and_the_orders_settle(self):
        self.start_twsim('--tick-ms', '50')
        app = self.start_ordrelay()
        wait_until(lambda: app.IsConnected() >= 2, what='the connection')
        working = app.PlaceOrder('IBM', 'BUY', 10, 'LMT', 1.0, 0.0, 'GTC', True)
        wait_until(lambda: app.GetStatus(working) == 'Submitted', what='the working order')
        self.twsim.command('stall all 10000')
        during = app.PlaceOrder('XOM', 'BUY', 5, 'MKT', 0.0, 0.0, 'DAY', True)
        self.assertEqual(app.GetStatus(during), 'PreSubmitted')
        wait_until(lambda: 'TWS is not answering' in self.ordrelay.err.text(), what='the silence noticed')
        wait_until(lambda: app.IsConnected() == 0, what='the connection given up')
        # twsim reads the stalled connection's bytes when the stall ends, so
        # the order placed during it does reach the book; the settling round
        # on the next connection finds out what became of it.
        wait_until(lambda: app.IsConnected() >= 2, what='the connection back')
        book = wait_until(lambda: self.twsim.orders().get(int(during)), what='the order in the book')
        want = {'Filled': 'Filled', 'Submitted': 'Submitted', 'Cancelled': 'Cancelled'}[book['status']]
        wait_until(lambda: app.GetStatus(during, 1) == want, what='the status of the order placed in the stall')
        wait_until(lambda: app.GetStatus(working, 1) == 'Submitted', what='the working order still working')


class Activation(unittest.TestCase):
    """An ordinary start writes the activation file; a call to the name then
    starts ordrelay by itself."""

    def test_calling_the_name_starts_ordrelay(self):
        twsim = Twsim(TWSIM)
        sandbox = Sandbox(twsim.port)
        bus = PrivateBus(sandbox.env)  # the daemon's XDG_DATA_HOME is the sandbox's
        env = dict(sandbox.env, DBUS_SESSION_BUS_ADDRESS=bus.address)
        activated_pid = None
        try:
            first = Ordrelay(ORDRELAY, env)
            wait_until(lambda: bus.connection.name_has_owner(SERVICE), what='the first start')
            with open(sandbox.activation_file()) as f:
                text = f.read()
            exe = os.path.realpath(ORDRELAY)
            self.assertEqual(text, '[D-BUS Service]\nName=Ordrelay.Application\nExec=%s --automation --headless\n'
                             % exe)
            self.assertEqual(first.stop(), 0)
            wait_until(lambda: not bus.connection.name_has_owner(SERVICE), what='the name released')

            # A start by activation leaves the file alone.
            with open(sandbox.activation_file(), 'w') as f:
                f.write(text)
            os.utime(sandbox.activation_file(), (1, 1))
            app = bus.app()
            self.assertIn(app.IsConnected(), (0, 1, 2, 3))  # the call itself starts ordrelay
            activated_pid = bus.owner_pid()
            with open('/proc/%d/cmdline' % activated_pid) as f:
                self.assertEqual(f.read().split('\0')[:3], [exe, '--automation', '--headless'])
            wait_until(lambda: app.IsConnected() >= 2, what='the activated program connected')
            self.assertEqual(os.stat(sandbox.activation_file()).st_mtime, 1)
        finally:
            if activated_pid:
                os.kill(activated_pid, 15)
                wait_until(lambda: not os.path.exists('/proc/%d' % activated_pid) or
                           open('/proc/%d/stat' % activated_pid).read().split()[2] == 'Z', what='exit')
            bus.stop()
            twsim.stop()
            sandbox.remove()


class NameTaken(unittest.TestCase):
    """Another process owns the name: ordrelay says so and runs on."""

    def test_runs_on_without_automation(self):
        # No TWS there: a port of our own that is bound but never listens, so
        # every attempt is refused and the program keeps retrying.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        closed.bind(('127.0.0.1', 0))
        sandbox = Sandbox(closed.getsockname()[1])
        bus = PrivateBus(sandbox.env)
        ordrelay = None
        try:
            self.assertEqual(bus.connection.request_name(SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE),
                             dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER)
            ordrelay = Ordrelay(ORDRELAY, dict(sandbox.env, DBUS_SESSION_BUS_ADDRESS=bus.address))
            wait_until(lambda: 'owned by another process' in ordrelay.err.text(), what='the complaint')
            # Running on: the connection attempts that follow the complaint are logged.
            wait_until(lambda: ordrelay.err.text().count('Error 502.') >= 2, timeout=60,
                       what='a retry after the first refused attempt')
            self.assertIsNone(ordrelay.proc.poll())
            self.assertEqual(bus.connection.get_name_owner(SERVICE), bus.connection.get_unique_name())
            self.assertEqual(ordrelay.stop(), 0)
        finally:
            if ordrelay:
                ordrelay.stop()
            bus.stop()
            sandbox.remove()
            closed.close()


if __name__ == '__main__':
    run_tests(globals(), verbosity=2)
