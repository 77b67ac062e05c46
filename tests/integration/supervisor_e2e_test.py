#!/usr/bin/env python3
"""End-to-end tests of the running program: ordrelay --headless against twsim.

A recording proxy sits between the two, so the requests are checked as TWS
receives them, byte for byte and in order. Each case runs on its own (one
ctest entry per case) with its own twsim, proxy and throw-away folders; a
case that plays a script gets a dbus-daemon of its own.

The program's timer rules (which tick refreshes, which retries) are checked
tick by tick in the supervisor's unit tests. Here they are only bounded from
above: events the program times itself cannot come more often than its
ticks allow within the time the whole case took, however loaded the machine.

Usage: supervisor_e2e_test.py BUILD_DIR CASE
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'support'))
import ordrelay_testkit as kit  # noqa: E402

BUILD = None

# Fields of the requests this program sends, by message id: the ones it sends
# on its own, the settling after a connect (executions, current time), and
# what a script's orders bring (place order at server version 39, cancel,
# contract details of a new position). 49 is also the question the silence
# watch asks after three quiet seconds.
FIELD_COUNTS = {8: 3, 5: 2, 15: 3, 6: 4, 16: 2, 7: 9, 49: 2, 3: 71, 4: 3, 9: 13}
REQ_IDS, REQ_OPEN_ORDERS, REQ_AUTO_OPEN_ORDERS, REQ_ACCOUNT_DATA, REQ_ALL_OPEN_ORDERS = 8, 5, 15, 6, 16
REQ_EXECUTIONS, REQ_CURRENT_TIME = 7, 49
INITIAL_REQUESTS = [('8', '1', '10000'), ('5', '1'), ('15', '1', '1')]
# Every wait below is for an event; the timeout only ends a case that would
# otherwise hang, so it is generous for a loaded machine.
PATIENCE = 45
# Qt may fire a coarse one-second timer up to 5 % early.
SHORTEST_TICK = 0.95


def most_in(seconds, every_ticks):
    """The most events that a rule of one event every `every_ticks` ticks
    (the first one on any tick) can give within `seconds`."""
    return int(seconds / (every_ticks * SHORTEST_TICK)) + 1


def wait_until(probe, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError('timed out after %.1f s waiting for %s' % (timeout, what))


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Lines:
    """Collects the lines of a pipe on a thread, each with its arrival time."""

    def __init__(self, stream):
        self.items = []
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in iter(stream.readline, ''):
            with self.lock:
                self.items.append((time.monotonic(), line.rstrip('\n')))

    def matching(self, pattern):
        with self.lock:
            return [(t, l) for t, l in self.items if re.search(pattern, l)]

    def text(self):
        with self.lock:
            return '\n'.join(l for _, l in self.items)


class Twsim:
    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(BUILD, 'twsim'), '--port', '0'], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.port = int(self.proc.stdout.readline())
        self.lock = threading.Lock()

    def command(self, line):
        """The data lines of the reply, up to its 'ok'."""
        data = []
        with self.lock:
            self.proc.stdin.write(line + '\n')
            self.proc.stdin.flush()
            while True:
                reply = self.proc.stdout.readline()
                check(reply != '', 'twsim ended')
                reply = reply.strip()
                if reply == 'ok':
                    return data
                check(not reply.startswith('error'), 'twsim %r: %s' % (line, reply))
                data.append(reply)

    def order_status(self, order_id):
        """The book's status of one order of client 0, or None."""
        for line in self.command('book'):
            f = line.split()
            if len(f) > 3 and f[0] == 'order' and f[1] == '0' and f[2] == str(order_id):
                return f[3]
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Connection:
    """One client connection seen by the proxy: what the client sent, when."""

    def __init__(self):
        self.accepted = time.monotonic()
        self.closed = None          # when the client closed it
        self.chunks = []            # (time, bytes) from the client
        self.lock = threading.Lock()

    def add(self, data):
        with self.lock:
            self.chunks.append((time.monotonic(), data))

    def fields(self):
        """[(time, field)] of every complete field the client sent."""
        out = []
        pending = b''
        with self.lock:
            chunks = list(self.chunks)
        for t, data in chunks:
            pending += data
            while b'\0' in pending:
                field, pending = pending.split(b'\0', 1)
                out.append((t, field.decode('latin-1')))
        return out

    def handshake(self):
        return [f for _, f in self.fields()[:2]]

    def messages(self):
        """[(time, (fields...))] of the requests after the handshake."""
        fields = self.fields()[2:]
        out = []
        i = 0
        while i < len(fields):
            msg_id = int(fields[i][1])
            check(msg_id in FIELD_COUNTS, 'unexpected request id %d in %r' % (msg_id, fields[i:i + 6]))
            n = FIELD_COUNTS[msg_id]
            if i + n > len(fields):
                break
            out.append((fields[i + n - 1][0], tuple(f for _, f in fields[i:i + n])))
            i += n
        return out


