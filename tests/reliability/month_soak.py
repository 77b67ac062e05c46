#!/usr/bin/python3
"""A month at IB, compressed: twsim's calendar (IB's nightly reset, the daily
restart, the weekly fresh login) and the storm's cuts and stalls, while three
scripts trade over D-Bus and a second API client trades beside them; Ordrelay
is killed with SIGKILL and started again every third simulated day.

    /usr/bin/python3 tests/reliability/month_soak.py [--build build] [--days 30]
        [--day-seconds 120] [--seed 1] [--report DIR] [--verbose]

Set-up: build/twsim --day-seconds N <- faultproxy <- build/ordrelay --headless
(private dbus-daemon, throw-away XDG folders, [Notify] Url= pointing at an
HTTP receiver of this script, a signal listener on the bus, the message log
bounded with MaxErrors=500 as a user who leaves it running would).

Events: the calendar's own (`ibreset` every night, with data lost on
Wednesdays; `restart` every morning but Sunday's `relogin`), and on each day
between them, as time allows: connection cuts at random bytes (up, down,
both, inside a field or at its end), a stall of twsim (Ordrelay must notice
the silence), a competing session (1100 for longer than 5 s), a port reset
(1300), another client's account subscription (2100), the port closed for
longer than 5 s, and on every third day kill -9 of Ordrelay while orders go
out. Scripts trade on throughout (place MKT/LMT/STP, orders TWS refuses,
untransmitted orders and Transmit, modify, cancel, GetStatus); they hold the
ids of today and yesterday, and working orders until they finish.

The oracle, after every event once Ordrelay is connected again and TWS is
not holding executions back (no 1100 outstanding), while the scripts wait:
  * every id a script holds answers GetStatus as twsim's book has it
    ("Error" with a reason for an order the book does not have, or has
    cancelled), Filled with the book's quantity; Ordrelay is given
    --check-patience seconds to settle, and a disagreement is reported with
    the id, what the book says, what Ordrelay says, and the event before it;
  * a cancel CancelOrder answered true either took effect at twsim or was
    answered with an error for the order (e.g. 504): never an order still
    working with nothing said;
  * no id handed out twice; the second client's orders never "Error";
  * every outage longer than 5 s (as the scripts see IsConnected, and 1100
    as the Message signal shows it) was signalled (ConnectionChanged going
    down and back) and notified (POSTs connection_lost / ib_servers_lost and
    their return); one second is allowed for the notice's own timer;
  * each run of the program grows at most --rss-slack KiB of VmRSS after
    its first simulated day (a run that ends within its first day, as in
    the one-day form, is still warming up: shown, not judged);
  * the journal keeps no entry older than JournalDays (entries that old are
    planted in it before each restart, as a month would leave them), but
    those of orders the order table showed at the start, and its WAL stays
    within its size limit;
  * no call waited more than --slow-call seconds.
Exit status 0 when all of that held. --report DIR writes timeline.png
(connection, notices, orders, mismatches, memory) and figures.md.
"""
import argparse
import bisect
import http.server
import json
import os
import queue
import random
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

kit = harness.kit
SYMBOLS = ['IBM', 'MSFT', 'AAPL', 'XOM']
BOOK_TO_DESK = {'Submitted': 'Submitted', 'PreSubmitted': 'PreSubmitted', 'Filled': 'Filled',
                'Cancelled': 'Cancelled', 'Inactive': 'NotYetTransmitted'}
LIVE = ('Submitted', 'PreSubmitted', 'Inactive')
FINAL = ('Filled', 'Cancelled', 'Error')
PEER_CLIENT_ID = 7
PEER_ANCHOR_ID = 1000000000
DAY = 86400.0
OPENING = 9.5 * 3600          # the calendar starts on Monday at 09:30
CALENDAR_TIMES = (23.75 * 3600, 5 * 3600)   # the nightly reset, the morning restart
# In the program's driven days: entries older than this go at each start
# (every third day), so retention follows the calendar's clock.
JOURNAL_DAYS = 2
REMOVABLE_KINDS = "('call', 'request', 'tws', 'connection', 'operator', 'reads', 'alert')"
MAX_ERRORS = 500              # the message log's bound (README's example)
WAL_LIMIT = 64 * 1024 * 1024  # the journal's journal_size_limit
NOTICE_GRACE = 1.0            # an outage must last 5 s plus this before its notice is due
EVENT_RE = re.compile(r'twsim: (?:day (\d+) [^:]*:\d\d:\d\d: )?(\w+) for (\d+) ms(, data lost)?')
DAYNAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']


class CalendarTwsim(harness.Twsim):
    """twsim whose standard error (where each event of the day starts) is read."""

    def __init__(self, exe, *args):
        kit.LineProcess.__init__(self, [exe, '--port', '0', *args], stderr=subprocess.PIPE)
        self.err = kit.LineReader(self.proc.stderr)


