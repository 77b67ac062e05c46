#!/usr/bin/python3
"""End to end: ordrelay --headless against twsim at TWS's own message limit
(50 a second, and the connection closed after a run of refusals, as TWS
does), driven over a private bus the way a trader's script drives it.

    pacer_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import os
import sys
import time
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import Ordrelay, PrivateBus, Sandbox, SERVICE, Twsim, run_tests, wait_until  # noqa: E402

ORDRELAY = None
TWSIM = None
BUSY = 'Ordrelay.Error.Busy'
LIVE = ('Submitted', 'Inactive')


class Running(unittest.TestCase):
    """twsim at its default limit, a private bus and ordrelay, per test."""

    def setUp(self):
        # Ten refusals within five seconds end the connection: a flood that
        # got past the pacer would show as a lost connection, not only as errors.
        self.twsim = Twsim(TWSIM, '--tick-ms', '50', '--close-after-refusals', '10')
        self.sandbox = Sandbox(self.twsim.port)
        self.bus = PrivateBus(self.sandbox.env)
        self.ordrelay = Ordrelay(ORDRELAY, dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        try:
            wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
            self.app = self.bus.app()
            wait_until(lambda: self.app.IsConnected() >= 2, what='the connection to twsim')
        except Exception:
            self.tearDown()
            raise

    def tearDown(self):
        self.ordrelay.stop()
        self.bus.stop()
        self.twsim.stop()
        self.sandbox.remove()

    def log(self):
        return self.ordrelay.err.text()

    def live_orders(self):
        return [o for o in self.twsim.orders().values() if o['status'] in LIVE]

    def open_positions(self):
        return {s: q for s, q in self.twsim.positions().items() if q != 0}


class Panic(Running):

    def test_panic_with_100_positions_and_100_working_orders_leaves_nothing(self):
        # Built through ordrelay, as a script would: 100 market orders that
        # fill at once and 100 limit orders far below the market.
        for i in range(100):
            self.app.PlaceOrder('P%03d' % i, 'BUY', 100, 'MKT', 0.0, 0.0, 'DAY', True)
            self.app.PlaceOrder('W%03d' % i, 'BUY', 10, 'LMT', 1.0, 0.0, 'DAY', True)
        wait_until(lambda: len(self.open_positions()) == 100 and len(self.live_orders()) == 100, timeout=60,
                   what='100 positions and 100 working orders at twsim')
        # Ordrelay's tables show the same before the PANIC: the sweep has
        # taken the filled orders away, and every position has a row.
        wait_until(lambda: len(self.app.GetPositionList().split(',')) == 100 and
                   len(self.app.GetPendingList(0, '').split(',')) == 100, timeout=30,
                   what="ordrelay's tables to show the book")

        self.assertEqual(self.app.CancelAllPendingOrders(), 100)
        self.assertEqual(self.app.CloseAllOpenPositions(), 100)
        wait_until(lambda: not self.live_orders() and not self.open_positions(), timeout=60,
                   what='no working order and no open position')

        self.assertGreaterEqual(self.app.IsConnected(), 2, 'the connection stayed up')
        log = self.log()
        self.assertNotIn('Error 100.', log)
        self.assertNotIn('Connection to TWS has closed', log)
        self.assertIn('Pacing started', log)
        wait_until(lambda: 'Pacing ended' in self.log(), what='the end of pacing in the log')


class Flood(Running):

    def test_a_flood_of_calls_is_answered_busy_once_the_bound_is_reached(self):
        placed = 0
        error = None
        # Far faster than 45 a second: the queue grows until calls are refused.
        while placed < 4000:
            try:
                self.app.PlaceOrder('F%d' % (placed % 50), 'BUY', 1, 'LMT', 1.0, 0.0, 'DAY', False)
            except dbus.exceptions.DBusException as e:
                error = e
                break
            placed += 1
        self.assertIsNotNone(error, 'no call was refused')
        self.assertEqual(error.get_dbus_name(), BUSY, error.get_dbus_message())
        self.assertRegex(error.get_dbus_message(), r"^PlaceOrder: \d+ requests are waiting for TWS's message limit")
        self.assertGreater(placed, 2048)
        # Refused calls did nothing; queries are still answered, and so is
        # every call that makes no request.
        rows = len(self.app.GetPendingList(0, '').split(','))
        with self.assertRaises(dbus.exceptions.DBusException) as again:
            self.app.CancelAllPendingOrders()
        self.assertEqual(again.exception.get_dbus_name(), BUSY)
        self.assertEqual(len(self.app.GetPendingList(0, '').split(',')), rows)
        self.assertTrue(self.app.SetAccount('DU1234567'))
        self.assertGreaterEqual(self.app.IsConnected(), 2)
        self.assertNotIn('Error 100.', self.log())

        # A Reconnect drops what waits: each is then treated as made while
        # disconnected, and the log says how many.
        self.app.Reconnect()
        wait_until(lambda: 'requests waiting; each is treated as made while not connected' in self.log(),
                   what='the drop in the log')
        wait_until(lambda: self.app.IsConnected() >= 2, timeout=20, what='the new connection')
        self.app.PlaceOrder('IBM', 'BUY', 1, 'LMT', 1.0, 0.0, 'DAY', False)


if __name__ == '__main__':
    run_tests(globals())
