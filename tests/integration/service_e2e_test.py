#!/usr/bin/python3
"""Ordrelay as a systemd service, end to end: ordrelay --headless under a
NOTIFY_SOCKET of the test's own (as systemd would give it), twsim and a
private bus; desktop notifications to a stand-in notification service on
that bus; and what `make install` puts where.

    service_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim --build build [unittest args]
"""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import (SERVICE, SUPPORT, LineReader, Ordrelay, PrivateBus, Sandbox, Twsim,  # noqa: E402
                                run_tests, wait_until)

ORDRELAY = None
TWSIM = None
BUILD = None


class NotifySocket:
    """The datagram socket systemd listens on for sd_notify messages."""

    def __init__(self, folder):
        self.path = os.path.join(folder, 'notify')
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # every field received, in order ('READY=1', 'STATUS=...')

    def drain(self, timeout=0.0):
        """Reads what has arrived (waiting up to timeout for the first); returns the new fields."""
        new = []
        while select.select([self.sock], [], [], timeout)[0]:
            new += self.sock.recv(4096).decode().split('\n')
            timeout = 0.0
        new = [f for f in new if f]
        self.messages += new
        return new

    def wait_for(self, field, timeout=20.0):
        deadline = time.monotonic() + timeout
        while field not in self.messages:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError('no %r among %r' % (field, self.messages[-20:]))
            self.drain(min(left, 0.5))

    def close(self):
        self.sock.close()


class Notify(unittest.TestCase):

    def setUp(self):
        self.twsim = Twsim(TWSIM)
        self.sandbox = Sandbox(self.twsim.port)
        self.bus = PrivateBus(self.sandbox.env)
        self.notify = NotifySocket(self.sandbox.root)
        self.ordrelay = None

    def tearDown(self):
        if self.ordrelay:
            self.ordrelay.stop()
        self.notify.close()
        self.bus.stop()
        self.twsim.stop()
        self.sandbox.remove()

    def start(self, **extra):
        env = dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address, NOTIFY_SOCKET=self.notify.path,
                   **extra)
        self.ordrelay = Ordrelay(ORDRELAY, env)

    def test_ready_once_on_the_bus_then_the_connection_state_in_words(self):
        self.start()
        self.notify.wait_for('READY=1')
        # Ready means a script can call now.
        self.assertTrue(self.bus.connection.name_has_owner(SERVICE))
        target = '127.0.0.1:%d' % self.twsim.port
        self.notify.wait_for('STATUS=Connected to ' + target)
        self.assertNotIn('WATCHDOG=1', self.notify.messages)  # not asked for

        self.twsim.command('refuse on')
        self.twsim.command('drop all')
        self.notify.wait_for('STATUS=Not connected to ' + target)
        self.twsim.command('refuse off')
        self.notify.messages.clear()
        self.notify.wait_for('STATUS=Connected to ' + target)

        self.assertEqual(self.ordrelay.stop(), 0)
        self.notify.drain()
        self.assertIn('STOPPING=1', self.notify.messages)

    def test_watchdog_fed_from_the_loop_and_through_a_scripts_sleep(self):
        self.start(WATCHDOG_USEC='400000')  # no WATCHDOG_PID: meant for whoever reads it
        self.notify.wait_for('READY=1')
        wait_until(lambda: self.notify.drain(0.2) is not None and self.notify.messages.count('WATCHDOG=1') >= 3,
                   what='watchdog keep-alives')
        # Sleep holds the event loop for a second; the keep-alives go on
        # (every 200 ms) so systemd does not take it for a hang. They are in
        # the socket before the reply is sent.
        app = self.bus.app()
        self.notify.drain()
        app.Sleep(1000)
        self.assertGreaterEqual(self.notify.drain().count('WATCHDOG=1'), 4)

    def test_no_ready_while_another_process_holds_the_name(self):
        self.assertEqual(self.bus.connection.request_name(SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE),
                         dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER)
        self.start()
        wait_until(lambda: any(m.startswith('STATUS=Scripts cannot reach Ordrelay') for m in
                               self.notify.messages + self.notify.drain(0.2)), what='the status')
        self.assertNotIn('READY=1', self.notify.messages)


class FakeNotifications:
    """tests/support/fake_notifications.py on the bus: every Notify as a dict."""

    def __init__(self, address):
        self.proc = subprocess.Popen(['/usr/bin/python3', os.path.join(SUPPORT, 'fake_notifications.py'), address],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.out = LineReader(self.proc.stdout)
        assert self.out.get(timeout=20) == 'ready'

    def next(self, timeout=20):
        return json.loads(self.out.get(timeout=timeout))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)
        self.proc.stdout.close()


