#!/usr/bin/python3
"""End to end: the pre-trade guard wired into ordrelay --headless, against
twsim on a private bus. A runaway script meets MaxOrdersPerMinute; while
halted the way out still works and new exposure is refused; the halt
outlives a kill -9.

    guard_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import os
import signal
import sys
import unittest

import xml.etree.ElementTree as ET

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import (PATH, SERVICE, Ordrelay, PrivateBus, Sandbox, Twsim,  # noqa: E402
                                run_tests, wait_until)
import ordrelay_testkit as kit  # noqa: E402

ORDRELAY = None
TWSIM = None
CONTROL = 'Ordrelay.Control'
REFUSED = 'Ordrelay.Error.Refused'
HALTED = 'Ordrelay.Error.Halted'


class Program:
    """twsim, a private bus and ordrelay with a [Guard] section; ordrelay can
    be killed and started again on the same settings file."""

    def __init__(self, guard_lines=(), twsim_args=()):
        self.twsim = Twsim(TWSIM, '--tick-ms', '20', *twsim_args)
        self.sandbox = Sandbox()
        self.sandbox.write_settings_text(kit.settings_text(self.twsim.port) +
                                         '[Guard]\n' + ''.join(line + '\n' for line in guard_lines))
        self.bus = PrivateBus(self.sandbox.env)
        self.env = dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self.ordrelay = None

    def start(self):
        self.ordrelay = Ordrelay(ORDRELAY, self.env)
        wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
        self.app = self.bus.app()
        self.control = dbus.Interface(self.bus.connection.get_object(SERVICE, PATH, introspect=False), CONTROL)
        wait_until(lambda: self.app.IsConnected() >= 2, what='the connection to twsim')
        return self.app

    def kill(self):
        os.kill(self.ordrelay.proc.pid, signal.SIGKILL)
        self.ordrelay.proc.wait()
        self.ordrelay = None
        wait_until(lambda: not self.bus.connection.name_has_owner(SERVICE), what='the name released')

    def guard(self):
        """GetGuard's lines as a dict."""
        return dict(line.split('=', 1) for line in str(self.control.GetGuard()).splitlines())

    def stop(self):
        if self.ordrelay:
            self.ordrelay.stop()
        self.bus.stop()
        self.twsim.stop()
        self.sandbox.remove()


class GuardCase(unittest.TestCase):
    GUARD = ()
    TWSIM_ARGS = ()

    def setUp(self):
        self.program = Program(self.GUARD, self.TWSIM_ARGS)
        self.addCleanup(self.program.stop)
        self.app = self.program.start()

    def assertDBusError(self, name, call, *fragments):
        with self.assertRaises(dbus.exceptions.DBusException) as raised:
            call()
        self.assertEqual(raised.exception.get_dbus_name(), name, raised.exception.get_dbus_message())
        for fragment in fragments:
            self.assertIn(fragment, raised.exception.get_dbus_message())
        return raised.exception.get_dbus_message()

    def position_filled(self, symbol, size):
        wait_until(lambda: self.program.twsim.positions().get(symbol, 0) == size, what='%s %d at twsim' % (symbol, size))
        wait_until(lambda: self.app.GetPositionSize(symbol) == size, what='%s %d in Ordrelay' % (symbol, size))


class RunawayScript(GuardCase):
    GUARD = ('MaxOrdersPerMinute=5',)

    def test_a_loop_is_stopped_and_twsim_holds_exactly_the_allowed_orders(self):
        ids, refusals = [], []
        for i in range(20):
            try:
                # Limits far below the market: they keep working at twsim.
                ids.append(str(self.app.PlaceOrder('IBM', 'BUY', 10 + i, 'LMT', 1.0 + i / 100, 0.0, 'DAY', True)))
            except dbus.exceptions.DBusException as e:
                self.assertEqual(e.get_dbus_name(), REFUSED, e.get_dbus_message())
                refusals.append(e.get_dbus_message())
        self.assertEqual(len(ids), 5)
        self.assertEqual(len(refusals), 15)
        self.assertIn('MaxOrdersPerMinute', refusals[0])
        wait_until(lambda: all(int(i) in self.program.twsim.orders() for i in ids), what='the allowed orders at twsim')
        # A refusal sent nothing and left no row behind.
        self.app.CancelAllPendingOrders()  # a round trip through twsim's queue before looking
        self.assertEqual(sorted(self.program.twsim.orders()), sorted(int(i) for i in ids))
        self.assertEqual(sorted(self.app.GetPendingList(0, '').split(',')), sorted(ids))
        self.assertEqual(self.program.guard()['Refused'], '15')


