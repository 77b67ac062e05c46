#!/usr/bin/python3
"""The signals scripts subscribe to, end to end: ordrelay --headless on a
private bus against twsim, and scripts (tests/support/signal_listener.py)
that hear OrderChanged, ExecutionAdded, ConnectionChanged and Message in
the order things happened; the introspection lists them; a subscriber that
stops reading slows nobody.

    signals_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import json
import os
import signal
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import (INTERFACE, PATH, SERVICE, SUPPORT, LineReader, Ordrelay, PrivateBus,  # noqa: E402
                                Sandbox, Twsim, run_tests, wait_until)

ORDRELAY = None
TWSIM = None


class Listener:
    """A script subscribed to Ordrelay's signals; next() is the next one heard."""

    def __init__(self, address):
        self.proc = subprocess.Popen(['/usr/bin/python3', os.path.join(SUPPORT, 'signal_listener.py'), address],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.out = LineReader(self.proc.stdout)
        assert self.out.get(timeout=20) == 'ready'

    def next(self, timeout=30):
        line = json.loads(self.out.get(timeout=timeout))
        return line['signal'], line['args']

    def until(self, wanted, what):
        """Every signal up to and with the first for which wanted(name, args) holds."""
        heard = []
        while True:
            try:
                item = self.next()
            except Exception:
                raise AssertionError('no %s; heard %r' % (what, heard))
            heard.append(item)
            if wanted(*item):
                return heard

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.proc.stdout.close()


def position(heard, wanted, what):
    for i, item in enumerate(heard):
        if wanted(*item):
            return i
    raise AssertionError('no %s in %r' % (what, heard))


class Signals(unittest.TestCase):

    def setUp(self):
        self.twsim = Twsim(TWSIM, '--tick-ms', '50')
        self.addCleanup(lambda: self.twsim.stop())
        self.twsim.command('walk off')
        self.sandbox = Sandbox(self.twsim.port)
        self.addCleanup(self.sandbox.remove)
        self.bus = PrivateBus(self.sandbox.env)
        self.addCleanup(self.bus.stop)
        self.listener = Listener(self.bus.address)
        self.addCleanup(self.listener.stop)
        self.ordrelay = Ordrelay(ORDRELAY, dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        self.addCleanup(self.ordrelay.stop)
        wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
        self.app = self.bus.app()
        self.listener.until(lambda name, args: name == 'ConnectionChanged' and args[0] >= 2, 'connection')

    def test_the_introspection_lists_the_signals(self):
        xml = self.bus.connection.call_blocking(SERVICE, PATH, 'org.freedesktop.DBus.Introspectable', 'Introspect',
                                                '', [])
        found = {}
        for interface in ET.fromstring(str(xml)).iter('interface'):
            if interface.get('name') == INTERFACE:
                for s in interface.iter('signal'):
                    found[s.get('name')] = [(a.get('name'), a.get('type')) for a in s.iter('arg')]
        self.assertEqual(found, {
            'OrderChanged': [('OrderId', 's'), ('Status', 's'), ('Filled', 'i'), ('Remaining', 'i'),
                             ('AvgFillPrice', 'd'), ('LastError', 's')],
            'ExecutionAdded': [('OrderId', 's'), ('ExecId', 's'), ('Side', 's'), ('Shares', 'i'), ('Price', 'd'),
                               ('Time', 's')],
            'ConnectionChanged': [('State', 'i'), ('Text', 's')],
            'Message': [('Id', 'i'), ('Code', 'i'), ('Text', 's'), ('Highlighted', 'b')],
        })

    def test_a_fill_in_the_order_twsim_sent_it(self):
        self.twsim.command('price IBM 100')
        order_id = str(self.app.PlaceOrder('IBM', 'BUY', 30, 'LMT', 99.0, 0.0, 'DAY', True))
        heard = self.listener.until(lambda name, args: name == 'OrderChanged' and args[:2] == [order_id, 'Submitted'],
                                    'the order working')
        for name, args in heard:
            if name == 'OrderChanged' and args[0] == order_id:
                self.assertIn(args[1], ('NotYetTransmitted', 'PreSubmitted', 'Submitted'))
        self.assertEqual(heard[-1][1], [order_id, 'Submitted', 0, 30, 0.0, ''])
        # Three things TWS says one after the other, without waiting between:
        # a notice, the fill (the price crosses the limit), another notice.
        self.twsim.command('error all -1 399 Before the fill')
        self.twsim.command('price IBM 98.5')
        self.twsim.command('error all -1 399 After the fill')
        heard = self.listener.until(lambda name, args: name == 'Message' and 'After the fill' in args[2],
                                    'the notice after the fill')
        before = position(heard, lambda name, args: name == 'Message' and 'Before the fill' in args[2], 'notice')
        execution = position(heard, lambda name, args: name == 'ExecutionAdded' and args[0] == order_id, 'execution')
        filled = position(heard, lambda name, args: name == 'OrderChanged' and args[:2] == [order_id, 'Filled'],
                          'the fill')
        self.assertLess(before, min(execution, filled))
        self.assertEqual(heard[before][1], [-1, 399, 'ID=-1. Error 399. Before the fill', True])
        self.assertEqual(heard[filled][1][2:5], [30, 0, 98.5])
        self.assertEqual(heard[filled][1][5], '')
        _, (_, exec_id, side, shares, price, time) = heard[execution]
        self.assertEqual((side, shares, price), ('BOT', 30, 98.5))
        self.assertTrue(exec_id and time)
        # Each change is told once: no second Filled, no second execution.
        self.assertEqual(sum(1 for n, a in heard if n == 'OrderChanged' and a[:2] == [order_id, 'Filled']), 1)
        self.assertEqual(sum(1 for n, a in heard if n == 'ExecutionAdded'), 1)
        # The signal went out after the tables changed.
        self.assertEqual(self.app.GetStatus(order_id, 1), 'Filled')

    def test_an_order_refused_tells_the_reason(self):
        order_id = str(self.app.PlaceOrder('IBM', 'HOLD', 10, 'LMT', 1.0, 0.0, 'DAY', True))
        def is_error_line(name, args):
            return name == 'Message' and args[0] == int(order_id)
        heard = self.listener.until(lambda name, args: name == 'OrderChanged' and args[:2] == [order_id, 'Error'],
                                    'the order refused')
        refused = heard[-1]
        # The log line and the row's change come from the same answer of
        # TWS; either may be told first.
        if not any(is_error_line(*item) for item in heard):
            heard += self.listener.until(is_error_line, 'the error in the log')
        self.assertIn('Invalid action HOLD', refused[1][5])
        message = position(heard, is_error_line, 'the error')
        self.assertEqual(heard[message][1][3], True)
        self.assertEqual(refused[1][5], self.app.GetLastError(order_id))

    def test_a_change_a_call_made_is_told_without_waiting_for_tws(self):
        # TWS neither reads nor answers for a while: the order's row changed
        # by the call alone, and its signal goes out all the same.
        self.twsim.command('stall all 8000')
        order_id = str(self.app.PlaceOrder('IBM', 'BUY', 10, 'LMT', 1.0, 0.0, 'DAY', True))
        heard = []
        while True:
            try:
                item = self.listener.next(timeout=4)
            except Exception:
                self.fail('no OrderChanged for %s while TWS was silent; heard %r' % (order_id, heard))
            heard.append(item)
            if item[0] == 'OrderChanged' and item[1][0] == order_id:
                break
        self.assertEqual(heard[-1][1], [order_id, 'PreSubmitted', 0, 10, 0.0, ''])

    def test_connection_changed_when_twsim_is_killed_and_started_again(self):
        port = self.twsim.port
        self.twsim.proc.kill()
        self.twsim.proc.wait(timeout=5)
        # (The state may first go from 2 to 3, when TWS's first notice came.)
        heard = self.listener.until(lambda name, args: name == 'ConnectionChanged' and args[0] < 2,
                                    'the connection lost')
        state, text = heard[-1][1]
        self.assertEqual(state, 0)
        self.assertTrue(text)
        self.assertIn(self.app.IsConnected(), (0, 1))  # 1 while a retry is under way
        self.twsim.stop()
        self.twsim = Twsim(TWSIM, '--port', str(port))
        heard = self.listener.until(lambda name, args: name == 'ConnectionChanged' and args[0] >= 2,
                                    'the connection back')
        # Retries that found nobody listening (1, 0), then the one that did.
        states = [0] + [args[0] for name, args in heard if name == 'ConnectionChanged']
        self.assertTrue(all(a != b for a, b in zip(states, states[1:])), 'each change told once: %r' % states)
        self.assertTrue(set(states) <= {0, 1, 2, 3}, states)
        self.assertIn(str(port), heard[-1][1][1])
        self.assertGreaterEqual(self.app.IsConnected(), 2)

    def test_while_tws_has_lost_ibs_servers_the_connection_text_says_so(self):
        lost = "; TWS has lost IB's servers"
        self.twsim.command('ibreset 2')
        heard = self.listener.until(lambda name, args: name == 'ConnectionChanged' and args[1].endswith(lost),
                                    "the text of IB's servers lost")
        state, text = heard[-1][1]
        self.assertGreaterEqual(state, 2)  # still connected to TWS
        self.assertEqual(text, 'Connected to 127.0.0.1:%d%s' % (self.twsim.port, lost))
        self.assertGreaterEqual(self.app.IsConnected(), 2)
        heard = self.listener.until(lambda name, args: name == 'ConnectionChanged' and lost not in args[1],
                                    'the text once they are back')
        self.assertEqual(heard[-1][1][1], 'Connected to 127.0.0.1:%d' % self.twsim.port)

    def test_every_log_line_and_a_subscriber_that_stops_reading_slows_nobody(self):
        stalled = Listener(self.bus.address)
        self.addCleanup(stalled.stop)
        os.kill(stalled.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: os.kill(stalled.proc.pid, signal.SIGCONT))
        self.twsim.command('error all 7 399 Order message 0')
        name, args = self.listener.until(lambda name, args: name == 'Message' and args[0] == 7, 'the line')[-1]
        self.assertEqual(args, [7, 399, 'ID=7. Error 399. Order message 0', True])
        self.twsim.command('error all -1 2109 Ignored by default')
        name, args = self.listener.until(lambda name, args: name == 'Message' and args[1] == 2109,
                                         'the ignored line')[-1]
        self.assertEqual(args, [-1, 2109, 'ID=-1. Error (ignored) 2109. Ignored by default', True])
        lines = 400
        for i in range(1, lines):
            self.twsim.command('error all 7 399 Order message %d' % i)
        for i in range(1, lines):
            name, args = self.listener.until(lambda name, args: name == 'Message', 'line %d' % i)[-1]
            self.assertEqual(args[2], 'ID=7. Error 399. Order message %d' % i)
        self.bus.connection.call_blocking(SERVICE, PATH, 'org.freedesktop.DBus.Peer', 'Ping', '', [], timeout=10)
        self.assertGreaterEqual(self.app.IsConnected(), 2)


if __name__ == '__main__':
    run_tests(globals(), verbosity=2)
