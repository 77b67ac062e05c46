#!/usr/bin/python3
"""Disconnect storm: orders keep coming over D-Bus while the connection to
TWS is cut at random points, and after every reconnect Ordrelay's tables must
agree with the simulator's book.

    /usr/bin/python3 tests/reliability/disconnect_storm.py [--build build]
        [--cycles 200] [--orders 5000] [--seed 1] [--verbose]

Set-up: build/twsim <- faultproxy <- build/ordrelay --headless (private
dbus-daemon, throw-away XDG folders, Host/Port pointing at the proxy).

One cycle:
  1. the proxy is armed to cut the connection after a random number of bytes
     up (requests), down (TWS's messages) or both; at least a third of the
     cuts (all the "mid" ones) fall inside a field, so inside a message;
  2. the client places orders (market orders that fill at once, limit orders
     far from the market that stay working, sell stops far below the market
     that stay "PreSubmitted", modifications of working ones in price and
     quantity, cancels of working ones) until it sees the connection gone,
     then a few more while it is down; a second API client (--peer) places
     and cancels orders of its own meanwhile; with --max-rate below
     Ordrelay's own pace twsim refuses some requests with error 100;
     every --stall-every'th cycle the connection is not cut but twsim stops
     answering (--stall-ms), so Ordrelay has to notice the silence itself;
  3. the client calls Reconnect (every fourth cycle it waits for the
     supervisor's own retry instead) and places the rest of the cycle's
     orders on the new connection;
  4. check, once Ordrelay agrees with the book or --check-patience seconds
     have passed: every id PlaceOrder ever returned is in twsim's book with the
     same status as GetStatus(id, 1), or GetStatus says "Error" and
     GetLastError gives the reason while the book has the order cancelled
     or does not have it at all; a working order's Remaining is the book's
     (modifications refused or never sent leave it as TWS has it); no id
     returned twice; GetExecList lists no order twice and twsim recorded no
     fill twice; the Filled cell of filled orders matches the book; the
     second client's orders are never shown as "Error", and those it still
     works show its status;
  5. ClearList(-1), as an operator would now and then (--keep-tables skips
     it): the working orders come back with the refresh.
Every --restart-every'th cycle (default 10; 0: never; a stall cycle takes
precedence) the cut is a kill -9 of ordrelay at a random moment while the
orders go out; ordrelay is started again on the same journal and the cycle
goes on as above: every id returned before the kill must then answer as the
book has it, and none come back twice.
Memory: ordrelay's RssAnon (its own memory; VmRSS also counts library pages
as code paths are first used) from /proc after each cycle; the growth from
the end of the first tenth of the cycles to the end must stay under
--rss-slack KiB (default 1024). With restarts the same holds for each run of
the program between two kills (the first cycle of each run warms it up).
VmRSS is printed beside it.

Mismatch kinds: 'stale' (Ordrelay shows an order as still working, or
placed, while the book has it finished or never got it), 'error-live'
(Ordrelay shows Error for an order the book holds as working or filled) and
'wrong' (anything else: a wrong final status or fill, an id twice, an
execution twice, a dead process). Exit status 0 when there is
no mismatch (with --tolerate-known-gaps: no 'wrong' one) and memory held;
the figures are printed at the end.
"""
import argparse
import os
import random
import signal
import sys
import threading
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SYMBOLS = ['IBM', 'MSFT', 'AAPL', 'XOM']
# Book status -> what GetStatus shows for it.
# What Ordrelay shows while it still waits for TWS to finish an order.
NOT_FINAL = ('PreSubmitted', 'Submitted', 'PendingCancel', 'PendingSubmit', 'NoStatus')
BOOK_TO_DESK = {'Submitted': 'Submitted', 'PreSubmitted': 'PreSubmitted', 'Filled': 'Filled',
                'Cancelled': 'Cancelled', 'Inactive': 'NotYetTransmitted'}
LIVE = ('Submitted', 'PreSubmitted')
# The second API client's client id. Ordrelay takes its next id past any id
# TWS reports, so the second client's first order (a buy far below the
# market that stays) lifts Ordrelay's ids above it, and the client's later
# orders take the ids below it, downwards: the two never share an id.
PEER_CLIENT_ID = 7
PEER_ANCHOR_ID = 1000000000
NOT_ANSWERING = 'TWS is not answering'



