"""Processes for the reliability scripts: twsim, the fault proxy, a private
D-Bus daemon and ordrelay --headless in throw-away XDG folders.

Everything here talks to the programs from outside, as a trader's script and
TWS would: D-Bus calls, the socket, twsim's control commands, /proc.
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
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROXY = os.path.join(ROOT, 'tools', 'faultproxy', 'faultproxy.py')


def wait_until(probe, timeout=10.0, interval=0.05, what='condition'):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise TimeoutError('timed out waiting for %s (last value %r)' % (what, last))


class Lines:
    """Collects a pipe's lines on a thread."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in iter(stream.readline, ''):
            self.queue.put(line.rstrip('\n'))
        self.queue.put(None)

    def get(self, timeout):
        line = self.queue.get(timeout=timeout)
        if line is None:
            raise EOFError('the stream ended')
        return line


class LineProcess:
    """A program whose first stdout line is its port and that takes one
    command per line on stdin."""

    def __init__(self, argv, stderr=subprocess.DEVNULL):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     text=True, bufsize=1)
        self.out = Lines(self.proc.stdout)
        self.port = int(self.out.get(timeout=60))

    def send(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send('quit')
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except Exception:
                pass


class Twsim(LineProcess):
    BOOK_FIELDS = ['clientId', 'orderId', 'status', 'filled', 'remaining', 'action', 'totalQty', 'type', 'symbol',
                   'account', 'avgFillPrice', 'permId']

    def __init__(self, exe, *args):
        super().__init__([exe, '--port', '0', *args])

    def command(self, line, timeout=10.0):
        self.send(line)
        data = []
        while True:
            reply = self.out.get(timeout)
            if reply == 'ok':
                return data
            if reply.startswith('error:'):
                raise RuntimeError('twsim %r: %s' % (line, reply))
            data.append(reply)

    def book(self):
        """(orders by id, list of exec lines' fields)."""
        orders, execs = {}, []
        for line in self.command('book'):
            f = line.split()
            if f and f[0] == 'order':
                o = dict(zip(self.BOOK_FIELDS, f[1:]))
                orders[int(o['orderId'])] = o
            elif f and f[0] == 'exec':
                execs.append(f[1:])
        return orders, execs


class FaultProxy(LineProcess):
    def __init__(self, target_port, seed=1):
        super().__init__(['/usr/bin/python3', PROXY, '--listen', '0', '--target', '127.0.0.1:%d' % target_port,
                          '--seed', str(seed)])

    def command(self, line, timeout=10.0):
        self.send(line)
        reply = self.out.get(timeout)
        if not reply.startswith('ok'):
            raise RuntimeError('faultproxy %r: %s' % (line, reply))
        return reply

    def stats(self):
        words = self.command('stats').split()[1:]
        return {k: int(v) for k, v in (w.split('=') for w in words)}


class Sandbox:
    """Throw-away XDG folders, a private dbus-daemon, and the environment."""

    def __init__(self, port=None, prefix='ordrelay-rel-'):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.config = os.path.join(self.root, 'config')
        self.runtime = os.path.join(self.root, 'run')
        self.data = os.path.join(self.root, 'data')
        for d in (self.config, self.runtime, self.data):
            os.makedirs(d, mode=0o700)
        if port is not None:
            self.write_settings('[Settings]\nHost=127.0.0.1\nPort=%d\n' % port)
        self.env = dict(os.environ)
        for k in ('DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS'):
            self.env.pop(k, None)
        self.env.update({'HOME': self.root, 'XDG_CONFIG_HOME': self.config, 'XDG_RUNTIME_DIR': self.runtime,
                         'XDG_DATA_HOME': self.data, 'QT_QPA_PLATFORM': 'offscreen'})
        self.bus_proc = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.address = self.bus_proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError('dbus-daemon gave no address')
        self.env['DBUS_SESSION_BUS_ADDRESS'] = self.address
        self.bus = dbus.bus.BusConnection(self.address)

    def settings_path(self):
        return os.path.join(self.config, 'Ordrelay', 'Ordrelay.ini')

    def write_settings(self, text):
        os.makedirs(os.path.dirname(self.settings_path()), exist_ok=True)
        with open(self.settings_path(), 'w') as f:
            f.write(text)

    def app(self):
        return dbus.Interface(self.bus.get_object(SERVICE, PATH, introspect=False), INTERFACE)

    def call(self, method, signature, args, timeout=10.0):
        return self.bus.call_blocking(SERVICE, PATH, INTERFACE, method, signature, args, timeout=timeout)

    def remove(self):
        try:
            self.bus.close()
        except Exception:
            pass
        if self.bus_proc.poll() is None:
            self.bus_proc.terminate()
            self.bus_proc.wait(timeout=5)
        self.bus_proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


class Ordrelay:
    """ordrelay --headless; its stderr (the log echo) goes to a file."""

    def __init__(self, exe, sandbox, wrapper=(), log_name='ordrelay.log'):
        self.log_path = os.path.join(sandbox.root, log_name)
        self.log = open(self.log_path, 'w')
        self.proc = subprocess.Popen([*wrapper, exe, '--headless'], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log, env=sandbox.env)
        self.sandbox = sandbox

    def wait_serving(self, timeout=20.0):
        def up():
            if self.proc.poll() is not None:
                raise RuntimeError('ordrelay ended with %s' % self.proc.returncode)
            return self.sandbox.bus.name_has_owner(SERVICE)
        wait_until(up, timeout, what='ordrelay on the bus')

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self, pid=None):
        with open('/proc/%d/status' % (pid or self.proc.pid)) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        return 0

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode

    def log_text(self):
        with open(self.log_path, errors='replace') as f:
            return f.read()


def find_build(build):
    for name in ('ordrelay', 'twsim'):
        if not os.access(os.path.join(build, name), os.X_OK):
            raise SystemExit('%s/%s is missing: build it first (make build)' % (build, name))
    return os.path.join(build, 'ordrelay'), os.path.join(build, 'twsim')