class Receiver:
    """The [Notify] Url= end: keeps (arrival, kind) of every POST."""

    def __init__(self):
        self.posts = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
                with receiver.lock:
                    receiver.posts.append((time.monotonic(), json.loads(body)))
                self.send_response(200)
                self.send_header('Content-Length', '0')
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def kinds(self):
        """(arrival, kind) of each notice once (a retried POST has the same id)."""
        with self.lock:
            seen, out = set(), []
            for t, j in self.posts:
                if j.get('id') not in seen:
                    seen.add(j.get('id'))
                    out.append((t, j.get('kind')))
            return out

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Signals:
    """The signal listener's ConnectionChanged and Message lines, with their arrival times."""

    def __init__(self, address):
        self.proc = subprocess.Popen(['/usr/bin/python3', os.path.join(kit.__file__.rsplit('/', 1)[0],
                                                                        'signal_listener.py'), address],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        if self.proc.stdout.readline().strip() != 'ready':
            raise RuntimeError('the signal listener did not start')
        self.connection = []   # (t, state, text)
        self.ib = []           # (t, code) of 1100, 1101, 1102, 1300, 2100
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in iter(self.proc.stdout.readline, ''):
            s = json.loads(line)
            with self.lock:
                if s['signal'] == 'ConnectionChanged':
                    self.connection.append((s['t'], s['args'][0], s['args'][1]))
                elif s['signal'] == 'Message' and s['args'][1] in (1100, 1101, 1102, 1300, 2100):
                    self.ib.append((s['t'], s['args'][1]))

    def ib_story(self):
        """[(t, 'lost' | 'back' | 'dropped')]: 1100, then 1101/1102, or the connection gone meanwhile
        (a restart of TWS ends an outage of IB's servers without a word)."""
        with self.lock:
            merged = sorted([(t, {1100: 'lost', 1101: 'back', 1102: 'back'}[c]) for t, c in self.ib
                             if c in (1100, 1101, 1102)] +
                            [(t, 'dropped') for t, state, _ in self.connection if state < 2])
        return merged

    def ib_lost(self):
        """True while the last word from TWS about IB's servers is 1100 on the connection it came on."""
        story = self.ib_story()
        return bool(story) and story[-1][1] == 'lost'

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Script(threading.Thread):
    """A trading script with a bus connection (and so a bus name) of its own."""

    def __init__(self, soak, n):
        super().__init__(daemon=True)
        self.soak, self.n = soak, n
        self.rng = random.Random(soak.opts.seed * 100 + n)
        self.bus = dbus.bus.BusConnection(soak.box.address)
        self.held = {}          # id -> (day placed, kind)
        self.working = {}       # id -> (symbol, kind) of orders that may still work
        self.untransmitted = []
        self.idle = threading.Event()
        self.placed = 0
        self.counts = {}

    def call(self, method, signature, *args):
        t0 = time.monotonic()
        try:
            return self.bus.call_blocking(harness.SERVICE, harness.PATH, harness.INTERFACE, method, signature,
                                          list(args), timeout=10)
        except dbus.exceptions.DBusException:
            self.soak.failed_calls += 1
            raise
        finally:
            self.soak.note_call(method, time.monotonic() - t0)

    def keep(self, oid, kind):
        with self.soak.lock:
            self.soak.handed_out.append(oid)
            self.held[oid] = (self.soak.day, kind, time.monotonic())
        self.placed += 1
        self.soak.orders.append((time.monotonic(), kind))
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def run(self):
        while not self.soak.done:
            if not self.soak.trading.is_set():
                self.idle.set()
                self.soak.trading.wait(0.5)
                continue
            self.idle.clear()
            if not self.soak.trading.is_set():
                continue
            try:
                self.step()
            except dbus.exceptions.DBusException:
                # Ordrelay killed or gone: wait for the soak to start it again.
                time.sleep(0.05)
            time.sleep(self.rng.uniform(0.1, 0.5) * self.soak.opts.pace)

    def step(self):
        r = self.rng.random()
        sym = self.rng.choice(SYMBOLS)
        qty = self.rng.randint(1, 100)
        if self.working and (r < 0.10 or len(self.working) > 15):
            oid = self.rng.choice(list(self.working))
            del self.working[oid]
            if oid in self.untransmitted:
                self.untransmitted.remove(oid)
            accepted = self.call('CancelOrder', 's', oid)
            with self.soak.lock:
                self.soak.cancelled.add(oid)
                if accepted:
                    self.soak.cancels_accepted.add(oid)
            self.counts['cancel'] = self.counts.get('cancel', 0) + 1
        elif self.working and r < 0.22:
            oid = self.rng.choice([o for o in self.working if o not in self.untransmitted] or [None])
            if oid is None:
                return
            s, kind = self.working[oid]
            price = round(self.rng.uniform(0.5, 2.0), 2)
            if kind == 'STP':
                self.call('ModifyOrder', 'sssisddsb', oid, s, 'SELL', qty, 'STP', 0.0, price, 'GTC', True)
            else:
                self.call('ModifyOrder', 'sssisddsb', oid, s, 'BUY', qty, 'LMT', price, 0.0, 'GTC', True)
            self.counts['modify'] = self.counts.get('modify', 0) + 1
        elif self.untransmitted and r < 0.30:
            oid = self.untransmitted.pop(self.rng.randrange(len(self.untransmitted)))
            self.call('Transmit', 's', oid)
            self.counts['transmit'] = self.counts.get('transmit', 0) + 1
        elif r < 0.55:
            oid = str(self.call('PlaceOrder', 'ssisddsb', sym, self.rng.choice(['BUY', 'SELL']), qty, 'MKT',
                                0.0, 0.0, 'DAY', True))
            self.keep(oid, 'MKT')
        elif r < 0.67:
            oid = str(self.call('PlaceOrder', 'ssisddsb', sym, 'BUY', qty, 'LMT', 1.0, 0.0, 'GTC', True))
            self.keep(oid, 'LMT')
            self.working[oid] = (sym, 'LMT')
        elif r < 0.75:
            oid = str(self.call('PlaceOrder', 'ssisddsb', sym, 'SELL', qty, 'STP', 0.0, 1.0, 'GTC', True))
            self.keep(oid, 'STP')
            self.working[oid] = (sym, 'STP')
        elif r < 0.82:
            # Kept untransmitted for a while, then transmitted (or cancelled).
            oid = str(self.call('PlaceOrder', 'ssisddsb', sym, 'BUY', qty, 'LMT', 1.0, 0.0, 'GTC', False))
            self.keep(oid, 'untransmitted')
            self.working[oid] = (sym, 'LMT')
            self.untransmitted.append(oid)
        elif r < 0.85:
            # An order type TWS does not know: refused with 201.
            oid = str(self.call('PlaceOrder', 'ssisddsb', sym, 'BUY', qty, 'MOC', 0.0, 0.0, 'DAY', True))
            self.keep(oid, 'refused')
        elif self.held:
            oid = self.rng.choice(list(self.held))
            status = str(self.call('GetStatus', 'si', oid, 1))
            self.counts['poll'] = self.counts.get('poll', 0) + 1
            if status in FINAL:
                self.working.pop(oid, None)
                if oid in self.untransmitted:
                    self.untransmitted.remove(oid)

    def release_old(self, today):
        """A script forgets finished orders placed before yesterday."""
        with self.soak.lock:
            for oid in [o for o, (d, _, _) in self.held.items() if d < today - 1 and o not in self.working]:
                del self.held[oid]


class Peer:
    """The second API client; it connects again after TWS restarts."""

    def __init__(self, soak):
        self.soak = soak
        self.rng = random.Random(soak.opts.seed + 77)
        self.client = None
        self.next_id = PEER_ANCHOR_ID
        self.working = []
        self.placed = []

    def step(self):
        try:
            if self.client is None:
                self.client = kit.TwsPeer(self.soak.twsim.port, PEER_CLIENT_ID)
            if self.working and (self.rng.random() < 0.4 or len(self.working) > 8):
                self.client.cancel(self.working.pop(self.rng.randrange(len(self.working))))
                return
            oid = self.next_id
            self.next_id -= 1
            if self.rng.random() < 0.5:
                self.client.place(oid, self.rng.choice(SYMBOLS), 'BUY', self.rng.randint(1, 50), 'LMT', 1.0)
            else:
                self.client.place(oid, self.rng.choice(SYMBOLS), 'SELL', self.rng.randint(1, 50), 'STP', 0.0, 1.0)
            self.working.append(oid)
            self.placed.append(oid)
        except (OSError, EOFError):
            if self.client:
                self.client.close()
            self.client = None


class Soak:
    def __init__(self, opts):
        self.opts = opts
        self.rng = random.Random(opts.seed)
        self.ordrelay_exe, twsim_exe = harness.find_build(opts.build)
        self.lock = threading.Lock()
        self.done = False
        self.day = 0
        self.trading = threading.Event()
        self.handed_out = []
        self.cancelled = set()      # ids a script cancelled
        self.cancels_accepted = set()  # of those, the ones CancelOrder answered true
        self.orders = []            # (t, kind)
        self.calls = {}             # method -> [count, slowest]
        self.slowest = (0.0, '')
        self.failed_calls = 0
        self.events = []            # (t start, t end, kind, detail)
        self.mismatches = []        # (t, id, expected, seen, event before)
        self.reported = set()
        self.memory = []            # (t, run, VmRSS KiB, RssAnon KiB, day)
        self.journal = []           # (t, main bytes, wal bytes)
        self.problems = []          # other oracle failures, as text
        self.runs = 1
        self.rows_at_start = set()  # order ids with a stored order-table row when the run started
        self.polled = []            # (t, IsConnected) as the scripts see it
        self.receiver = Receiver()
        self.twsim = CalendarTwsim(twsim_exe, '--seed', str(opts.seed), '--tick-ms', '100',
                                   '--day-seconds', str(opts.day_seconds))
        self.t0 = time.monotonic()
        # The calendar's first morning as the program's driven clock shows it:
        # today 09:30 local, so its midnights are the calendar's.
        midnight = time.mktime(time.localtime()[:3] + (0, 0, 0, 0, 0, -1))
        self.wall_anchor = midnight + OPENING
        self.rate = DAY / opts.day_seconds
        self.run_started = None     # driven time (s) the current run of the program started at
        self.proxy = harness.FaultProxy(self.twsim.port, seed=opts.seed)
        self.box = harness.Sandbox(prefix='ordrelay-soak-')
        # MaxErrors: the message log's bound, as a user who leaves the program
        # running for weeks sets it (its default, 0, keeps every line).
        self.box.write_settings(kit.settings_text(self.proxy.port) + 'JournalDays=%d\n' % JOURNAL_DAYS +
                                'MaxErrors=%d\n' % MAX_ERRORS +
                                '[Notify]\nUrl=http://127.0.0.1:%d/soak\n' % self.receiver.port)
        self.journal_path = os.path.join(self.box.data, 'Ordrelay', 'journal.sqlite3')
        self.signals = Signals(self.box.address)
        self.start_ordrelay()
        self.scripts = [Script(self, n) for n in range(3)]
        self.peer = Peer(self)
        threading.Thread(target=self.watch_events, daemon=True).start()
        self.poll_bus = dbus.bus.BusConnection(self.box.address)
        threading.Thread(target=self.poll_connection, daemon=True).start()

    # --- time, calls, processes ---------------------------------------------------------------

    def sim_seconds(self, t=None):
        """Seconds since Monday 00:00 of the first week, as twsim's calendar counts."""
        return OPENING + ((t or time.monotonic()) - self.t0) * DAY / self.opts.day_seconds

    def real_until_calendar(self):
        """Real seconds until the calendar's next event."""
        now = self.sim_seconds() % DAY
        waits = [((at - now) % DAY) for at in CALENDAR_TIMES]
        return min(waits) * self.opts.day_seconds / DAY

    def note_call(self, method, seconds):
        with self.lock:
            c = self.calls.setdefault(method, [0, 0.0])
            c[0] += 1
            c[1] = max(c[1], seconds)
            if seconds > self.slowest[0]:
                self.slowest = (seconds, method)

    def log(self, *words):
        if self.opts.verbose:
            print('[%7.1f s, day %d] ' % (time.monotonic() - self.t0, self.day + 1) + ' '.join(map(str, words)),
                  flush=True)

    def driven_now(self):
        """The program's day-based clock, in seconds since the epoch: the calendar's time."""
        return self.wall_anchor + (time.monotonic() - self.t0) * self.rate

    def start_ordrelay(self):
        # The day-based rules (journal retention, the guard's day, the age of
        # alert keys) go at the calendar's pace, continuing across restarts.
        self.box.env['ORDRELAY_TEST_CLOCK'] = '%.6f,%d' % (self.rate, round(self.driven_now() - time.time()))
        self.run_started = self.driven_now()
        self.ordrelay = harness.Ordrelay(self.ordrelay_exe, self.box, log_name='ordrelay-%d.log' % self.runs)
        self.ordrelay.wait_serving()
        # No activation by a script's call while the program is down: the
        # soak starts it itself, on the same journal.
        try:
            os.remove(self.box.activation_file())
        except OSError:
            pass
        self.app = self.box.app()

    def note_state(self, t, state):
        """IsConnected as a script saw it (the poller's and the soak's own calls), kept when it changes."""
        with self.lock:
            if not self.polled or self.polled[-1][1] != state:
                self.polled.append((t, state))

    def poll_connection(self):
        while not self.done:
            t0 = time.monotonic()
            try:
                state = int(self.poll_bus.call_blocking(harness.SERVICE, harness.PATH, harness.INTERFACE,
                                                        'IsConnected', '', [], timeout=10))
                self.note_call('IsConnected', time.monotonic() - t0)
            except dbus.exceptions.DBusException:
                state = -1  # Ordrelay itself is down (killed)
            self.note_state(t0, state)
            time.sleep(0.1)

    def watch_events(self):
        """twsim's standard error: each event of the calendar (and of the control commands) as it starts."""
        while not self.done:
            try:
                line = self.twsim.err.get(1.0)
            except queue.Empty:
                continue
            except EOFError:
                return
            m = EVENT_RE.search(line)
            if m:
                t = time.monotonic()
                kind = m.group(2) + (' data lost' if m.group(4) else '')
                with self.lock:
                    self.events.append([t, t + int(m.group(3)) / 1000.0, kind,
                                        'calendar' if m.group(1) else 'control'])
                self.log('twsim:', line)

    def event(self, kind, t_start=None, t_end=None, source='soak'):
        with self.lock:
            self.events.append([t_start or time.monotonic(), t_end or time.monotonic(), kind, source])

    def last_event_before(self, t):
        with self.lock:
            before = [e for e in self.events if e[0] <= t]
        if not before:
            return 'none'
        e = before[-1]
        return '%s (%s, %.1f s before)' % (e[2], e[3], t - e[0])

    def connected(self):
        t = time.monotonic()
        try:
            state = int(self.app.IsConnected())
        except dbus.exceptions.DBusException:
            state = -1
        self.note_state(t, state)
        return state >= 2

    def pause(self):
        self.trading.clear()
        for s in self.scripts:
            s.idle.wait(15)

    # --- the events the soak adds to the calendar's ---------------------------------------------

    def cut(self):
        direction = self.rng.choice(['up', 'down', 'both'])
        mode = self.rng.choice(['mid', 'mid', 'end', 'any'])
        k = self.rng.randint(1, 170 * 20 if direction == 'up' else 1500 * 20)
        self.proxy.command('cut %s %d %s' % (direction, k, mode))
        t = time.monotonic()
        try:
            harness.wait_until(lambda: not self.connected(), 4, 0.05, 'the cut')
        except TimeoutError:
            self.proxy.command('drop')
        self.proxy.command('cut both 0 any')
        self.event('cut', t, source='soak: %s %s' % (direction, mode))
        if self.rng.random() < 0.5:
            self.app.Reconnect()

    def stall(self):
        t = time.monotonic()
        self.twsim.command('stall 0 %d' % self.opts.stall_ms)
        harness.wait_until(lambda: not self.connected(), self.opts.stall_ms / 1000.0 + 15, 0.05,
                           'the silence noticed')
        self.event('stall', t)

    def compete(self):
        self.twsim.command('compete %.1f' % self.opts.long_outage)
        time.sleep(0.2)
        harness.wait_until(lambda: not self.signals.ib_lost(), self.opts.long_outage + 15, 0.05,
                           'the competing session over')

    def portreset(self):
        self.twsim.command('portreset')
        harness.wait_until(lambda: not self.connected(), 10, 0.05, 'the port reset')

    def subscription_taken(self):
        self.twsim.command('error 0 -1 2100 API client has been unsubscribed from account data.')
        self.event('2100')

    def port_closed(self):
        t = time.monotonic()
        self.proxy.command('refuse on')
        self.proxy.command('drop')
        time.sleep(self.opts.long_outage)
        self.proxy.command('refuse off')
        self.event('port closed %.0f s' % self.opts.long_outage, t)

    def kill(self):
        """kill -9 at a random moment while the scripts' orders go out, then start again on the same journal."""
        time.sleep(self.rng.uniform(0.0, 1.0))
        t = time.monotonic()
        self.ordrelay.proc.send_signal(signal.SIGKILL)
        self.ordrelay.proc.wait()
        self.ordrelay.log.close()
        harness.wait_until(lambda: not self.box.bus.name_has_owner(harness.SERVICE), 10, 0.02, 'the name released')
        self.trading.clear()
        self.plant_aged_entries()
        self.rows_at_start = set(self.journal_query('SELECT order_id FROM table_rows WHERE table_id = 0', every=True))
        self.runs += 1
        self.start_ordrelay()
        self.event('kill -9', t)
        self.trading.set()

    def plant_aged_entries(self):
        """What a month leaves in the journal: entries older than its retention, which the next start removes."""
        if not os.path.exists(self.journal_path):
            return
        old = int((self.driven_now() - (JOURNAL_DAYS + 2) * DAY) * 1e6)
        db = sqlite3.connect(self.journal_path, timeout=10)
        with db:
            db.executemany('INSERT INTO entries(time, kind, order_id, name, detail) VALUES (?, ?, ?, ?, ?)',
                           [(old + i, 'tws', None, 'aged', 'x' * 200) for i in range(self.opts.aged_entries)])
        db.close()

    INJECTED = ('cut', 'cut', 'stall', 'compete', 'portreset', 'subscription_taken', 'port_closed')
    EVENT_BUDGET = 15.0   # real seconds an injected event and its check may take

    # --- the oracle --------------------------------------------------------------------------------

    def settled(self):
        """Connected, no 1100 outstanding and no twsim event running."""
        now = time.monotonic()
        with self.lock:
            running = any(e[1] > now for e in self.events)
        return not running and self.connected() and not self.signals.ib_lost()

    def check(self, why):
        """Waits for the connection and the refresh, then compares every held id with the book."""
        self.pause()
        try:
            harness.wait_until(self.settled, 60, 0.05, 'the connection back after %s' % why)
        except TimeoutError as e:
            self.problem(str(e))
        with self.lock:
            events_before = len(self.events)
        deadline = time.monotonic() + self.opts.check_patience
        while True:
            orders, _ = self.twsim.book()
            found = self.compare(orders)
            with self.lock:
                interrupted = len(self.events) != events_before
            if interrupted:
                self.log('check after', why, 'interrupted by an event; again later')
                break
            if not [f for f in found if f[0] not in self.reported] or time.monotonic() > deadline:
                for f in found:
                    self.mismatch(*f)
                break
            time.sleep(0.2)
        dup = len(self.handed_out) - len(set(self.handed_out))
        if dup:
            self.problem('%d id(s) handed out twice' % dup)
        self.sample()
        self.trading.set()

    def compare(self, orders):
        found = []
        with self.lock:
            held = {oid: (kind, t) for s in self.scripts for oid, (_, kind, t) in s.held.items()}
            cancelled = set(self.cancelled)
            accepted = set(self.cancels_accepted)
        started_on = time.localtime(self.run_started)[:3]
        for oid, (kind, placed) in held.items():
            status = str(self.app.GetStatus(oid, 1))
            reason = str(self.app.GetLastError(oid))
            book = orders.get(int(oid))
            if book and book['clientId'] != '0':
                book = None
            # A start brings back its own day's rows and the orders of earlier
            # days still pending; an order of an earlier day that had finished
            # (as TWS reports the day's executions only) has no row after a restart.
            placed_on = time.localtime(self.wall_anchor + (placed - self.t0) * self.rate)[:3]
            if status == '' and placed_on < started_on and (book is None or book['status'] in ('Filled', 'Cancelled')):
                continue
            # An untransmitted order its script cancelled is cancelled here at
            # once; when TWS's word on it was lost (or TWS never had it) no
            # executions row holds its status, so once the sweep takes its row
            # GetStatus has nothing to read, as for any finished order without one.
            if kind == 'untransmitted' and oid in cancelled and status in ('Cancelled', '') and \
                    (book is None or book['status'] == 'Cancelled'):
                continue
            if book is None:
                if status != 'Error' or not reason:
                    found.append((oid, 'Error with a reason (not in the book)', '%r (last error %r)' % (
                        status, reason), kind, placed, book, status, reason))
                continue
            # A cancel taken and still not done at TWS was either told (an
            # error for the order since the call, e.g. 504, which TWS's next
            # listing of the order clears from its Last Error) or lost
            # without a word.
            if oid in accepted and kind != 'untransmitted' and book['status'] in ('Submitted', 'PreSubmitted') \
                    and not reason and not self.cancel_answered_with_error(oid):
                found.append((oid, 'Cancelled, or the cancel refused with a reason', '%r (no last error)' % status,
                              kind, placed, book, status, reason))
                continue
            want = BOOK_TO_DESK.get(book['status'], book['status'])
            if status == 'Error' and reason and book['status'] == 'Cancelled':
                continue  # TWS cancelled it; the report of it may have been lost
            if status != want:
                found.append((oid, want, '%r (last error %r)' % (status, reason), kind, placed, book, status, reason))
            elif want == 'Filled':
                filled = self.app.GetExecInfo(oid, 'Filled')
                if int(float(filled or 0)) != int(book['filled']):
                    found.append((oid, 'Filled %s' % book['filled'], 'Filled %r' % filled, kind, placed, book,
                                  status, reason))
        for oid in self.peer.placed:
            if str(self.app.GetStatus(str(oid), 0)) == 'Error':
                found.append((str(oid), "the second client's status",
                              'Error (%r)' % str(self.app.GetLastError(str(oid))), 'peer', 0, None, 'Error', ''))
        return found

    def cancel_answered_with_error(self, oid):
        called = self.journal_query("SELECT MAX(time) FROM entries WHERE order_id = ? AND kind = 'call' AND "
                                    "name = 'CancelOrder'", int(oid))
        return called is not None and self.journal_query(
            "SELECT COUNT(*) FROM entries WHERE order_id = ? AND kind = 'tws' AND name = 'error' AND time >= ?",
            int(oid), called) > 0

    def mismatch(self, oid, expected, seen, kind, placed, book, status, reason):
        if oid in self.reported:
            return
        self.reported.add(oid)
        t = time.monotonic()
        before = self.last_event_before(t)
        cause = self.cause(kind, placed, t, book, status, reason)
        self.mismatches.append((t, oid, expected, seen, kind, before, self.day + 1, cause))
        print('MISMATCH day %d order %s (%s): book says %s, Ordrelay shows %s; event before: %s; likely cause: %s' % (
            self.day + 1, oid, kind, expected, seen, before, cause), flush=True)

    def cause(self, kind, placed, now, book, status, reason):
        """What most likely made Ordrelay disagree, for the report (the oracle does not depend on it)."""
        with self.signals.lock:
            notices = [c for t, c in self.signals.ib if placed < t <= now]
        with self.lock:
            lost_by = [e[2] for e in self.events if placed < e[0] <= now and e[2] in ('restart', 'relogin')]
        if kind == 'untransmitted' and book is not None and status == 'Error' and reason.startswith('504'):
            if book['status'] == 'Inactive':
                return 'Transmit while disconnected turned an order TWS still holds untransmitted into Error'
            return 'Transmit of an order that had failed with 504 sent it: TWS has it %s, Ordrelay keeps Error' % (
                book['status'])
        if kind == 'untransmitted' and book is None and status == 'NotYetTransmitted':
            return 'untransmitted order TWS no longer has (%s) still shown NotYetTransmitted' % (
                ', '.join(sorted(set(lost_by))) or 'its request lost with the connection')
        if kind == 'untransmitted' and book is not None and book['status'] == 'Inactive':
            if status == 'NoStatus':
                return 'untransmitted order TWS still holds reads NoStatus (its row swept and shown afresh)'
            if status == 'Cancelled':
                return 'untransmitted order cancelled here that TWS still holds (the cancel never reached TWS)'
            if status not in ('Error', 'NotYetTransmitted'):
                return 'untransmitted order TWS still holds reads %s (a transmit or modification that never ' \
                       'reached TWS)' % status
        if book is not None and book['status'] in ('Submitted', 'PreSubmitted') and not reason and \
                status == book['status'] and kind != 'untransmitted':
            return 'a cancel CancelOrder accepted never took effect, and nothing said so'
        with self.lock:
            killed = any(e[2] == 'kill -9' and placed < e[0] <= now for e in self.events)
        if killed and status == '':
            return 'no row after the program was killed (kill -9) and started again since the order was placed'
        if notices:
            return 'after TWS notice %s (the refresh it starts did not settle the order)' % ','.join(
                map(str, sorted(set(notices))))
        return 'unexplained'

    def problem(self, text):
        self.problems.append((time.monotonic(), text))
        print('FAILED day %d: %s' % (self.day + 1, text), flush=True)

    def sample(self):
        try:
            self.memory.append((time.monotonic(), self.runs, self.ordrelay.rss_kib(),
                                self.ordrelay.rss_kib(field='RssAnon'), self.day))
        except OSError:
            pass
        sizes = []
        for suffix in ('', '-wal'):
            try:
                sizes.append(os.path.getsize(self.journal_path + suffix))
            except OSError:
                sizes.append(0)
        self.journal.append((time.monotonic(), sizes[0], sizes[1]))

    def journal_query(self, sql, *args, every=False):
        db = sqlite3.connect('file:%s?mode=ro' % self.journal_path, uri=True, timeout=10)
        try:
            rows = db.execute(sql, args)
            return [r[0] for r in rows.fetchall()] if every else rows.fetchone()[0]
        finally:
            db.close()

    def check_journal(self):
        """Retention by the driven clock: what was older than JournalDays when the run started is gone
        (the program removes it at start). And the day rolled over with the calendar: the newest entry
        carries the calendar's time, on the calendar's date."""
        cutoff = int((self.run_started - JOURNAL_DAYS * DAY) * 1e6)

        def removed():
            # The entries of an order the order table showed when the run
            # started stay (they say whose order it is, for the next start).
            old = self.journal_query('SELECT DISTINCT order_id FROM entries WHERE time < ? AND kind IN %s'
                                     % REMOVABLE_KINDS, cutoff, every=True)
            return not [o for o in old if o is None or o not in self.rows_at_start]
        try:
            harness.wait_until(removed, 30, 0.5, 'entries older than %d driven days removed' % JOURNAL_DAYS)
        except TimeoutError as e:
            self.problem(str(e))

        def on_calendar():
            newest = (self.journal_query('SELECT max(time) FROM entries') or 0) / 1e6
            now = self.driven_now()
            return abs(newest - now) <= 5 * self.rate and \
                time.localtime(newest)[:3] == time.localtime(now - self.rate)[:3]
        try:
            harness.wait_until(on_calendar, 15, 0.2, "the journal's newest entry on the calendar's day")
        except TimeoutError as e:
            self.problem(str(e))
        if self.journal and self.journal[-1][2] > WAL_LIMIT + 4 * 1024 * 1024:
            self.problem('journal WAL at %d bytes, beyond its limit of %d' % (self.journal[-1][2], WAL_LIMIT))

    def check_outages(self):
        """Every outage longer than 5 s was signalled and notified."""
        with self.lock:
            polled = list(self.polled) + [(time.monotonic(), 3)]
        with self.signals.lock:
            conn = list(self.signals.connection)
            ib = list(self.signals.ib)
        notices = self.receiver.kinds()
        outages = []
        down = None
        for t, state in polled:
            if 0 <= state < 2 and down is None:
                down = t
            elif (state >= 2 or state < 0) and down is not None:
                outages.append(('connection', down, t, state >= 2))
                down = None
        lost = None
        for t, what in self.signals.ib_story():
            if what == 'lost' and lost is None:
                lost = t
            elif what != 'lost' and lost is not None:
                outages.append(('ib', lost, t, what == 'back'))
                lost = None
        results = []
        for kind, a, b, back in outages:
            if b - a <= 5.0 + NOTICE_GRACE:
                continue
            if kind == 'connection':
                signalled = (any(a - 1 <= t <= b and s < 2 for t, s, _ in conn) and
                             (not back or any(t >= b - 1 and s >= 2 for t, s, _ in conn)))
                lost_kind, back_kind = 'connection_lost', 'connection_regained'
            else:
                signalled = any(c == 1100 and a - 1 <= t <= b for t, c in ib)
                lost_kind, back_kind = 'ib_servers_lost', 'ib_servers_regained'
            told = [t for t, k in notices if k == lost_kind and a + 4 <= t <= b + 30]
            notified = bool(told) and (not back or any(k == back_kind and told[0] <= t <= b + 30
                                                       for t, k in notices))
            results.append((kind, a, b, signalled, notified))
            if not signalled:
                self.problem('%s outage of %.1f s at %.1f s not signalled' % (kind, b - a, a - self.t0))
            if not notified:
                self.problem('%s outage of %.1f s at %.1f s not notified' % (kind, b - a, a - self.t0))
        return results

    # --- the run -----------------------------------------------------------------------------------

    def run(self):
        opts = self.opts
        harness.wait_until(self.connected, 30, 0.05, 'the first connection')
        self.peer.client = kit.TwsPeer(self.twsim.port, PEER_CLIENT_ID)
        self.peer.step()
        for s in self.scripts:
            s.start()
        self.trading.set()
        handled = 0
        for day in range(opts.days):
            self.day = day
            day_end = self.t0 + (day + 1) * opts.day_seconds
            injected = list(self.INJECTED)
            self.rng.shuffle(injected)
            if (day + 1) % 3 == 0:
                injected.insert(self.rng.randrange(len(injected) + 1), 'kill')
            while time.monotonic() < day_end - 0.5:
                with self.lock:
                    news = self.events[handled:]
                calendar = [e for e in news if e[3] == 'calendar']
                handled += len(news)
                if calendar:
                    for e in calendar:
                        self.log('calendar event', e[2])
                    self.check('the calendar\'s %s' % calendar[-1][2])
                    continue
                if injected and self.real_until_calendar() > self.EVENT_BUDGET and \
                        day_end - time.monotonic() > self.EVENT_BUDGET:
                    what = injected.pop(0)
                    self.log('event', what)
                    try:
                        getattr(self, what)()
                    except (TimeoutError, RuntimeError) as e:
                        self.problem('%s: %s' % (what, e))
                    with self.lock:
                        handled = len(self.events)  # the control commands' own lines are this event
                    self.check(what)
                    continue
                self.peer.step()
                time.sleep(0.3)
            self.check('the end of day %d' % (day + 1))
            self.check_journal()
            for s in self.scripts:
                s.release_old(day)
            print('day %d/%d (%s): orders %d, events %d, mismatches %d, VmRSS %d KiB, runs %d, %.0f s' % (
                day + 1, opts.days, DAYNAMES[day % 7], len(self.handed_out), len(self.events),
                len(self.mismatches), self.memory[-1][2] if self.memory else 0, self.runs,
                time.monotonic() - self.t0), flush=True)
        self.done = True
        self.trading.set()
        outages = self.check_outages()
        return self.figures(outages)

    def memory_growth(self):
        """{run: (baseline KiB, last KiB, growth KiB, judged)}: VmRSS from the end of the run's first
        simulated day to its end. A run that ends within its first day is still warming up (the
        shared libraries' pages come in as code paths are first used, SQLite's cache and the
        message log fill): its growth is shown, not judged."""
        out = {}
        for run in sorted({m[1] for m in self.memory}):
            samples = [m for m in self.memory if m[1] == run]
            first_day = samples[0][4]
            later = [m for m in samples if m[4] > first_day]
            base = [m for m in samples if m[4] == first_day][-1] if later else samples[0]
            out[run] = (base[2], samples[-1][2], samples[-1][2] - base[2], bool(later))
        return out

    def figures(self, outages):
        opts = self.opts
        growth = self.memory_growth()
        for run, (_, _, g, judged) in growth.items():
            if judged and g > opts.rss_slack:
                self.problem('run %d of the program grew %d KiB of VmRSS after its first day (> %d)' % (
                    run, g, opts.rss_slack))
        if self.slowest[0] > opts.slow_call:
            self.problem('a call waited %.2f s (%s), more than %.1f s' % (self.slowest[0], self.slowest[1],
                                                                          opts.slow_call))
        kinds = {}
        for e in self.events:
            kinds[e[2]] = kinds.get(e[2], 0) + 1
        order_kinds = {}
        for s in self.scripts:
            for k, v in s.counts.items():
                order_kinds[k] = order_kinds.get(k, 0) + v
        causes = {}
        for m in self.mismatches:
            causes[m[7]] = causes.get(m[7], 0) + 1
        notices = {}
        for _, k in self.receiver.kinds():
            notices[k] = notices.get(k, 0) + 1
        rows = [
            ('simulated days', '%d (%g s each)' % (opts.days, opts.day_seconds)),
            ('seed', opts.seed),
            ('real time', '%.0f s' % (time.monotonic() - self.t0)),
            ('ids handed out', '%d (distinct %d)' % (len(self.handed_out), len(set(self.handed_out)))),
            ('script actions', ', '.join('%s %d' % kv for kv in sorted(order_kinds.items()))),
            ("second client's orders", len(self.peer.placed)),
            ('events survived', ', '.join('%s %d' % kv for kv in sorted(kinds.items()))),
            ('runs of the program (kill -9 between)', self.runs),
            ('mismatches', len(self.mismatches)),
            ('mismatches by likely cause', '; '.join('%s: %d' % kv for kv in sorted(causes.items())) or 'none'),
            ('other failures', len(self.problems)),
            ('outages over %g s' % (5 + NOTICE_GRACE),
             ', '.join('%s %.1f s (signalled %s, notified %s)' % (k, b - a, 'yes' if s else 'NO',
                                                                  'yes' if n else 'NO')
                       for k, a, b, s, n in outages) or 'none'),
            ('notices POSTed', ', '.join('%s %d' % kv for kv in sorted(notices.items())) or 'none'),
            ('VmRSS per run (after first day -> end, growth)',
             '; '.join('run %d: %d -> %d KiB (%+d%s)' % (r, a, b, g, '' if j else ', first day only: not judged')
                       for r, (a, b, g, j) in growth.items())),
            ('journal (main, WAL) at the end',
             '%d KiB, %d KiB' % (self.journal[-1][1] // 1024, self.journal[-1][2] // 1024) if self.journal else '-'),
            ('slowest call', '%.3f s (%s)' % self.slowest),
            ('calls that failed (the program killed under them)', self.failed_calls),
        ]
        for key, value in rows:
            print('%s: %s' % (key, value))
        for t, oid, expected, seen, kind, before, day, cause in self.mismatches:
            rows.append(('mismatch day %d, order %s (%s)' % (day, oid, kind),
                         'book: %s; Ordrelay: %s; event before: %s; likely cause: %s' % (
                             expected, seen, before, cause)))
        for t, text in self.problems:
            rows.append(('failure at %.0f s' % (t - self.t0), text))
        if opts.report:
            self.write_report(rows)
        return not self.mismatches and not self.problems

    def write_report(self, rows):
        os.makedirs(self.opts.report, exist_ok=True)
        with open(os.path.join(self.opts.report, 'figures.md'), 'w') as f:
            f.write('# Month soak: %d simulated days, seed %d\n\n| Figure | Value |\n|---|---|\n' % (
                self.opts.days, self.opts.seed))
            for key, value in rows:
                f.write('| %s | %s |\n' % (key, str(value).replace('|', '\\|')))
        try:
            import matplotlib
            matplotlib.use('Agg')
            import matplotlib.pyplot as plt
        except ImportError:
            print('no timeline picture: python3-matplotlib is not installed')
            return
        day = lambda t: (t - self.t0) / self.opts.day_seconds + 1  # noqa: E731
        fig, axes = plt.subplots(5, 1, figsize=(14, 11), sharex=True)
        ax = axes[0]
        xs, ys = [], []
        for t, s in self.polled:
            xs.append(day(t))
            ys.append(s)
        ax.step(xs + [day(time.monotonic())], ys + ys[-1:], where='post', color='tab:blue')
        ax.set_yticks([-1, 0, 1, 2, 3])
        ax.set_yticklabels(['killed', 'closed', 'connecting', 'connected', 'ready'])
        ax.set_title('Connection (IsConnected as scripts see it)')
        for t, code in self.signals.ib:
            ax.axvline(day(t), color={1100: 'red', 1101: 'orange', 1102: 'green'}.get(code, 'grey'), lw=0.6, alpha=0.6)
        ax = axes[1]
        names = sorted({e[2] for e in self.events})
        for n, e in enumerate(self.events):
            # A marker at the start: a bar shorter than a pixel is not drawn at all.
            colour = 'C%d' % (n % 10)
            ax.plot([day(e[0]), day(e[1])], [names.index(e[2])] * 2, lw=6, color=colour)
            ax.plot(day(e[0]), names.index(e[2]), marker='|', markersize=9, mew=2, color=colour)
        ax.set_yticks(range(len(names)))
        ax.set_yticklabels(names, fontsize=7)
        ax.set_title('Events (calendar, injected)')
        ax = axes[2]
        kinds = sorted({k for _, k in self.receiver.kinds()})
        for t, k in self.receiver.kinds():
            ax.plot(day(t), kinds.index(k), 'v', color='tab:red')
        ax.set_yticks(range(len(kinds)))
        ax.set_yticklabels(kinds, fontsize=7)
        ax.set_title('Notices POSTed to [Notify] Url=')
        ax = axes[3]
        ts = sorted(t for t, _ in self.orders)
        ax.plot([day(t) for t in ts], range(1, len(ts) + 1), color='tab:green', label='ids handed out')
        if self.mismatches:
            ax.plot([day(m[0]) for m in self.mismatches], [bisect.bisect(ts, m[0]) for m in self.mismatches],
                    'x', color='red', markersize=8, label='mismatch (%d)' % len(self.mismatches))
        ax.legend(loc='upper left', fontsize=8)
        ax.set_title('Orders and mismatches')
        ax = axes[4]
        for run in sorted({m[1] for m in self.memory}):
            ms = [m for m in self.memory if m[1] == run]
            ax.plot([day(m[0]) for m in ms], [m[2] / 1024 for m in ms], '.-', label='VmRSS run %d' % run)
        ax.set_ylabel('MiB')
        ax.set_xlabel('simulated day')
        ax.legend(loc='upper left', fontsize=7, ncol=4)
        ax.set_title('Memory')
        fig.tight_layout()
        fig.savefig(os.path.join(self.opts.report, 'timeline.png'), dpi=90)
        plt.close(fig)

    def close(self):
        self.done = True
        self.trading.set()
        if self.peer.client:
            self.peer.client.close()
        self.ordrelay.stop()
        self.signals.stop()
        self.proxy.stop()
        self.twsim.stop()
        self.receiver.stop()
        if self.opts.keep_log:
            print('logs kept in', self.box.root)
        else:
            self.box.remove()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(harness.ROOT, 'build'))
    ap.add_argument('--days', type=int, default=30)
    ap.add_argument('--day-seconds', type=int, default=120,
                    help="real seconds of a simulated day (twsim's --day-seconds; 120: a month in an hour)")
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--report', help='write timeline.png and figures.md here')
    ap.add_argument('--rss-slack', type=int, default=1024, help='KiB a run may grow after its first day')
    ap.add_argument('--slow-call', type=float, default=1.0, help='seconds no call may wait longer than')
    ap.add_argument('--check-patience', type=float, default=5.0,
                    help='seconds a check waits for Ordrelay to agree with the book')
    ap.add_argument('--stall-ms', type=int, default=10000)
    ap.add_argument('--long-outage', type=float, default=7.0,
                    help='seconds the port stays closed, and a competing session lasts')
    ap.add_argument('--aged-entries', type=int, default=2000,
                    help='journal entries older than the retention planted before each restart')
    ap.add_argument('--pace', type=float, default=1.0, help='scale of the pause between script actions')
    ap.add_argument('--verbose', action='store_true')
    ap.add_argument('--keep-log', action='store_true')
    opts = ap.parse_args()
    soak = Soak(opts)
    try:
        ok = soak.run()
    finally:
        soak.close()
    print('PASS' if ok else 'FAIL')
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