class Storm:
    def __init__(self, opts):
        self.opts = opts
        self.rng = random.Random(opts.seed)
        ordrelay_exe, twsim_exe = harness.find_build(opts.build)
        self.twsim = harness.Twsim(twsim_exe, '--seed', str(opts.seed), '--tick-ms', '100',
                                   '--max-rate', str(opts.max_rate))
        try:
            self.proxy = harness.FaultProxy(self.twsim.port, seed=opts.seed)
        except Exception:
            self.twsim.stop()
            raise
        self.box = harness.Sandbox(self.proxy.port, prefix='ordrelay-storm-')
        # ORDRELAY_WRAPPER, e.g. "valgrind --leak-check=full", runs ordrelay under a tool.
        wrapper = tuple(os.environ.get('ORDRELAY_WRAPPER', '').split())
        self.ordrelay_exe, self.wrapper = ordrelay_exe, wrapper
        self.ordrelay = harness.Ordrelay(ordrelay_exe, self.box, wrapper=wrapper)
        self.ordrelay.wait_serving()
        self.app = self.box.app()
        self.restarts = 0
        self.segments = [[]]      # RssAnon per run of the program (a new one after each kill)
        self.returned = []          # every id PlaceOrder returned, in order
        self.working = {}           # id -> (symbol, kind) of orders that may still be working
        self.peer = harness.kit.TwsPeer(self.twsim.port, PEER_CLIENT_ID) if opts.peer else None
        self.peer_next = PEER_ANCHOR_ID - 1
        self.peer_working = []
        self.peer_placed = []
        self.modifications = 0
        self.stalls = []          # (seconds to the log line, seconds to correct statuses)
        self.mismatches = []
        self.rss = []             # RssAnon after each cycle
        self.vmrss = []
        self.cut_kinds = {'up': 0, 'down': 0, 'both': 0}
        self.reconnect_times = []

    def log(self, *words):
        if self.opts.verbose:
            print(*words, flush=True)

    def connected(self):
        return int(self.app.IsConnected()) >= 2

    def wait_connected(self, timeout=20.0):
        harness.wait_until(self.connected, timeout, 0.05, 'the connection to come back')

    def place_one(self):
        r = self.rng.random()
        symbol = self.rng.choice(SYMBOLS)
        self.peer_step()
        # Cancels keep the set of working orders (and so the tables) bounded.
        if self.working and (r < 0.2 or len(self.working) > 40):
            oid = self.rng.choice(list(self.working))
            del self.working[oid]
            self.app.CancelOrder(oid)
            return 0
        if self.working and r < 0.4:
            # Trail a stop or move a limit: price and quantity, still far
            # from the market, so the order keeps working.
            oid = self.rng.choice(list(self.working))
            sym, kind = self.working[oid]
            price = round(self.rng.uniform(0.5, 2.0), 2)
            qty = self.rng.randint(1, 100)
            if kind == 'STP':
                self.app.ModifyOrder(oid, sym, 'SELL', qty, 'STP', 0.0, price, 'GTC', True)
            else:
                self.app.ModifyOrder(oid, sym, 'BUY', qty, 'LMT', price, 0.0, 'GTC', True)
            self.modifications += 1
            return 0
        if r < 0.7:
            action = self.rng.choice(['BUY', 'SELL'])
            oid = str(self.app.PlaceOrder(symbol, action, self.rng.randint(1, 100), 'MKT', 0.0, 0.0, 'DAY', True))
        elif r < 0.85:
            oid = str(self.app.PlaceOrder(symbol, 'BUY', self.rng.randint(1, 100), 'LMT', 1.0, 0.0, 'GTC', True))
            self.working[oid] = (symbol, 'LMT')
        else:
            oid = str(self.app.PlaceOrder(symbol, 'SELL', self.rng.randint(1, 100), 'STP', 0.0, 1.0, 'GTC', True))
            self.working[oid] = (symbol, 'STP')
        self.returned.append(oid)
        return 1

    def peer_step(self):
        """The second client: now and then a working order of its own, or a cancel of one."""
        if not self.peer or self.rng.random() > 0.3:
            return
        if self.peer_working and (self.rng.random() < 0.4 or len(self.peer_working) > 10):
            self.peer.cancel(self.peer_working.pop(self.rng.randrange(len(self.peer_working))))
            return
        oid = self.peer_next
        self.peer_next -= 1
        if self.rng.random() < 0.5:
            self.peer.place(oid, self.rng.choice(SYMBOLS), 'BUY', self.rng.randint(1, 50), 'LMT', 1.0)
        else:
            self.peer.place(oid, self.rng.choice(SYMBOLS), 'SELL', self.rng.randint(1, 50), 'STP', 0.0, 1.0)
        self.peer_working.append(oid)
        self.peer_placed.append(oid)

    def arm_cut(self, per_cycle):
        direction = self.rng.choice(['up', 'down', 'both'])
        mode = self.rng.choice(['mid', 'mid', 'end', 'any'])
        # Somewhere within the bytes that this cycle's orders make: about
        # 170 bytes a request up, about 1.5 KB of reports down.
        k = self.rng.randint(1, max(2, (170 if direction == 'up' else 1500) * per_cycle))
        self.cut_kinds[direction] += 1
        self.proxy.command('cut %s %d %s' % (direction, k, mode))
        self.log('cut', direction, k, mode)

    def stalled_cycle(self, n, per_cycle):
        """twsim stops answering (the connection stays open): Ordrelay must
        give it up by itself, reconnect and settle. Returns the orders placed."""
        before = self.ordrelay.log_text().count(NOT_ANSWERING)
        self.twsim.command('stall 0 %d' % self.opts.stall_ms)
        t0 = time.monotonic()
        placed = 0
        # Orders while TWS is silent: they wait unanswered.
        while placed < max(1, per_cycle // 2) and self.connected():
            placed += self.place_one()
        harness.wait_until(lambda: self.ordrelay.log_text().count(NOT_ANSWERING) > before,
                           self.opts.stall_ms / 1000.0 + 30, 0.05, 'the silence to be noticed')
        t_log = time.monotonic() - t0
        self.wait_connected(self.opts.stall_ms / 1000.0 + 30)
        while placed < per_cycle and self.connected():
            placed += self.place_one()
        self.check(n)
        self.stalls.append((t_log, time.monotonic() - t0))
        self.log('stall: noticed after %.2f s, statuses right after %.2f s' % self.stalls[-1])
        return placed

    def kill_and_start(self):
        """kill -9, then a new ordrelay on the same folders (and journal)."""
        self.ordrelay.proc.send_signal(signal.SIGKILL)
        self.ordrelay.proc.wait()
        self.ordrelay.log.close()
        harness.wait_until(lambda: not self.box.bus.name_has_owner(harness.SERVICE), 10, 0.02, 'the name released')
        self.restarts += 1
        self.ordrelay = harness.Ordrelay(self.ordrelay_exe, self.box, wrapper=self.wrapper,
                                         log_name='ordrelay-%d.log' % self.restarts)
        self.ordrelay.wait_serving()
        self.app = self.box.app()  # bound to the new process
        self.segments.append([])

    def restart_cycle(self, n, per_cycle):
        """Orders go out while ordrelay is killed at a random moment; the call
        in flight then fails and its id (if any) was never returned. The rest
        of the cycle's orders go to the new ordrelay."""
        placed = 0
        before = self.rng.randint(0, max(0, per_cycle - 2))
        killer = threading.Timer(self.rng.uniform(0.0, 0.005), self.ordrelay.proc.send_signal, args=(signal.SIGKILL,))
        try:
            while placed < per_cycle:
                if placed == before and not killer.is_alive() and not killer.finished.is_set():
                    killer.start()  # lands in one of the next calls
                placed += self.place_one()
        except dbus.exceptions.DBusException:
            pass
        if not killer.finished.is_set() and not killer.is_alive():
            killer.start()
        killer.join()
        self.log('killed after', placed, 'orders')
        self.kill_and_start()
        self.wait_connected()
        while placed < per_cycle and self.connected():
            placed += self.place_one()
        self.check(n)
        return placed

    def cycle(self, n, per_cycle):
        self.wait_connected()
        if self.opts.stall_every and n % self.opts.stall_every == self.opts.stall_every - 1:
            placed = self.stalled_cycle(n, per_cycle)
        elif self.opts.restart_every and n % self.opts.restart_every == self.opts.restart_every // 2:
            placed = self.restart_cycle(n, per_cycle)
        else:
            placed = self.cut_cycle(n, per_cycle)
        if self.opts.clear_tables:
            # What an operator does now and then: empty the tables; the open
            # orders come back with the refresh. Memory must then stay flat.
            self.app.ClearList(-1)
            # ...and waits until the refresh has brought the working orders
            # back: an order cancelled while it has no row would be forgotten
            # for good, since no refresh lists it again.
            harness.wait_until(lambda: all(str(self.app.GetStatus(oid, 1)) for oid in self.working),
                               10, 0.02, 'the working orders to come back')
        self.rss.append(self.ordrelay.rss_kib(field='RssAnon'))
        self.segments[-1].append(self.rss[-1])
        self.vmrss.append(self.ordrelay.rss_kib())
        return placed

    def cut_cycle(self, n, per_cycle):
        self.arm_cut(per_cycle)
        placed = 0
        while placed < per_cycle and self.connected():
            placed += self.place_one()
        if self.connected():
            # Quota used up before the cut fired: cut now, at a field end.
            self.proxy.command('drop')
            harness.wait_until(lambda: not self.connected(), 10, 0.02, 'the drop to show')
        # A few orders while the connection is down: they must show Error 504.
        # (Cancels and modifications then are refused too, and must leave the order as it is.)
        target = placed + min(2, max(0, per_cycle - placed))
        while placed < target:
            placed += self.place_one()
        self.proxy.command('cut both 0 any')  # disarm: nothing is connected
        t0 = time.monotonic()
        if n % 4 != 3:
            self.app.Reconnect()  # else wait for the supervisor's own retry
        self.wait_connected()
        self.reconnect_times.append(time.monotonic() - t0)
        # The rest of this cycle's orders on the new connection.
        while placed < per_cycle and self.connected():
            placed += self.place_one()
        self.check(n)
        return placed

    def check(self, n):
        """Waits until Ordrelay agrees with the book on every order (TWS's
        reports, the refresh and the settling after a reconnect bring it
        there); what still disagrees after --check-patience seconds is a
        mismatch. An order already counted as a mismatch is not waited for."""
        deadline = time.monotonic() + self.opts.check_patience
        while True:
            orders, execs = self.twsim.book()
            found = self.compare(orders)
            if not [f for f in found if f[0] not in self.reported] or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        for oid, kind, text in found:
            self.mismatch(n, oid, kind, text)
        seen = set(self.returned)
        dup = len(self.returned) - len(seen)
        if dup > self.dup_reported:
            self.mismatch(n, '-', 'wrong', '%d id(s) returned twice' % (dup - self.dup_reported))
            self.dup_reported = dup
        exec_ids = [x for x in str(self.app.GetExecList(0, '')).split(',') if x]
        if len(exec_ids) != len(set(exec_ids)):
            self.mismatch(n, '-', 'wrong', 'GetExecList lists an order twice')
        fills = [e[0] for e in execs]
        if len(fills) != len(set(fills)):
            self.mismatch(n, '-', 'wrong', 'twsim recorded an execution twice')

    def compare(self, orders):
        """[(id, kind, text)] of the orders on which Ordrelay and the book
        disagree now. Orders found final are not looked at again (final
        statuses are sticky)."""
        found = []
        for oid in dict.fromkeys(self.returned):
            if oid in self.final:
                continue
            status = str(self.app.GetStatus(oid, 1))
            book = orders.get(int(oid))
            if book and book['clientId'] != '0':
                book = None
            want = BOOK_TO_DESK.get(book['status'], book['status']) if book else 'Error'
            reason = str(self.app.GetLastError(oid)) if status != want or status == 'Error' else ''
            if status == want and want in ('Filled', 'Cancelled', 'Error'):
                self.final.add(oid)
            elif status == 'Error' and reason and (book is None or book['status'] == 'Cancelled'):
                self.final.add(oid)
            if book is not None:
                if status == want and want == 'Filled':
                    filled = self.app.GetExecInfo(oid, 'Filled')
                    if int(float(filled)) != int(book['filled']):
                        self.final.discard(oid)
                        found.append((oid, 'wrong', 'filled %s in the book, %r in Ordrelay' % (
                            book['filled'], filled)))
                elif status != want and not (status == 'Error' and reason and book['status'] == 'Cancelled'):
                    # "Error" with its reason is a fair answer for an order TWS
                    # has cancelled (the report of it may have been lost), never
                    # for one that is working or filled.
                    kind = 'wrong'
                    if status in NOT_FINAL and book['status'] in ('Filled', 'Cancelled'):
                        kind = 'stale'
                    elif status == 'Error' and reason:
                        kind = 'error-live'
                    found.append((oid, kind, 'book %s, Ordrelay %r (last error %r)' % (
                        book['status'], status, reason)))
                if status == want and book['status'] in LIVE:
                    remaining = self.app.GetExecInfo(oid, 'Remaining')
                    if isinstance(remaining, (int, float)) and int(remaining) != int(book['remaining']):
                        found.append((oid, 'wrong', 'remaining %s in the book, %r in Ordrelay' % (
                            book['remaining'], remaining)))
                if book['status'] not in LIVE:
                    self.working.pop(oid, None)
                elif oid not in self.working and status == want:
                    # A cancel that TWS refused or that never went out: the
                    # order still works, and is cancelled again later.
                    self.working[oid] = (book['symbol'], 'STP' if book['type'] == 'STP' else 'LMT')
            else:
                if status != 'Error' or not reason:
                    kind = 'stale' if status in NOT_FINAL else 'wrong'
                    found.append((oid, kind, 'not in the book, Ordrelay %r (last error %r)' % (status, reason)))
                self.working.pop(oid, None)
        for oid in self.peer_placed:
            status = str(self.app.GetStatus(str(oid), 0))
            book = orders.get(oid)
            if status == 'Error':
                found.append((str(oid), 'wrong', "the second client's order shown as Error (%r), book %s" % (
                    str(self.app.GetLastError(str(oid))), book and book['status'])))
            elif status and book and book['status'] in LIVE and status != book['status']:
                found.append((str(oid), 'wrong', "the second client's order: book %s, Ordrelay %r" % (
                    book['status'], status)))
        return found

    dup_reported = 0
    reported = set()
    final = set()

    def mismatch(self, n, oid, kind, text):
        if oid != '-':
            if oid in self.reported:
                return  # counted once, at the first check that saw it
            self.reported.add(oid)
        line = 'cycle %d order %s: %s' % (n, oid, text)
        self.mismatches.append((kind, line))
        if self.opts.verbose or kind == 'wrong' or not self.opts.tolerate_known_gaps:
            print('MISMATCH (%s) %s' % (kind, line), flush=True)

    def run(self):
        opts = self.opts
        start = time.monotonic()
        self.wait_connected()
        if self.peer:
            self.peer.place(PEER_ANCHOR_ID, 'IBM', 'BUY', 1, 'LMT', 1.0)
            self.peer_placed.append(PEER_ANCHOR_ID)
            harness.wait_until(lambda: str(self.app.GetStatus(str(PEER_ANCHOR_ID), 0)) == 'Submitted', 20, 0.05,
                               "the second client's first order to reach Ordrelay")
        total = 0
        for n in range(opts.cycles):
            per_cycle = (opts.orders - total) // (opts.cycles - n)
            total += self.cycle(n, max(per_cycle, 1))
            if not self.ordrelay.alive():
                self.mismatch(n, '-', 'wrong', 'ordrelay died')
                break
            if opts.verbose or (n + 1) % 10 == 0:
                print('cycle %d/%d orders %d mismatches %d anon %d KiB rss %d KiB' % (
                    n + 1, opts.cycles, len(self.returned), len(self.mismatches), self.rss[-1], self.vmrss[-1]),
                    flush=True)
        stats = self.proxy.stats()
        first = self.rss[max(0, len(self.rss) // 10 - 1)] if self.rss else 0
        growth = (self.rss[-1] - first) if self.rss else 0
        if self.restarts:
            # Each run of the program on its own, after its first cycle.
            growth = max([seg[-1] - seg[0] for seg in self.segments if len(seg) >= 2] or [0])
        rt = sorted(self.reconnect_times) or [0]
        print('cycles %d, orders placed %d (distinct ids %d), restarts after kill -9 %d, mismatches %d' % (
            len(self.rss), len(self.returned), len(set(self.returned)), self.restarts, len(self.mismatches)))
        print('cuts %d (inside a field %d, after a NUL %d; up %d down %d both %d armed), proxy bytes up %d down %d' % (
            stats['cuts'], stats['mid'], stats['end'], self.cut_kinds['up'], self.cut_kinds['down'],
            self.cut_kinds['both'], stats['up'], stats['down']))
        print('RssAnon KiB: first %d, after first tenth %d, last %d, max %d, growth %d' % (
            self.rss[0] if self.rss else 0, first, self.rss[-1] if self.rss else 0, max(self.rss or [0]), growth))
        if self.vmrss:
            vfirst = self.vmrss[max(0, len(self.vmrss) // 10 - 1)]
            print('VmRSS KiB: first %d, after first tenth %d, last %d, growth %d' % (
                self.vmrss[0], vfirst, self.vmrss[-1], self.vmrss[-1] - vfirst))
        print('reconnect s: median %.2f max %.2f; run %.0f s' % (rt[len(rt) // 2], rt[-1], time.monotonic() - start))
        log = self.ordrelay.log_text()
        print('modifications %d; second client orders %d; refused for the rate (error 100) %d; '
              'settling rounds started again %d' % (
                  self.modifications, len(self.peer_placed), log.count('Error 100.'),
                  log.count('Settling orders after the reconnect starts again')))
        if self.stalls:
            logs = sorted(t for t, _ in self.stalls)
            rights = sorted(t for _, t in self.stalls)
            print('stalls %d: stall to "%s" median %.2f s max %.2f s; to correct statuses median %.2f s max %.2f s' % (
                len(self.stalls), NOT_ANSWERING, logs[len(logs) // 2], logs[-1], rights[len(rights) // 2], rights[-1]))
        kinds = {}
        for kind, _ in self.mismatches:
            kinds[kind] = kinds.get(kind, 0) + 1
        print('mismatches by kind: %s' % (kinds or 'none'))
        hard = [m for m in self.mismatches if m[0] == 'wrong' or not opts.tolerate_known_gaps]
        ok = not hard and growth <= opts.rss_slack
        if growth > opts.rss_slack:
            print('MEMORY grew by %d KiB (> %d)' % (growth, opts.rss_slack))
        return ok

    def close(self):
        if self.peer:
            self.peer.close()
        code = self.ordrelay.stop()
        if self.opts.keep_log:
            print('ordrelay log kept at', self.ordrelay.log_path)
        self.proxy.stop()
        self.twsim.stop()
        if not self.opts.keep_log:
            self.box.remove()
        return code


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(harness.ROOT, 'build'))
    ap.add_argument('--cycles', type=int, default=200)
    ap.add_argument('--orders', type=int, default=5000)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--rss-slack', type=int, default=1024)
    ap.add_argument('--check-patience', type=float, default=10.0,
                    help='seconds a check waits for Ordrelay to agree with the book before it counts a mismatch')
    ap.add_argument('--max-rate', type=int, default=30,
                    help="twsim's message limit a second; below Ordrelay's pace (45) some requests get error 100")
    ap.add_argument('--no-peer', dest='peer', action='store_false', help='no second API client')
    ap.add_argument('--stall-every', type=int, default=10,
                    help='every Nth cycle twsim stalls instead of a cut (0: never)')
    ap.add_argument('--stall-ms', type=int, default=10000,
                    help='how long twsim stays silent in a stall cycle (Ordrelay gives up after about 8 s)')
    ap.add_argument('--restart-every', type=int, default=10,
                    help='every Nth cycle kill -9 ordrelay while orders go out and start it again (0: never)')
    ap.add_argument('--verbose', action='store_true')
    ap.add_argument('--keep-log', action='store_true')
    ap.add_argument('--keep-tables', dest='clear_tables', action='store_false',
                    help='do not empty the tables after each check (memory then grows with the rows)')
    ap.add_argument('--tolerate-known-gaps', action='store_true',
                    help="count, but do not fail on, 'stale' (Ordrelay keeps showing an order as working that "
                         "the book has finished or never got) and 'error-live' (Ordrelay shows Error for an order "
                         "the book holds as working)")
    opts = ap.parse_args()
    storm = Storm(opts)
    try:
        ok = storm.run()
    finally:
        storm.close()
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
