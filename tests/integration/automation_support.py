"""Shared pieces of the automation end-to-end tests: a private bus, twsim
with its control channel, and ordrelay --headless in throw-away folders.

Each test class brings up its own dbus-daemon, so tests that run at the same
time never compete for the name Ordrelay.Application.
"""
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import dbus

SERVICE = 'Ordrelay.Application'
PATH = '/Application'
INTERFACE = 'Ordrelay.Application'
INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'


def wait_until(probe, timeout=10.0, interval=0.05, what='condition'):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError('timed out waiting for %s (last value %r)' % (what, last))


class LineReader:
    """Collects the lines of a pipe on a thread."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.all = []
        self.done = threading.Event()
        self._lock = threading.Lock()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in iter(stream.readline, ''):
            line = line.rstrip('\n')
            with self._lock:
                self.all.append(line)
            self.lines.put(line)
        self.lines.put(None)
        self.done.set()

    def get(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise AssertionError('the stream ended')
        return line

    def text(self):
        with self._lock:
            return '\n'.join(self.all)


class Twsim:
    def __init__(self, exe, *args):
        self.proc = subprocess.Popen([exe, '--port', '0', *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.out = LineReader(self.proc.stdout)
        self.port = int(self.out.get(timeout=10))

    def command(self, line, timeout=5.0):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()
        data = []
        while True:
            reply = self.out.get(timeout)
            if reply == 'ok':
                return data
            if reply.startswith('error:'):
                raise AssertionError('twsim %r: %s' % (line, reply))
            data.append(reply)

    def orders(self):
        """The order book by order id: dicts of the book's order fields."""
        names = ['clientId', 'orderId', 'status', 'filled', 'remaining', 'action', 'totalQty', 'type', 'symbol',
                 'account', 'avgFillPrice', 'permId']
        book = {}
        for line in self.command('book'):
            fields = line.split()
            if fields and fields[0] == 'order':
                order = dict(zip(names, fields[1:]))
                book[int(order['orderId'])] = order
        return book

    def positions(self):
        out = {}
        for line in self.command('book'):
            fields = line.split()
            if fields and fields[0] == 'position':
                out[fields[2]] = int(fields[4])
        return out

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('quit\n')
                self.proc.stdin.flush()
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class PrivateBus:
    """A dbus-daemon of our own with the session configuration. The daemon's
    environment is what services it activates get."""

    def __init__(self, env):
        self.proc = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise AssertionError('dbus-daemon gave no address')
        self.connection = dbus.bus.BusConnection(self.address)

    def app(self, introspect=False):
        obj = self.connection.get_object(SERVICE, PATH, introspect=introspect)
        return dbus.Interface(obj, INTERFACE)

    def call(self, method, signature, args, timeout=10.0, interface=INTERFACE):
        return self.connection.call_blocking(SERVICE, PATH, interface, method, signature, args, timeout=timeout)

    def owner_pid(self):
        owner = self.connection.get_name_owner(SERVICE)
        return int(self.connection.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                                 'org.freedesktop.DBus', 'GetConnectionUnixProcessID', 's',
                                                 [owner]))

    def stop(self):
        try:
            self.connection.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)
        self.proc.stdout.close()


class Sandbox:
    """Throw-away XDG folders and the environment for ordrelay and the bus."""

    def __init__(self, twsim_port=None):
        self.root = tempfile.mkdtemp(prefix='ordrelay-auto-')
        self.config = os.path.join(self.root, 'config')
        self.data = os.path.join(self.root, 'data')
        self.runtime = os.path.join(self.root, 'run')
        for d in (self.config, self.data, self.runtime):
            os.makedirs(d, mode=0o700)
        if twsim_port is not None:
            self.write_settings(twsim_port)
        self.env = dict(os.environ)
        self.env.pop('DISPLAY', None)
        self.env.pop('WAYLAND_DISPLAY', None)
        self.env.update({'HOME': self.root, 'XDG_CONFIG_HOME': self.config, 'XDG_DATA_HOME': self.data,
                         'XDG_RUNTIME_DIR': self.runtime, 'QT_QPA_PLATFORM': 'offscreen'})

    def write_settings(self, port):
        os.makedirs(os.path.join(self.config, 'Ordrelay'), exist_ok=True)
        with open(os.path.join(self.config, 'Ordrelay', 'Ordrelay.ini'), 'w') as f:
            f.write('[Settings]\nHost=127.0.0.1\nPort=%d\n' % port)

    def activation_file(self):
        return os.path.join(self.data, 'dbus-1', 'services', 'Ordrelay.Application.service')

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Ordrelay:
    def __init__(self, exe, env, *args):
        self.proc = subprocess.Popen([exe, '--headless', *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
        self.err = LineReader(self.proc.stderr)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stderr.closed:
            self.err.done.wait(5)
            self.proc.stderr.close()
        return self.proc.returncode