class Proxy:
    """Listens on a port of its own. Modes: 'forward' to twsim, 'silent'
    (accepts and never answers), 'endless' (answers the handshake and a next
    valid id itself, then sends ENDLESS_BYTES without a NUL). With
    listening=False the port is only bound, so connections are refused until
    listen() is called."""

    def __init__(self, target_port=None, mode='forward', listening=True):
        self.target_port = target_port
        self.mode = mode
        self.connections = []
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(('127.0.0.1', 0))
        self.port = self.server.getsockname()[1]
        if listening:
            self.listen()

    def listen(self):
        self.server.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            conn = Connection()
            with self.lock:
                self.connections.append(conn)
                mode = self.mode
            upstream = None
            if mode == 'endless':
                threading.Thread(target=self._endless, args=(client,), daemon=True).start()
            if mode == 'forward':
                upstream = socket.create_connection(('127.0.0.1', self.target_port))
                threading.Thread(target=self._down, args=(upstream, client), daemon=True).start()
            threading.Thread(target=self._up, args=(client, upstream, conn), daemon=True).start()

    def _up(self, client, upstream, conn):
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                conn.add(data)
                if upstream is not None:
                    upstream.sendall(data)
        except OSError:
            pass
        conn.closed = time.monotonic()
        for s in (client, upstream):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _endless(self, client):
        try:
            got = b''
            while got.count(b'\0') < 1:
                got += client.recv(64)
            client.sendall(b'39\0' + b'20261216 09:30:00 CET\0')
            while got.count(b'\0') < 2:
                got += client.recv(64)
            client.sendall(b'9\0' + b'1\0' + b'1000\0')
            chunk = b'7' * 65536
            for _ in range(ENDLESS_BYTES // len(chunk)):
                client.sendall(chunk)
        except OSError:
            pass

    def _down(self, upstream, client):
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def conns(self):
        with self.lock:
            return list(self.connections)


class Ordrelay:
    def __init__(self, port, folder=None, args=('--headless',), bus_address=None):
        self.folder = folder or tempfile.mkdtemp(prefix='ordrelay-e2e-')
        conf = os.path.join(self.folder, 'config', 'Ordrelay')
        os.makedirs(conf, exist_ok=True)
        runtime = os.path.join(self.folder, 'runtime')
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        with open(os.path.join(conf, 'Ordrelay.ini'), 'w') as f:
            f.write('[Settings]\nHost=127.0.0.1\nPort=%d\n' % port)
        self.env = dict(os.environ)
        self.env.pop('DISPLAY', None)
        self.env.update(HOME=self.folder, XDG_CONFIG_HOME=os.path.join(self.folder, 'config'),
                        XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(self.folder, 'data'),
                        DBUS_SESSION_BUS_ADDRESS=bus_address or 'unix:path=' + os.path.join(self.folder, 'no-bus'))
        self.proc = subprocess.Popen([os.path.join(BUILD, 'ordrelay'), *args], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.log = Lines(self.proc.stderr)

    def run_again(self, *args):
        return subprocess.run([os.path.join(BUILD, 'ordrelay'), *args], env=self.env, capture_output=True,
                              text=True, timeout=10)

    def status(self, key):
        with open('/proc/%d/status' % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ':'):
                    return int(line.split()[1])
        return 0

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=10)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


ESTABLISHED = r'Connection established OK\. Next Order Id='
# More than the longest message Ordrelay accepts (8 MiB).
ENDLESS_BYTES = 12 << 20


def requests_of(conn, msg_id):
    return [(t, m) for t, m in conn.messages() if m[0] == str(msg_id)]


def check_initial_requests(conn):
    check(conn.handshake() == ['37', '0'], 'handshake: %r' % conn.handshake())
    first = [m for _, m in conn.messages()[:4]]
    check(first[:3] == INITIAL_REQUESTS, 'first requests: %r' % first)
    check(len(first) == 4 and first[3][:3] == ('6', '2', '1'), 'account updates subscribed fourth: %r' % first)


def check_clean_stop(app, conn, sig):
    subscribed = [m for _, m in requests_of(conn, REQ_ACCOUNT_DATA) if m[2] == '1']
    status = app.stop(sig)
    check(status == 0, 'exit status %r' % status)
    wait_until(lambda: conn.closed is not None, PATIENCE, 'the connection to close')
    last = conn.messages()[-1][1]
    check(last == ('6', '2', '0', subscribed[-1][3]),
          'the last request unsubscribes the account updates: %r (subscribed %r)' % (last, subscribed))


def case_startup_order_refresh_and_stop(twsim):
    proxy = Proxy(twsim.port)
    started = time.monotonic()
    app = Ordrelay(proxy.port)
    try:
        conn = wait_until(lambda: proxy.conns() and proxy.conns()[0], PATIENCE, 'a connection')
        wait_until(lambda: len(requests_of(conn, REQ_ALL_OPEN_ORDERS)) >= 4, PATIENCE, 'four refreshes')
        # Refresh on every second tick only: no more refreshes than that
        # allows in all the time since the start.
        refreshes = len(requests_of(conn, REQ_ALL_OPEN_ORDERS))
        elapsed = time.monotonic() - started
        check(refreshes <= most_in(elapsed, 2), '%d refreshes in %.1f s' % (refreshes, elapsed))
        check_initial_requests(conn)
        check(len(proxy.conns()) == 1, 'one connection only')
        check(app.log.matching(ESTABLISHED), 'logged: ' + app.log.text())
        check(len(requests_of(conn, REQ_IDS)) == 1, 'ids requested once')
        check_clean_stop(app, conn, signal.SIGTERM)
    finally:
        app.kill()


def case_no_tws_then_retries(twsim):
    proxy = Proxy(twsim.port, listening=False)
    started = time.monotonic()
    app = Ordrelay(proxy.port)
    try:
        refused = r'ID=-1\. Error 502\. Couldn\'t connect to TWS\.  Confirm'
        wait_until(lambda: len(app.log.matching(refused)) >= 3, PATIENCE * 2, 'three refused attempts')
        check(app.log.matching(r'ID=10000\. Error 504\. Not connected'), 'the 504 of the ids request: ' +
              app.log.text())
        # A retry on every fifth tick only.
        attempts = len(app.log.matching(refused))
        elapsed = time.monotonic() - started
        check(attempts <= most_in(elapsed, 5), '%d attempts in %.1f s' % (attempts, elapsed))
        proxy.listen()
        wait_until(lambda: app.log.matching(ESTABLISHED), PATIENCE, 'the connection once twsim is there')
        check(len(proxy.conns()) == 1, 'one attempt once twsim listens: %d' % len(proxy.conns()))
        conn = proxy.conns()[0]
        wait_until(lambda: len(conn.messages()) >= 4, PATIENCE, 'the initial requests')
        check_initial_requests(conn)
    finally:
        app.kill()


def case_lost_and_regained(twsim):
    proxy = Proxy(twsim.port)
    app = Ordrelay(proxy.port)
    try:
        wait_until(lambda: app.log.matching(ESTABLISHED), PATIENCE, 'the first connection')
        first = proxy.conns()[0]
        wait_until(lambda: requests_of(first, REQ_ALL_OPEN_ORDERS), PATIENCE, 'the first refresh')
        twsim.command('drop all')
        wait_until(lambda: app.log.matching(r'ID=-1\. Error 0\. Connection to TWS has closed'), PATIENCE,
                   'the closed line')
        # The supervisor's own retry (within five ticks; the unit tests count them).
        wait_until(lambda: len(proxy.conns()) >= 2, PATIENCE, 'a second connection')
        second = proxy.conns()[1]
        wait_until(lambda: len(second.messages()) >= 4, PATIENCE, 'the initial requests again')
        check_initial_requests(second)
        check(len(proxy.conns()) == 2, 'one new connection: %d' % len(proxy.conns()))
        check_clean_stop(app, second, signal.SIGINT)
    finally:
        app.kill()


def case_silent_peer(twsim):
    proxy = Proxy(twsim.port, mode='silent')
    started = time.monotonic()
    app = Ordrelay(proxy.port)
    try:
        # About 16 s by default; SILENT_PEER_SECONDS=60 gives the long run.
        attempts = max(4, int(os.environ.get('SILENT_PEER_SECONDS', '16')) // 5 + 1)
        wait_until(lambda: len(proxy.conns()) >= 2, PATIENCE, 'the first retry')
        rss, threads = app.status('VmRSS'), app.status('Threads')
        wait_until(lambda: len(proxy.conns()) >= attempts, PATIENCE + 10 * attempts, 'more retries')
        # A fresh attempt on every fifth tick only.
        conns = proxy.conns()
        elapsed = time.monotonic() - started
        check(len(conns) <= most_in(elapsed, 5), '%d attempts in %.1f s' % (len(conns), elapsed))
        wait_until(lambda: all(c.closed is not None for c in conns[:-1]), PATIENCE, 'earlier attempts closed')
        wait_until(lambda: conns[-1].handshake(), PATIENCE, 'the client version on the newest attempt')
        check(all(c.handshake() == ['37'] for c in conns), 'only the client version was sent: %r' %
              [c.handshake() for c in conns])
        check(app.status('VmRSS') - rss < 2048, 'memory stays flat: %d -> %d kB' % (rss, app.status('VmRSS')))
        check(app.status('Threads') <= threads, 'no threads pile up')
        check(not app.log.matching(r'ID=-?\d+\. Error'), 'a silent peer logs no error: ' + app.log.text())
        # The peer wakes up: the next attempt connects normally.
        proxy.mode = 'forward'
        wait_until(lambda: app.log.matching(ESTABLISHED), PATIENCE, 'the connection once the peer answers')
        last = proxy.conns()[-1]
        wait_until(lambda: len(last.messages()) >= 4, PATIENCE, 'the initial requests')
        check_initial_requests(last)
        check(sum(len(requests_of(c, REQ_IDS)) for c in proxy.conns()) == 1, 'one follow-up in all')
    finally:
        app.kill()


def case_settling_after_drop(twsim):
    """A script's orders across a dropped connection: one fills and another
    is cancelled with it (one-cancels-all) while the program is cut off, a
    third keeps working. After the reconnect the program asks TWS for its
    executions and then the time; at that answer the fill shows "Filled",
    the cancelled order "Error" with the reason, the working one stays."""
    for symbol in ('IBM', 'MSFT', 'XOM'):
        twsim.command('price %s 100' % symbol)
    twsim.command('walk off')
    env = dict(os.environ)
    env.pop('DISPLAY', None)
    bus = kit.PrivateBus(env)
    proxy = Proxy(twsim.port)
    app = Ordrelay(proxy.port, bus_address=bus.address)
    try:
        wait_until(lambda: bus.connection.name_has_owner(kit.SERVICE), PATIENCE, 'the bus name')
        script = bus.app()
        wait_until(lambda: int(script.IsConnected()) >= 2, PATIENCE, 'the connection')

        def place(symbol, oca=''):
            return str(script.PlaceOrder(symbol, 'BUY', 10, 'LMT', 50.0, 0.0, 'DAY', True, 0.01, '', 0, oca))

        filled, cancelled, working = place('IBM', 'settle-oca'), place('XOM', 'settle-oca'), place('MSFT')
        for oid in (filled, cancelled, working):
            wait_until(lambda: str(script.GetStatus(oid, 1)) == 'Submitted', PATIENCE, 'order %s working' % oid)

        # Cut off: no new connection gets through, the open one is dropped.
        twsim.command('refuse on')
        twsim.command('drop all')
        wait_until(lambda: int(script.IsConnected()) == 0, PATIENCE, 'the program to see the drop')
        twsim.command('price IBM 49')  # fills the first; its group cancels the second
        check(twsim.order_status(filled) == 'Filled', 'the book has the fill')
        check(twsim.order_status(cancelled) == 'Cancelled', 'the book has the group cancelled')
        check(str(script.GetStatus(filled, 1)) == 'Submitted', 'nothing has reached the program yet')
        twsim.command('refuse off')

        # The supervisor reconnects on its own; the settling round ends at the time answer.
        wait_until(lambda: str(script.GetStatus(filled, 1)) == 'Filled', PATIENCE, 'the fill settled')
        wait_until(lambda: str(script.GetStatus(cancelled, 1)) == 'Error', PATIENCE, 'the cancel settled')
        check(str(script.GetLastError(cancelled)) ==
              '0. TWS no longer reports this order: rejected, cancelled or never received (filled 0 of 10)',
              'last error: %r' % str(script.GetLastError(cancelled)))
        check(float(script.GetExecInfo(filled, 'Filled')) == 10, 'filled 10')
        check(str(script.GetStatus(working, 1)) == 'Submitted', 'the working order stays')
        check(app.log.matching(r'ID=%s\. Filled, as TWS\'s executions show after the reconnect: 10 at 49' % filled),
              'the fill is logged: ' + app.log.text())

        # On the wire: the initial requests (open orders first), then this
        # client's executions, then the time that marks the end of both answers.
        second = proxy.conns()[-1]
        check_initial_requests(second)
        sent = [m for _, m in second.messages()]
        ids = [int(m[0]) for m in sent]
        check(REQ_EXECUTIONS in ids and REQ_CURRENT_TIME in ids, 'requests after the reconnect: %r' % ids)
        executions, time_asked = ids.index(REQ_EXECUTIONS), ids.index(REQ_CURRENT_TIME)
        check(4 <= executions < time_asked, 'requests after the reconnect: %r' % ids)
        check(sent[executions] == ('7', '2', '0', '', '', '', '', '', ''), 'executions of client 0: %r' %
              (sent[executions],))
        check(sent[time_asked] == ('49', '1'), 'current time: %r' % (sent[time_asked],))
    finally:
        app.kill()
        bus.stop()


def case_endless_message(twsim):
    # A peer that sends a message without end (here: no NUL at all) is
    # dropped once the message passes 8 MiB, and the supervisor connects again.
    proxy = Proxy(twsim.port, mode='endless')
    app = Ordrelay(proxy.port)
    try:
        wait_until(lambda: app.log.matching(ESTABLISHED), PATIENCE, 'the first connection')
        dropped = wait_until(lambda: app.log.matching(
            r'ID=-1\. Error 509\. Exception caught while reading socket - incoming message longer than 8388608 '
            r'bytes; disconnected'), PATIENCE, 'the 509 line')
        check(len(dropped) == 1, 'one 509 line: %r' % dropped)
        proxy.mode = 'forward'
        wait_until(lambda: len(app.log.matching(ESTABLISHED)) >= 2, PATIENCE, 'the connection made again')
        check(proxy.conns()[0].closed is not None, 'the endless connection was closed')
    finally:
        app.kill()


def case_second_instance(twsim):
    app = Ordrelay(twsim.port)
    try:
        wait_until(lambda: app.log.matching(ESTABLISHED), PATIENCE, 'the first instance')
        second = app.run_again('--headless')
        check(second.returncode == 0 and second.stdout == '' and second.stderr == '',
              'second instance: %r' % (second,))
        version = app.run_again('--version')
        check(version.returncode == 0 and version.stdout == 'Ordrelay 1.3.8\n', '--version: %r' % (version,))
        check(app.proc.poll() is None, 'the first instance runs on')
        check(app.stop() == 0, 'clean stop')
        # The lock goes with the process.
        third = Ordrelay(twsim.port, folder=app.folder)
        try:
            wait_until(lambda: third.log.matching(ESTABLISHED), PATIENCE, 'a new instance after the first ended')
        finally:
            third.kill()
    finally:
        app.kill()


def case_command_line(twsim):
    app = Ordrelay(twsim.port, args=('--version',))
    app.proc.wait(timeout=10)
    help_run = app.run_again('--help')
    check(help_run.returncode == 0 and help_run.stdout.startswith('Usage: ordrelay'), '--help: %r' % (help_run,))
    for bad in (['--bogus'], ['--headless', 'extra'], ['-x']):
        run = app.run_again(*bad)
        check(run.returncode == 2, '%r: status %r' % (bad, run.returncode))
        check(run.stdout == '' and run.stderr.count('\n') == 1 and run.stderr.startswith('ordrelay: '),
              '%r: one line: %r' % (bad, run.stderr))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith('case_')}


def main():
    global BUILD
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        sys.stderr.write('usage: %s BUILD_DIR {%s}\n' % (sys.argv[0], ','.join(CASES)))
        return 2
    BUILD = sys.argv[1]
    twsim = Twsim()
    try:
        CASES[sys.argv[2]](twsim)
    except AssertionError as e:
        print('FAIL %s: %s' % (sys.argv[2], e))
        return 1
    finally:
        twsim.stop()
    print('ok %s' % sys.argv[2])
    return 0


if __name__ == '__main__':
    sys.exit(main())