class WhileHalted(GuardCase):

    def test_closing_and_the_way_out_complete_while_opening_is_refused(self):
        app, control = self.app, self.program.control
        bought = app.PlaceOrder('MSFT', 'BUY', 10, 'MKT', 0.0, 0.0, 'DAY', True)
        self.position_filled('MSFT', 10)
        working = app.PlaceOrder('AAPL', 'BUY', 5, 'LMT', 1.0, 0.0, 'DAY', True)
        wait_until(lambda: app.GetStatus(working) == 'Submitted', what='a working AAPL order')

        control.Halt('runaway test')
        guard = self.program.guard()
        self.assertEqual((guard['Halted'], guard['HaltReason']), ('1', 'runaway test'))
        self.assertDBusError(HALTED, lambda: app.PlaceOrder('IBM', 'BUY', 1, 'MKT', 0.0, 0.0, 'DAY', True),
                             'runaway test')
        self.assertDBusError(HALTED, lambda: app.PlaceOrder('MSFT', 'BUY', 1, 'MKT', 0.0, 0.0, 'DAY', True))
        self.assertNotIn('IBM', [o['symbol'] for o in self.program.twsim.orders().values()])

        closing = app.PlaceOrder('MSFT', 'SELL', 4, 'MKT', 0.0, 0.0, 'DAY', True)  # reduces only: goes
        self.assertNotEqual(closing, bought)
        self.position_filled('MSFT', 6)
        # The way out: cancel everything, close everything.
        app.CancelAllPendingOrders()
        app.CloseAllOpenPositions()
        self.position_filled('MSFT', 0)
        wait_until(lambda: self.program.twsim.orders()[int(working)]['status'] == 'Cancelled', what='AAPL cancelled')

        control.Resume()
        self.assertEqual(self.program.guard()['Halted'], '0')
        self.assertTrue(app.PlaceOrder('IBM', 'BUY', 1, 'LMT', 1.0, 0.0, 'DAY', True).isdigit())


    def test_introspection_lists_both_interfaces(self):
        obj = self.program.bus.connection.get_object(SERVICE, PATH, introspect=False)
        xml = ET.fromstring(obj.Introspect(dbus_interface='org.freedesktop.DBus.Introspectable'))
        members = {i.get('name'): sorted(m.get('name') for m in i if m.tag in ('method', 'signal'))
                   for i in xml.findall('interface')}
        self.assertEqual(members[CONTROL], ['GetGuard', 'GuardChanged', 'Halt', 'Resume'])
        self.assertEqual(len(members['Ordrelay.Application']), 22 + 4)  # the 22 methods and their 4 signals


class MarketSnapshot(GuardCase):
    GUARD = ('MaxOrderValue=5000',)

    def place(self, quantity):
        """PlaceOrder of a market order: (id, None) or (None, the refusal's text)."""
        try:
            return str(self.app.PlaceOrder('IBM', 'BUY', quantity, 'MKT', 0.0, 0.0, 'DAY', True)), None
        except dbus.exceptions.DBusException as e:
            self.assertEqual(e.get_dbus_name(), REFUSED, e.get_dbus_message())
            return None, e.get_dbus_message()

    def test_a_market_order_without_a_price_is_judged_on_twsims_snapshot_when_called_again(self):
        self.program.twsim.command('walk off')
        self.program.twsim.command('price IBM 40')
        first = self.place(150)[1]
        self.assertIn('no reference price for IBM', first)
        self.assertIn('the price is being fetched from TWS, call again', first)
        self.assertEqual(self.program.twsim.orders(), {})
        # Called again until the snapshot is in (the account values too): then judged on twsim's ask.
        refusal = [None]

        def judged():
            refusal[0] = self.place(150)[1]
            return 'being fetched' not in refusal[0] and 'no account values' not in refusal[0]
        wait_until(judged, what='a judgement on the snapshot')
        self.assertIn('MaxOrderValue: 150 x 40.01 = 6,001.50 USD is over 5,000.00', refusal[0])
        placed, _ = self.place(100)
        self.assertIsNotNone(placed)
        wait_until(lambda: int(placed) in self.program.twsim.orders(), what='the order at twsim')


