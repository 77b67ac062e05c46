"""Shared pieces of the automation end-to-end tests: a private bus, twsim
with its control channel, and ordrelay --headless in throw-away folders.

Each test class brings up its own dbus-daemon, so tests that run at the same
time never compete for the name Ordrelay.Application.

The processes live in tests/support/ordrelay_testkit.py; here every failure
is an AssertionError, so unittest reports it as a failed test.
"""
import argparse
import functools
import os
import socket
import subprocess
import sys
import unittest
import urllib.request

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'support')
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)
import ordrelay_testkit as kit  # noqa: E402

SERVICE = kit.SERVICE
PATH = kit.PATH
INTERFACE = kit.INTERFACE
INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'

# Waits are for events; the timeout only ends a test that would hang, so it is
# generous for a loaded machine.
wait_until = functools.partial(kit.wait_until, timeout=30.0, error=AssertionError)


def run_tests(module_globals, *more_paths, verbosity=1):
    """Runs the calling file's tests: --ordrelay PATH, --twsim PATH and a
    --NAME PATH for each of more_paths set the file's ORDRELAY, TWSIM and
    NAME globals; every other argument goes to unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    names = ('ordrelay', 'twsim') + more_paths
    for name in names:
        parser.add_argument('--' + name, required=True)
    known, rest = parser.parse_known_args()
    for name in names:
        module_globals[name.upper()] = os.path.abspath(getattr(known, name))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=verbosity)


class LineReader(kit.LineReader):
    """Collects the lines of a pipe on a thread and keeps them for text()."""

    def __init__(self, stream):
        super().__init__(stream, ended=AssertionError, keep=True)

    @property
    def lines(self):
        return self.queue


class Twsim(kit.Twsim):
    START_TIMEOUT = 10
    COMMAND_TIMEOUT = 5.0
    ENDED = AssertionError
    FAILURE = AssertionError

    def orders(self):
        """The order book by order id: dicts of the book's order fields."""
        return self.book()[0]


class PrivateBus(kit.PrivateBus):
    FAILURE = AssertionError


class Sandbox(kit.Folders):
    """Throw-away XDG folders and the environment for ordrelay and the bus."""

    def __init__(self, twsim_port=None):
        super().__init__('ordrelay-auto-')
        if twsim_port is not None:
            self.write_settings(twsim_port)

    def write_settings(self, port):
        self.write_settings_text(kit.settings_text(port))


class Ordrelay(kit.Headless):
    def __init__(self, exe, env, *args):
        super().__init__(exe, env, subprocess.PIPE, args=args)
        self.err = LineReader(self.proc.stderr)

    def stop(self):
        self.terminate(10)
        if not self.proc.stderr.closed:
            self.err.done.wait(5)
            self.proc.stderr.close()
        return self.proc.returncode


def free_port():
    """A loopback port nobody listens on now."""
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class GatewayProgram:
    """twsim, a private bus and ordrelay --headless with the gateway: the
    settings file gets `gateway_text` after twsim's connection settings, and
    `tokens` (name: scope) are made with `ordrelay token add` before the
    program starts. Ready when the bus name is owned, twsim is connected
    and `ready_url` answers 200."""

    def __init__(self, ordrelay, twsim, gateway_text, tokens, ready_url, twsim_args=('--tick-ms', '50'),
                 settings_first=''):
        self.exe = ordrelay
        self.ready_url = ready_url
        self.twsim = Twsim(twsim, *twsim_args)
        self.sandbox = Sandbox(self.twsim.port)
        self.sandbox.write_settings_text(kit.settings_text(self.twsim.port).replace(
            '[Settings]\n', '[Settings]\n' + settings_first) + gateway_text)
        self.ordrelay = self.bus = None
        try:
            self.token = {name: self.token_command('add', name, '--scope', scope).strip()
                          for name, scope in tokens.items()}
            self.bus = PrivateBus(self.sandbox.env)
            self.start()
        except BaseException:
            self.stop()
            raise

    def start(self):
        self.ordrelay = Ordrelay(self.exe, dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
        self.app = self.bus.app()
        wait_until(lambda: self.app.IsConnected() >= 2, what='the connection to twsim')
        wait_until(lambda: self.answers(self.ready_url), what='the gateway listening')

    def restart(self, cls=None):
        """Stops ordrelay and starts it again on the same bus, folders and tokens."""
        self.ordrelay.stop()
        self.start()
        if cls is not None:
            self.lend_to(cls)

    def lend_to(self, cls):
        """Makes the processes and tokens attributes of a test class too."""
        cls.rig = self
        for name in ('twsim', 'sandbox', 'bus', 'app', 'ordrelay', 'token'):
            setattr(cls, name, getattr(self, name))

    def token_command(self, *words):
        r = subprocess.run([self.exe, 'token', *words], env=self.sandbox.env, capture_output=True, text=True,
                           timeout=30)
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        return r.stdout

    @staticmethod
    def answers(url):
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def stop(self):
        if self.ordrelay:
            self.ordrelay.stop()
        if self.bus:
            self.bus.stop()
        self.twsim.stop()
        self.sandbox.remove()
