#!/usr/bin/python3
"""The window's close rule with gateway callers, in the real program: ordrelay
with its window on an Xvfb of the test's own, on a private bus, against
twsim, serving the gateway from --gateway. The close box's request (sent as
a window manager sends it) is refused while a network script holds the
automation object (a kept-alive HTTP connection that made a call, an open
event stream), and goes through once the connection closed or its token was
revoked; an alert on a kept-alive connection holds nothing. What the window
says about a refusal is heard as a Message signal on the bus, by a listener
that makes no call of its own (a call would hold the object).

    window_holders_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import asyncio
import json
import os
import subprocess
import sys
import unittest
from datetime import datetime, timezone

import requests
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import SUPPORT, LineReader, PrivateBus, Sandbox, Twsim, free_port, run_tests, wait_until  # noqa: E402
from signals_e2e_test import Listener  # noqa: E402

sys.path.insert(0, SUPPORT)
from x_close import Xvfb  # noqa: E402

ORDRELAY = None
TWSIM = None
STAYS_OPEN = 'Ordrelay stays open: a script holds its automation object.'


class WindowHolders(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb()
        cls.twsim = Twsim(TWSIM, '--tick-ms', '50')
        cls.sandbox = Sandbox(cls.twsim.port)
        cls.token = {scope: cls.token_command('add', scope, '--scope', scope).strip()
                     for scope in ('read', 'trade', 'alert')}

    @classmethod
    def tearDownClass(cls):
        cls.twsim.stop()
        cls.sandbox.remove()
        cls.x.close()

    @classmethod
    def token_command(cls, *words):
        r = subprocess.run([ORDRELAY, 'token', *words], env=cls.sandbox.env, capture_output=True, text=True,
                           timeout=30)
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        return r.stdout

    def setUp(self):
        """The program with its window, its gateway and a listener on its bus."""
        self.bus = PrivateBus(self.sandbox.env)
        self.addCleanup(self.bus.stop)
        self.port = free_port()
        self.base = 'http://127.0.0.1:%d' % self.port
        env = dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address, DISPLAY=self.x.display,
                   QT_QPA_PLATFORM='xcb')
        # Under the sanitizers: xkbcommon reads the X keyboard map with a
        # strndup that ASan's strict string check takes for an overflow (in
        # the system library, at the window's start); every other check stays.
        if 'ASAN_OPTIONS' in env:
            env['ASAN_OPTIONS'] += ':strict_string_checks=0'
        self.proc = subprocess.Popen([ORDRELAY, '--gateway', '127.0.0.1:%d' % self.port], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        self.err = LineReader(self.proc.stderr)
        self.addCleanup(self.end_program)
        self.window = wait_until(lambda: self.x.window_of(self.proc.pid), what='the window on the display')
        wait_until(lambda: self.answers('/v1/openapi.json'), what='the gateway listening')
        self.listener = Listener(self.bus.address)
        self.addCleanup(self.listener.stop)

    def end_program(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.done.wait(5)
        self.proc.stderr.close()

    def answers(self, path):
        try:
            return requests.get(self.base + path, timeout=2).status_code == 200
        except requests.RequestException:
            return False

    def call(self, session, method, scope):
        r = session.post('%s/v1/call/%s' % (self.base, method), json={}, timeout=15,
                         headers={'Authorization': 'Bearer ' + self.token[scope]})
        self.assertEqual(r.status_code, 200, r.text)

    def assert_close_refused(self):
        """The close box asked: the window says it stays, and the program runs on."""
        self.x.ask_to_close(self.window)
        self.listener.until(lambda name, args: name == 'Message' and args[2].startswith(STAYS_OPEN),
                            'the window saying it stays open')
        self.assertIsNone(self.proc.poll())

    def assert_closes(self):
        """The close box asked until the program ends, as it does once nothing
        holds the object: a release reaches the window a moment after the
        connection closed."""
        def closed():
            self.x.ask_to_close(self.window)
            try:
                return self.proc.wait(timeout=0.5) is not None
            except subprocess.TimeoutExpired:
                return False
        wait_until(closed, what='the program ending on a close request')
        self.assertEqual(self.proc.returncode, 0)

    def test_a_kept_alive_connection_holds_until_its_token_is_revoked(self):
        with requests.Session() as script:
            self.call(script, 'IsConnected', 'trade')
            self.assert_close_refused()
            # An alert on a connection kept open holds nothing.
            with requests.Session() as chart:
                r = chart.post(self.base + '/v1/alert', timeout=15, data=json.dumps(
                    {'token': self.token['alert'], 'key': 'window-1', 'action': 'cancel', 'ticker': 'IBM',
                     'time': datetime.now(timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')}))
                self.assertEqual(r.status_code, 200, r.text)
                # Revoking the script's token ends its session: the window may close.
                self.token_command('revoke', 'trade')
                self.assert_closes()

    def test_an_event_stream_holds_until_it_closes(self):
        async def watch():
            url = 'ws://127.0.0.1:%d/v1/events?since=0' % self.port
            async with websockets.connect(url, extra_headers={'Authorization': 'Bearer ' + self.token['read']},
                                          open_timeout=10) as ws:
                # An event replayed: the stream is in place, and so is its hold.
                json.loads(await asyncio.wait_for(ws.recv(), 20))
                await asyncio.get_running_loop().run_in_executor(None, self.assert_close_refused)
        asyncio.run(watch())
        self.assert_closes()


if __name__ == '__main__':
    run_tests(globals(), verbosity=2)
