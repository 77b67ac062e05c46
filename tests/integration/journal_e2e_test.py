#!/usr/bin/python3
"""End to end: the journal of a real ordrelay --headless against twsim.

Orders are placed over the bus while the program is killed with SIGKILL; a
new start rebuilds its tables from the journal, and after one refresh every
id a script got back answers GetStatus as twsim's book says (or "Error" with
its reason where TWS never got the order); no id is handed out twice, across
restarts and ClearList. `ordrelay journal` reads the journal beside the
running program. A journal that cannot be written or is damaged costs a log
line and nothing else. Polled reads are counted, not kept one by one.

    journal_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import csv
import io
import os
import signal
import subprocess
import sys
import threading
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import Ordrelay, PrivateBus, Sandbox, SERVICE, Twsim, run_tests, wait_until  # noqa: E402

ORDRELAY = None
TWSIM = None

# What GetStatus(id, 1) answers for each status of twsim's book.
BOOK_TO_STATUS = {'Filled': 'Filled', 'Submitted': 'Submitted', 'Inactive': 'NotYetTransmitted',
                  'Cancelled': 'Cancelled'}


class Program:
    """twsim, a private bus and ordrelay, which can be killed and started again."""

    def __init__(self, sandbox=None):
        self.twsim = Twsim(TWSIM, '--tick-ms', '20')
        self.sandbox = sandbox or Sandbox()
        self.sandbox.write_settings(self.twsim.port)
        self.bus = PrivateBus(self.sandbox.env)
        self.env = dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self.ordrelay = None

    def start(self, connected=True):
        self.ordrelay = Ordrelay(ORDRELAY, self.env)
        wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
        self.app = self.bus.app()
        if connected:
            wait_until(lambda: self.app.IsConnected() >= 2, what='the connection to twsim')
        return self.app

    def kill(self):
        os.kill(self.ordrelay.proc.pid, signal.SIGKILL)
        self.ordrelay.proc.wait()
        wait_until(lambda: not self.bus.connection.name_has_owner(SERVICE), what='the name released')

    def journal(self, *args):
        return subprocess.run([ORDRELAY, 'journal', *args], capture_output=True, text=True, timeout=30,
                              env=self.env)

    def journal_path(self):
        return os.path.join(self.sandbox.data, 'Ordrelay', 'journal.sqlite3')

    def stop(self):
        if self.ordrelay:
            self.ordrelay.stop()
        self.bus.stop()
        self.twsim.stop()
        self.sandbox.remove()


def place(app, i, transmit=True):
    """One order of a mix: market orders that fill, limits far below the
    market that keep working, untransmitted ones, and a rejected one."""
    kind = i % 5
    if kind == 0:
        return str(app.PlaceOrder('SYM%d' % (i % 7), 'BUY', 10, 'MKT', 0.0, 0.0, 'DAY', transmit))
    if kind == 1:
        return str(app.PlaceOrder('SYM%d' % (i % 7), 'BUY', 10, 'LMT', 1.0, 0.0, 'DAY', transmit))
    if kind == 2:
        return str(app.PlaceOrder('SYM%d' % (i % 7), 'SELL', 5, 'MKT', 0.0, 0.0, 'DAY', transmit))
    if kind == 3:
        return str(app.PlaceOrder('SYM%d' % (i % 7), 'BUY', 10, 'LMT', 1.0, 0.0, 'DAY', False))
    return str(app.PlaceOrder('SYM%d' % (i % 7), 'BUY', 0, 'LMT', 1.0, 0.0, 'DAY', True))  # twsim refuses it


class KillAndRestart(unittest.TestCase):

    def setUp(self):
        self.p = Program()

    def tearDown(self):
        self.p.stop()

    def mismatches(self, app, ids):
        book = self.p.twsim.orders()
        wrong = []
        for order_id in ids:
            status = str(app.GetStatus(order_id, 1))
            entry = book.get(int(order_id))
            if entry is None:
                # TWS never kept it: an error, and the reason why.
                if status != 'Error' or not str(app.GetLastError(order_id)):
                    wrong.append((order_id, status, 'not in the book'))
            elif status != BOOK_TO_STATUS[entry['status']]:
                wrong.append((order_id, status, entry['status']))
        return wrong

    def test_orders_survive_a_kill_and_no_id_is_reused(self):
        app = self.p.start()
        ids = []
        stop = threading.Event()

        def run_of_orders():
            # Its own connection, so the kill only ends this thread's calls.
            bus = dbus.bus.BusConnection(self.p.bus.address)
            mine = dbus.Interface(bus.get_object(SERVICE, '/Application', introspect=False),
                                  'Ordrelay.Application')
            i = 0
            try:
                while not stop.is_set():
                    ids.append(place(mine, i))
                    i += 1
            except dbus.exceptions.DBusException:
                pass  # the program is gone
            finally:
                bus.close()

        placer = threading.Thread(target=run_of_orders)
        placer.start()
        wait_until(lambda: len(ids) >= 60, what='a run of orders under way')
        self.p.kill()
        stop.set()
        placer.join(30)
        self.assertFalse(placer.is_alive())
        handed_out = list(ids)
        self.assertGreaterEqual(len(handed_out), 60)

        app = self.p.start()
        wait_until(lambda: not self.mismatches(app, handed_out), timeout=60,
                   what='every order as twsim has it: %r' % (self.mismatches(app, handed_out),))

        # Nothing handed out before is handed out again, also after ClearList.
        highest = max(max(int(i) for i in handed_out), max(self.p.twsim.orders()))
        after = int(place(app, 1))
        self.assertGreater(after, highest)
        app.ClearList(-1)
        self.p.kill()
        app = self.p.start()
        self.assertGreater(int(place(app, 1)), after)

        # The journal answers who placed an order and what TWS said, while the
        # program runs.
        filled = next(i for i in handed_out if self.p.twsim.orders().get(int(i), {}).get('status') == 'Filled')
        result = self.p.journal('--order', filled, '--csv')
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = list(csv.DictReader(io.StringIO(result.stdout)))
        call = [r for r in rows if r['kind'] == 'call' and r['name'] == 'PlaceOrder']
        self.assertEqual(len(call), 1, rows)
        self.assertEqual(call[0]['outcome'], filled)
        self.assertEqual(call[0]['pid'], str(os.getpid()))
        self.assertTrue(call[0]['caller'].startswith(':'))
        self.assertIn('placeOrder', [r['name'] for r in rows if r['kind'] == 'request'])
        self.assertTrue(any(r['kind'] == 'tws' and 'status=Filled' in r['detail'] for r in rows), rows)
        text = self.p.journal('--since', '1h')
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn('call', text.stdout)
        self.assertIn('connection', text.stdout)
        mode = os.stat(self.p.journal_path()).st_mode & 0o777
        self.assertEqual(mode, 0o600)


class AcrossMidnight(unittest.TestCase):
    """Killed overnight: the orders of the evening before that still work or
    wait come back as they were, and the refresh confirms them."""

    def setUp(self):
        self.p = Program()

    def tearDown(self):
        self.p.stop()

    def test_orders_still_pending_from_the_day_before_come_back_after_a_kill(self):
        self.p.env['ORDRELAY_TEST_CLOCK'] = '1,-86400'  # yesterday, by the program's day-based clock
        app = self.p.start()
        waiting = str(app.PlaceOrder('IBM', 'BUY', 10, 'LMT', 1.0, 0.0, 'GTC', False))
        working = str(app.PlaceOrder('IBM', 'BUY', 10, 'LMT', 1.0, 0.0, 'GTC', True))
        filled = str(app.PlaceOrder('IBM', 'BUY', 10, 'MKT', 0.0, 0.0, 'DAY', True))
        shown = {waiting: 'NotYetTransmitted', working: 'Submitted', filled: 'Filled'}
        book = {waiting: 'Inactive', working: 'Submitted', filled: 'Filled'}
        wait_until(lambda: all(str(app.GetStatus(i, 1)) == s for i, s in shown.items()) and
                   all(self.p.twsim.orders().get(int(i), {}).get('status') == s for i, s in book.items()),
                   what='the evening orders at twsim and as shown')
        self.p.kill()

        del self.p.env['ORDRELAY_TEST_CLOCK']  # today
        app = self.p.start()
        # The connection's refresh has listed the untransmitted order by the
        # time the working one is confirmed; it must not read "NoStatus".
        wait_until(lambda: str(app.GetStatus(working, 1)) == 'Submitted' and
                   str(app.GetStatus(waiting, 1)) == 'NotYetTransmitted',
                   what='the evening orders back: %r' % ([str(app.GetStatus(i, 1)) for i in shown],))
        self.assertEqual(str(app.GetPendingList(0, '')).split(',').count(waiting), 1)
        self.assertTrue(app.Transmit(waiting))
        wait_until(lambda: self.p.twsim.orders().get(int(waiting), {}).get('status') == 'Submitted' and
                   str(app.GetStatus(waiting, 1)) == 'Submitted', what='the waiting order transmitted')


class Trouble(unittest.TestCase):
    """The journal cannot be written, or is damaged: a line, and trading goes on."""

    def run_with(self, prepare):
        sandbox = Sandbox()
        prepare(sandbox)
        p = Program(sandbox)
        try:
            app = p.start()
            order_id = int(place(app, 1))
            self.assertGreater(order_id, 0)
            wait_until(lambda: str(app.GetStatus(str(order_id), 1)) == 'Submitted', what='the order working')
            return p.ordrelay.err.text(), p
        finally:
            p.stop()

    def test_unwritable_journal(self):
        def block(sandbox):
            with open(os.path.join(sandbox.data, 'Ordrelay'), 'w') as f:
                f.write('a file where the folder should be')
        log, _ = self.run_with(block)
        self.assertEqual(log.count('Journal: cannot write'), 1, log)
        self.assertIn('trading goes on', log)

    def test_damaged_journal_is_moved_aside(self):
        def damage(sandbox):
            folder = os.path.join(sandbox.data, 'Ordrelay')
            os.makedirs(folder)
            with open(os.path.join(folder, 'journal.sqlite3'), 'wb') as f:
                f.write(b'\x00garbage' * 1000)
        log, p = self.run_with(damage)
        self.assertIn('was damaged', log)
        self.assertIn('a new journal begun', log)


class Reads(unittest.TestCase):
    """A script polling reads: one count per caller, method and minute, unless
    the settings file asks for every read."""

    def poll(self, more_settings):
        p = Program()
        try:
            with open(p.sandbox.settings_path(), 'a') as f:
                f.write(more_settings)
            app = p.start()
            order_id = place(app, 1)
            for _ in range(50):
                app.GetStatus(order_id, 1)
            with self.assertRaises(dbus.exceptions.DBusException):
                app.GetStatus(dbus.Array([], signature='s'), 1)  # refused: kept whole
            p.ordrelay.stop()  # the minute at hand is counted on the way out
            p.ordrelay = None
            result = p.journal('--csv')
            self.assertEqual(result.returncode, 0, result.stderr)
            return list(csv.DictReader(io.StringIO(result.stdout)))
        finally:
            p.stop()

    def test_polled_reads_are_counted(self):
        rows = self.poll('')
        counts = [r for r in rows if r['kind'] == 'reads' and r['name'] == 'GetStatus']
        # Within one minute, or two where the polls straddle its end.
        self.assertIn(len(counts), (1, 2), counts)
        self.assertEqual(sum(int(r['detail'].split('=')[1]) for r in counts), 50, counts)
        self.assertTrue(all(r['caller'].startswith(':') and r['pid'] == str(os.getpid()) for r in counts), counts)
        calls = [r for r in rows if r['kind'] == 'call' and r['name'] == 'GetStatus']
        self.assertEqual(len(calls), 1, calls)
        self.assertTrue(calls[0]['outcome'].startswith('InvalidArgs'), calls)
        self.assertEqual(len([r for r in rows if r['kind'] == 'call' and r['name'] == 'PlaceOrder']), 1)

    def test_every_read_is_kept_when_the_settings_ask(self):
        rows = self.poll('JournalReads=1\n')
        self.assertEqual(len([r for r in rows if r['kind'] == 'call' and r['name'] == 'GetStatus']), 51)
        self.assertFalse([r for r in rows if r['kind'] == 'reads'])


if __name__ == '__main__':
    run_tests(globals())
