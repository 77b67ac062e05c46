"""Processes the Python test scripts drive from outside: twsim with its control
channel, a private dbus-daemon, ordrelay --headless, and throw-away XDG folders.

The integration tests and the reliability scripts each wrap these in a module
of their own (automation_support.py, harness.py) that picks the exception
types and timeouts its callers expect; the classes here take those as class
attributes so a wrapper only has to name them.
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


def wait_until(probe, timeout=10.0, interval=0.05, what='condition', error=TimeoutError):
    """Polls probe until it returns something true and returns that."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise error('timed out waiting for %s (last value %r)' % (what, last))


class LineReader:
    """Collects the lines of a pipe on a thread. With keep, every line is also
    kept for text(); off by default so a long run does not hoard a chatty pipe."""

    def __init__(self, stream, ended=EOFError, keep=False):
        self.queue = queue.Queue()
        self.all = [] if keep else None
        self.done = threading.Event()
        self._ended = ended
        self._lock = threading.Lock()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in iter(stream.readline, ''):
            line = line.rstrip('\n')
            if self.all is not None:
                with self._lock:
                    self.all.append(line)
            self.queue.put(line)
        self.queue.put(None)
        self.done.set()

    def get(self, timeout):
        line = self.queue.get(timeout=timeout)
        if line is None:
            raise self._ended('the stream ended')
        return line

    def text(self):
        with self._lock:
            return '\n'.join(self.all or [])


class LineProcess:
    """A program whose first stdout line is its port and that takes one
    command per line on stdin."""

    START_TIMEOUT = 60   # seconds for the port line
    ENDED = EOFError     # raised when stdout closes under a read
    FAILURE = RuntimeError  # raised when a command is refused

    def __init__(self, argv, stderr=subprocess.DEVNULL):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     text=True, bufsize=1)
        self.out = LineReader(self.proc.stdout, ended=self.ENDED)
        self.port = int(self.out.get(timeout=self.START_TIMEOUT))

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
    COMMAND_TIMEOUT = 10.0

    def __init__(self, exe, *args):
        super().__init__([exe, '--port', '0', *args])

    def command(self, line, timeout=None):
        """The data lines of the reply, up to its 'ok'."""
        self.send(line)
        data = []
        while True:
            reply = self.out.get(self.COMMAND_TIMEOUT if timeout is None else timeout)
            if reply == 'ok':
                return data
            if reply.startswith('error:'):
                raise self.FAILURE('twsim %r: %s' % (line, reply))
            data.append(reply)

    def book(self):
        """(orders by id as dicts of BOOK_FIELDS, list of exec lines' fields)."""
        orders, execs = {}, []
        for line in self.command('book'):
            f = line.split()
            if f and f[0] == 'order':
                o = dict(zip(self.BOOK_FIELDS, f[1:]))
                orders[int(o['orderId'])] = o
            elif f and f[0] == 'exec':
                execs.append(f[1:])
        return orders, execs

    def terms(self):
        """(tif, goodTillDate, goodAfterTime) by order id, '-' for empty."""
        out = {}
        for line in self.command('book'):
            f = line.split()
            if f and f[0] == 'terms':
                out[int(f[2])] = tuple(f[3:6])
        return out

    def positions(self):
        """Position size by symbol."""
        out = {}
        for line in self.command('book'):
            f = line.split()
            if f and f[0] == 'position':
                out[f[2]] = int(f[4])
        return out


class PrivateBus:
    """A dbus-daemon of our own with the session configuration. The daemon's
    environment is what services it activates get."""

    FAILURE = RuntimeError  # raised when the daemon gives no address

    def __init__(self, env):
        self.proc = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise self.FAILURE('dbus-daemon gave no address')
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


def settings_text(port):
    """A settings file pointing ordrelay at TWS on this machine."""
    return '[Settings]\nHost=127.0.0.1\nPort=%d\n' % port


class Folders:
    """Throw-away HOME and XDG folders, and an environment using them with no
    display (ordrelay runs headless, Qt offscreen)."""

    def __init__(self, prefix, drop=('DISPLAY', 'WAYLAND_DISPLAY')):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.config = os.path.join(self.root, 'config')
        self.data = os.path.join(self.root, 'data')
        self.runtime = os.path.join(self.root, 'run')
        for d in (self.config, self.data, self.runtime):
            os.makedirs(d, mode=0o700)
        self.env = dict(os.environ)
        for k in drop:
            self.env.pop(k, None)
        self.env.update({'HOME': self.root, 'XDG_CONFIG_HOME': self.config, 'XDG_DATA_HOME': self.data,
                         'XDG_RUNTIME_DIR': self.runtime, 'QT_QPA_PLATFORM': 'offscreen'})

    def settings_path(self):
        return os.path.join(self.config, 'Ordrelay', 'Ordrelay.ini')

    def write_settings_text(self, text):
        os.makedirs(os.path.dirname(self.settings_path()), exist_ok=True)
        with open(self.settings_path(), 'w') as f:
            f.write(text)

    def activation_file(self):
        return os.path.join(self.data, 'dbus-1', 'services', 'Ordrelay.Application.service')

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Headless:
    """ordrelay --headless (behind an optional wrapper such as valgrind)."""

    def __init__(self, exe, env, stderr, args=(), wrapper=()):
        self.proc = subprocess.Popen([*wrapper, exe, '--headless', *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=stderr, env=env, text=True)

    def alive(self):
        return self.proc.poll() is None

    def terminate(self, timeout):
        """SIGTERM, then SIGKILL if it has not ended after timeout seconds."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class TwsPeer:
    """A second API client of twsim with a client id of its own: it places
    and cancels orders over the socket (server version 39's message layout)
    and reads and discards whatever twsim sends it."""

    def __init__(self, port, client_id):
        import socket
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=10)
        self.sock.sendall(self._fields(37))
        # The server version and the connection time come first.
        got = b''
        while got.count(b'\0') < 2:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError('twsim closed the connection during the handshake')
            got += chunk
        self.sock.sendall(self._fields(client_id))
        self.sock.settimeout(None)
        self._lock = threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()

    @staticmethod
    def _fields(*values):
        return b''.join(str(v).encode() + b'\0' for v in values)

    def _drain(self):
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def place(self, order_id, symbol, action, quantity, order_type, limit=0.0, stop=0.0, transmit=True):
        msg = [3, 25, order_id, symbol, 'STK', '', 0.0, '', '', 'SMART', '', 'USD', '',
               action, quantity, order_type, limit, stop, 'GTC', '', '', 'O', 0, '', 1 if transmit else 0, 0,
               0, 0, 0, 0, 0, 0, '', 0, '', '', '', '', '', '', 0, '', 1, '', '', 0, '', '', 1, 1, '', 0, '', '', '',
               '', '', 0, '', '', '', '', 0, '', '', '', '', '', '', '', 0]
        with self._lock:
            self.sock.sendall(self._fields(*msg))

    def cancel(self, order_id):
        with self._lock:
            self.sock.sendall(self._fields(4, 1, order_id))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
