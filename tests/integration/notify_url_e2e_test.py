#!/usr/bin/python3
"""Notices POSTed to [Notify] Url=, end to end: ordrelay --headless against
twsim, a local HTTP receiver that answers the first POST with 500, and an
address with credentials that the log never shows.

    notify_url_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import base64
import http.server
import json
import os
import queue
import sys
import threading
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import (SERVICE, Ordrelay, PrivateBus, Sandbox, Twsim, kit, run_tests,  # noqa: E402
                                wait_until)

ORDRELAY = None
TWSIM = None
SECRETS = ('alice', 's3cret', 'T0K3N', 'k3y')


class Receiver:
    """An HTTP server on 127.0.0.1 that keeps every POST; the first `failures` get 500."""

    def __init__(self, failures):
        self.posts = queue.Queue()
        self.failures = failures
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
                status = 200
                if receiver.failures > 0:
                    receiver.failures -= 1
                    status = 500
                receiver.posts.put({'path': self.path, 'headers': dict(self.headers), 'json': json.loads(body),
                                    'status': status})
                self.send_response(status)
                self.send_header('Content-Length', '0')
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def next(self, timeout=30):
        try:
            return self.posts.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError('no POST arrived')

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class UrlNotices(unittest.TestCase):

    def setUp(self):
        self.receiver = Receiver(failures=1)
        self.twsim = Twsim(TWSIM)
        self.sandbox = Sandbox()
        self.sandbox.write_settings_text(
            kit.settings_text(self.twsim.port) +
            '[Notify]\nUrl=http://alice:s3cret@127.0.0.1:%d/hook/T0K3N?key=k3y\nFreshLoginAfter=8\n'
            '[Guard]\nMaxOrderQuantity=1000\n' % self.receiver.port)
        self.bus = PrivateBus(self.sandbox.env)
        self.ordrelay = Ordrelay(ORDRELAY, dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
        self.app = self.bus.app()
        wait_until(lambda: self.app.IsConnected() >= 2, what='the connection to twsim')

    def tearDown(self):
        self.ordrelay.stop()
        self.bus.stop()
        self.twsim.stop()
        self.receiver.stop()
        self.sandbox.remove()

    def test_lost_retried_login_regained_and_ib_servers(self):
        self.twsim.command('refuse on')
        self.twsim.command('drop all')
        first = self.receiver.next()  # five seconds after the loss
        self.assertEqual(first['status'], 500)
        self.assertEqual(first['json']['kind'], 'connection_lost')
        self.assertEqual(first['json']['summary'], 'Ordrelay: connection to TWS lost')
        self.assertIn('127.0.0.1:%d' % self.twsim.port, first['json']['body'])
        self.assertTrue(first['json']['urgent'])
        retry = self.receiver.next()
        self.assertEqual(retry['status'], 200)
        self.assertEqual(retry['json'], first['json'])  # the same notice, id and all
        for post in (first, retry):
            self.assertEqual(post['path'], '/hook/T0K3N?key=k3y')
            self.assertEqual(post['headers']['Content-Type'], 'application/json')
            self.assertEqual(post['headers']['Authorization'], 'Basic ' + base64.b64encode(b'alice:s3cret').decode())

        login = self.receiver.next()
        self.assertEqual(login['json']['kind'], 'fresh_login_needed')
        self.assertEqual(login['json']['summary'], 'Ordrelay: TWS likely needs a fresh login')

        self.twsim.command('refuse off')
        back = self.receiver.next()
        self.assertEqual(back['json']['kind'], 'connection_regained')
        wait_until(lambda: self.app.IsConnected() >= 2, what='the connection again')

        self.twsim.command('ibreset 3600')
        ib = self.receiver.next()
        self.assertEqual(ib['json']['kind'], 'ib_servers_lost')
        self.assertEqual(ib['json']['summary'], "Ordrelay: TWS has lost IB's servers")
        self.twsim.command('ibreset 0')
        ib_back = self.receiver.next()
        self.assertEqual(ib_back['json']['kind'], 'ib_servers_regained')
        self.assertIn('data maintained', ib_back['json']['body'])
        self.assertEqual(len({p['json']['id'] for p in (first, login, back, ib, ib_back)}), 5)

        log = self.ordrelay.err.text()
        self.assertIn('Notify: a notice could not be POSTed: http://127.0.0.1:%d answered HTTP 500'
                      % self.receiver.port, log)
        self.assertIn('Notify: notices reach http://127.0.0.1:%d again' % self.receiver.port, log)
        for secret in SECRETS:
            self.assertNotIn(secret, log)

    def test_guard_refusal_posted_at_once(self):
        reasons = []
        for quantity in (5000, 6000):
            with self.assertRaises(dbus.exceptions.DBusException) as raised:
                self.app.PlaceOrder('IBM', 'BUY', quantity, 'LMT', 1.0, 0.0, 'DAY', True)
            self.assertEqual(raised.exception.get_dbus_name(), 'Ordrelay.Error.Refused')
            reasons.append(raised.exception.get_dbus_message())
        first = self.receiver.next()
        retry = self.receiver.next()
        self.assertEqual(retry['status'], 200)
        self.assertEqual(retry['json'], first['json'])
        self.assertEqual(first['json']['kind'], 'guard_refused')
        self.assertEqual(first['json']['summary'], 'Ordrelay: the guard refused an order')
        # The first refusal's own reason; the second waits for the minute's summary.
        self.assertEqual(first['json']['body'], reasons[0])
        self.assertIn('MaxOrderQuantity', reasons[0])


if __name__ == '__main__':
    run_tests(globals(), verbosity=2)
