"""Processes for the reliability scripts: twsim, the fault proxy, a private
D-Bus daemon and ordrelay --headless in throw-away XDG folders.

Everything here talks to the programs from outside, as a trader's script and
TWS would: D-Bus calls, the socket, twsim's control commands, /proc.

The shared processes live in tests/support/ordrelay_testkit.py; here a wait
that runs out raises TimeoutError, a closed pipe EOFError, and a refused
command RuntimeError, which the scripts tell apart.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROXY = os.path.join(ROOT, 'tools', 'faultproxy', 'faultproxy.py')
SUPPORT = os.path.join(ROOT, 'tests', 'support')
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)
import ordrelay_testkit as kit  # noqa: E402
from ordrelay_testkit import INTERFACE, PATH, SERVICE, LineProcess, Twsim, wait_until  # noqa: E402,F401

Lines = kit.LineReader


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


class Sandbox(kit.Folders):
    """Throw-away XDG folders, a private dbus-daemon, and the environment."""

    def __init__(self, port=None, prefix='ordrelay-rel-'):
        super().__init__(prefix, drop=('DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS'))
        if port is not None:
            self.write_settings(kit.settings_text(port))
        self.daemon = kit.PrivateBus(self.env)
        self.bus_proc = self.daemon.proc
        self.address = self.daemon.address
        self.env['DBUS_SESSION_BUS_ADDRESS'] = self.address
        self.bus = self.daemon.connection

    write_settings = kit.Folders.write_settings_text

    def app(self):
        return self.daemon.app()

    def call(self, method, signature, args, timeout=10.0):
        return self.daemon.call(method, signature, args, timeout)

    def remove(self):
        self.daemon.stop()
        super().remove()


class Ordrelay(kit.Headless):
    """ordrelay --headless; its stderr (the log echo) goes to a file."""

    def __init__(self, exe, sandbox, wrapper=(), log_name='ordrelay.log'):
        self.log_path = os.path.join(sandbox.root, log_name)
        self.log = open(self.log_path, 'w')
        super().__init__(exe, sandbox.env, self.log, wrapper=wrapper)
        self.sandbox = sandbox

    def wait_serving(self, timeout=20.0):
        def up():
            if self.proc.poll() is not None:
                raise RuntimeError('ordrelay ended with %s' % self.proc.returncode)
            return self.sandbox.bus.name_has_owner(SERVICE)
        wait_until(up, timeout, what='ordrelay on the bus')

    def rss_kib(self, pid=None, field='VmRSS'):
        """A memory figure of /proc/<pid>/status in KiB. VmRSS counts the
        pages of the shared libraries too, which come in as code paths are
        first used; RssAnon is the program's own memory."""
        with open('/proc/%d/status' % (pid or self.proc.pid)) as f:
            for line in f:
                if line.startswith(field + ':'):
                    return int(line.split()[1])
        return 0

    def stop(self, timeout=15):
        self.terminate(timeout)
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