class DesktopNotifications(unittest.TestCase):

    def setUp(self):
        self.twsim = Twsim(TWSIM)
        self.sandbox = Sandbox(self.twsim.port)
        self.bus = PrivateBus(self.sandbox.env)
        self.notifications = FakeNotifications(self.bus.address)
        self.ordrelay = Ordrelay(ORDRELAY, dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
        self.app = self.bus.app()
        wait_until(lambda: self.app.IsConnected() >= 2, what='the connection to twsim')

    def tearDown(self):
        self.ordrelay.stop()
        self.notifications.stop()
        self.bus.stop()
        self.twsim.stop()
        self.sandbox.remove()

    def test_order_error_and_the_connection_lost_and_regained(self):
        order_id = self.app.PlaceOrder('IBM', 'HOLD', 10, 'LMT', 1.0, 0.0, 'DAY', True)  # twsim refuses the action
        n = self.notifications.next()
        self.assertEqual(n['summary'], 'Ordrelay: order %s turned "Error"' % order_id)
        self.assertIn('Invalid action HOLD', n['body'])
        self.assertEqual((n['app_name'], n['app_icon'], n['desktop_entry'], n['urgency']),
                         ('Ordrelay', 'ordrelay', 'ordrelay', 2))
        self.assertEqual(self.app.GetStatus(order_id), 'Error')

        self.twsim.command('refuse on')
        self.twsim.command('drop all')
        lost = self.notifications.next()  # after five seconds without a connection
        self.assertEqual(lost['summary'], 'Ordrelay: connection to TWS lost')
        self.assertIn('127.0.0.1:%d' % self.twsim.port, lost['body'])
        self.twsim.command('refuse off')
        back = self.notifications.next()
        self.assertEqual(back['summary'], 'Ordrelay: connection to TWS regained')
        self.assertEqual(back['replaces_id'], lost['id'])  # in place of the lost one

    def test_tws_not_answering(self):
        self.twsim.command('stall all 10000')
        n = self.notifications.next()
        self.assertEqual(n['summary'], 'Ordrelay: TWS is not answering')
        self.assertIn('127.0.0.1:%d' % self.twsim.port, n['body'])

    def test_switched_off_or_no_service_ordrelay_runs_on_without_a_word(self):
        with open(self.sandbox.settings_path(), 'a') as f:
            f.write('NotifyOrderError=0\n')
        first = self.app.PlaceOrder('IBM', 'HOLD', 10, 'LMT', 1.0, 0.0, 'DAY', True)
        wait_until(lambda: self.app.GetStatus(first) == 'Error', what='the first order refused')
        self.notifications.stop()
        self.sandbox.write_settings(self.twsim.port)  # the switch back on (its default)
        second = self.app.PlaceOrder('IBM', 'HOLD', 10, 'LMT', 1.0, 0.0, 'DAY', True)
        wait_until(lambda: self.app.GetStatus(second) == 'Error', what='the second order refused')
        self.assertIn(self.app.IsConnected(), (2, 3))
        self.assertNotIn('otification', self.ordrelay.err.text())
        self.assertTrue(self.ordrelay.alive())
        # The first came while the service ran but was switched off.
        self.assertEqual(self.notifications.out.text(), 'ready')


class Install(unittest.TestCase):
    """`make install` runs cmake --install: program, icon, desktop entry and
    user unit, the last two naming the installed program by its path."""

    def test_files_and_their_program_path(self):
        prefix = tempfile.mkdtemp(prefix='ordrelay-install-')
        try:
            out = subprocess.run(['cmake', '--install', BUILD, '--prefix', prefix], capture_output=True, text=True,
                                 timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            program = os.path.join(prefix, 'bin', 'ordrelay')
            self.assertTrue(os.access(program, os.X_OK))
            self.assertTrue(os.path.isfile(os.path.join(prefix, 'share/icons/hicolor/scalable/apps/ordrelay.svg')))
            with open(os.path.join(prefix, 'share/applications/ordrelay.desktop')) as f:
                desktop = f.read().splitlines()
            self.assertIn('Exec=' + program, desktop)
            self.assertIn('Icon=ordrelay', desktop)
            with open(os.path.join(prefix, 'share/systemd/user/ordrelay.service')) as f:
                unit = f.read().splitlines()
            self.assertIn('ExecStart=%s --headless' % program, unit)
            self.assertIn('Type=notify', unit)
            self.assertTrue(any(line.startswith('WatchdogSec=') for line in unit))
            if shutil.which('desktop-file-validate'):
                check = subprocess.run(['desktop-file-validate', os.path.join(prefix, 'share/applications/ordrelay.desktop')],
                                       capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == '__main__':
    run_tests(globals(), 'build', verbosity=2)