class DailyLoss(GuardCase):
    GUARD = ('MaxDailyLoss=1000',)
    TWSIM_ARGS = ('--update-ms', '100')  # account values follow the market, as TWS's do

    def test_the_market_moving_against_a_position_halts_the_guard_and_tells_scripts(self):
        self.program.twsim.command('walk off')
        self.program.twsim.command('price MSFT 100')
        self.app.PlaceOrder('MSFT', 'BUY', 100, 'MKT', 0.0, 0.0, 'DAY', True)
        self.position_filled('MSFT', 100)
        heard = []
        listener = dbus.bus.BusConnection(self.program.bus.address, mainloop=DBusGMainLoop())
        self.addCleanup(listener.close)
        listener.add_signal_receiver(lambda *args: heard.append(args), signal_name='GuardChanged',
                                     dbus_interface=CONTROL, path=PATH)
        listener.get_unique_name()  # a round trip: the match is in force

        def heard_halt():
            while GLib.MainContext.default().iteration(False):
                pass
            return heard
        self.program.twsim.command('price MSFT 80')  # 100 x 20 = 2,000 lost
        wait_until(heard_halt, what='GuardChanged')
        halted, reason = heard[0]
        self.assertTrue(halted)
        self.assertIn('MaxDailyLoss', reason)
        self.assertEqual(self.program.guard()['Halted'], '1')
        self.assertDBusError(HALTED, lambda: self.app.PlaceOrder('IBM', 'BUY', 1, 'LMT', 1.0, 0.0, 'DAY', True),
                             'MaxDailyLoss')


class HaltDropsWaitingOrders(GuardCase):

    def test_orders_waiting_in_the_pacer_at_the_halt_never_reach_twsim(self):
        # Far more than TWS's message rate lets go at once; limits far below the market keep working.
        ids = [str(self.app.PlaceOrder('IBM', 'BUY', 1 + i, 'LMT', 1.0, 0.0, 'DAY', True)) for i in range(150)]
        self.program.control.Halt('burst test')
        settled = lambda i: int(i) in self.program.twsim.orders() or self.app.GetStatus(i) == 'Error'  # noqa: E731
        wait_until(lambda: all(settled(i) for i in ids), what='every order sent or dropped')
        dropped = [i for i in ids if self.app.GetStatus(i) == 'Error']
        self.assertTrue(dropped, 'no order was still waiting at the halt')
        # A round trip through the pacer and twsim after the halt: anything left would have gone before it.
        self.app.CancelOrder(ids[0])
        wait_until(lambda: self.program.twsim.orders()[int(ids[0])]['status'] == 'Cancelled', what='a cancel')
        at_twsim = self.program.twsim.orders()
        self.assertEqual([i for i in dropped if int(i) in at_twsim], [])
        self.assertEqual(len(at_twsim), len(ids) - len(dropped))
        for i in dropped:
            self.assertEqual(self.app.GetStatus(i), 'Error')
            self.assertIn('halted', self.app.GetLastError(i))


class HaltSurvivesKill(GuardCase):

    def test_the_halt_outlives_kill_9_until_resumed(self):
        self.program.control.Halt('kept across a crash')
        self.program.kill()
        app = self.program.start()
        guard = self.program.guard()
        self.assertEqual((guard['Halted'], guard['HaltReason']), ('1', 'kept across a crash'))
        self.assertDBusError(HALTED, lambda: app.PlaceOrder('IBM', 'BUY', 1, 'MKT', 0.0, 0.0, 'DAY', True))
        self.program.control.Resume()
        self.program.kill()
        app = self.program.start()
        self.assertEqual(self.program.guard()['Halted'], '0')
        self.assertTrue(app.PlaceOrder('IBM', 'BUY', 1, 'LMT', 1.0, 0.0, 'DAY', True).isdigit())


if __name__ == '__main__':
    run_tests(globals())
