#!/usr/bin/python3
"""The whole program under random input from both sides.

    /usr/bin/python3 tests/reliability/program_fuzz.py [--build build]
        [--seconds 60] [--seed 1] [--wire-only | --bus-only]

Wire: twsim's `rawhex` control sends ordrelay (--headless, private bus)
bursts of random bytes: plain noise, NUL-separated fields under real message
ids with hostile values (huge, negative, non-numeric, empty, very long), and
real messages cut short. After every burst the process must be alive and
answer IsConnected, GetPendingList and GetStatus over D-Bus within 10 s; when
the burst made it drop the connection, it must come back by itself.

Bus: every method but Sleep is called with random argument types (every
D-Bus basic type, arrays, dictionaries, structs, variants of each) and random
counts, plus unknown method names. Every call must be answered, with a reply
or a D-Bus error (never NoReply), and the process must stay up.

Prints the figures (bursts, bytes, reconnects, calls, answers by kind, RSS)
and exits 0 when nothing failed.
"""
import argparse
import os
import random
import sys
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

METHODS = ['PlaceOrder', 'ModifyOrder', 'CancelOrder', 'GetStatus', 'IsOrderPending', 'GetPositionSize',
           'IsConnected', 'GetLastError', 'GetAccountValue', 'GetPositionInfo', 'GetPositionList', 'GetPendingList',
           'CancelAllPendingOrders', 'CloseAllOpenPositions', 'Transmit', 'SetAccount', 'ClearList',
           'Reconnect', 'GetExecList', 'GetExecInfo', 'SetInfoAccount']
# Incoming message ids the client knows, and a few it does not.
MESSAGE_IDS = list(range(1, 22)) + [45, 46, 47, 49, 50, 0, 22, 44, 99, -1]
HOSTILE = ['', '-1', '0', '2147483647', '2147483648', '-2147483649', '99999999999999999999999', '1e400', 'nan',
           'inf', '-0', '1.7976931348623157e308', 'abc', ' 12', '12 ', '0x10', '\xff\xfe', 'Filled', 'Submitted',
           'IBM', 'STK', 'BUY', 'DU1234567', 'x' * 5000]


class WireFuzz:
    def __init__(self, rng):
        self.rng = rng

    def field(self):
        r = self.rng.random()
        if r < 0.4:
            return self.rng.choice(HOSTILE).encode('latin-1')
        if r < 0.7:
            return str(self.rng.randint(-10 ** 6, 10 ** 6)).encode()
        n = self.rng.randint(0, 40)
        return bytes(self.rng.choice(b'0123456789.-eE ABCxyz\xff\x01') for _ in range(n))

    def message(self):
        fields = [str(self.rng.choice(MESSAGE_IDS)).encode(), str(self.rng.randint(-1, 40)).encode()]
        fields += [self.field() for _ in range(self.rng.randint(0, 80))]
        return b''.join(f.replace(b'\0', b'') + b'\0' for f in fields)

    def burst(self):
        kind = self.rng.random()
        if kind < 0.2:
            return bytes(self.rng.randrange(256) for _ in range(self.rng.randint(1, 3000)))
        data = b''.join(self.message() for _ in range(self.rng.randint(1, 20)))
        if kind < 0.5:
            data = data[:self.rng.randint(1, len(data))]
        return data


class BusFuzz:
    BASIC = 'sidbxuynqtog'

    def __init__(self, rng, signatures):
        self.rng = rng
        self.signatures = signatures  # method -> its declared argument types

    def typed(self, k):
        """A random value of basic type or variant k."""
        while True:
            sig, v = self.value()
            if k == 'v' or sig == k:
                return (sig if k != 'v' else 'v'), (v if k != 'v' or sig == 'v' else self.wrap(sig, v))

    @staticmethod
    def wrap(sig, v):
        if sig in ('as', 'ai', 'a{sv}', '(sid)', 'ay'):
            return v
        return v.__class__(v, variant_level=1)

    def value(self, depth=0):
        """(signature, value)"""
        r = self.rng
        kinds = list(self.BASIC) + (['as', 'ai', 'a{sv}', '(sid)', 'ay', 'v'] if depth < 2 else [])
        k = r.choice(kinds)
        if k == 's':
            return k, dbus.String(r.choice(HOSTILE[:-1] + ['1000', 'IBM', 'Position', 'é€']))
        if k == 'i':
            return k, dbus.Int32(r.choice([0, 1, -1, 2 ** 31 - 1, -2 ** 31, r.randint(-2 ** 31, 2 ** 31 - 1)]))
        if k == 'd':
            return k, dbus.Double(r.choice([0.0, -1.5, 1e308, float('inf'), float('nan'), r.uniform(-1e6, 1e6)]))
        if k == 'b':
            return k, dbus.Boolean(r.random() < 0.5)
        if k == 'x':
            return k, dbus.Int64(r.choice([2 ** 63 - 1, -2 ** 63, r.randint(-2 ** 40, 2 ** 40)]))
        if k == 'u':
            return k, dbus.UInt32(r.choice([0, 2 ** 32 - 1, r.randint(0, 2 ** 32 - 1)]))
        if k == 'y':
            return k, dbus.Byte(r.randint(0, 255))
        if k == 'n':
            return k, dbus.Int16(r.randint(-2 ** 15, 2 ** 15 - 1))
        if k == 'q':
            return k, dbus.UInt16(r.randint(0, 2 ** 16 - 1))
        if k == 't':
            return k, dbus.UInt64(r.choice([2 ** 64 - 1, r.randint(0, 2 ** 64 - 1)]))
        if k == 'o':
            return k, dbus.ObjectPath(r.choice(['/', '/Application', '/a/b_c']))
        if k == 'g':
            return k, dbus.Signature(r.choice(['', 's', 'a{sv}']))
        if k == 'as':
            return k, dbus.Array([r.choice(HOSTILE[:-1]) for _ in range(r.randint(0, 3))], signature='s')
        if k == 'ai':
            return k, dbus.Array([r.randint(-5, 5) for _ in range(r.randint(0, 3))], signature='i')
        if k == 'a{sv}':
            return k, dbus.Dictionary({'k': dbus.String('v', variant_level=1)}, signature='sv')
        if k == '(sid)':
            return k, dbus.Struct(('a', 1, 2.5), signature='sid')
        if k == 'ay':
            return k, dbus.ByteArray(bytes(r.randrange(256) for _ in range(r.randint(0, 8))))
        inner_sig, inner = self.value(depth + 1)
        if inner_sig in ('as', 'ai', 'a{sv}', '(sid)', 'ay'):
            return 'v', inner  # dbus-python wraps containers by their own signature
        return 'v', self.wrap(inner_sig, inner)

    def call(self):
        r = self.rng
        name = r.choice(METHODS) if r.random() < 0.93 else r.choice(['sleep_', 'Nope', 'placeorder', 'PLACEORDER', 'X' * 200])
        if r.random() < 0.1:
            name = ''.join(c.swapcase() if r.random() < 0.5 else c for c in name)
        sig, args = '', []
        declared = self.signatures.get(name)
        if declared is not None and r.random() < 0.5:
            # The declared types with random values, trailing variants cut at random.
            keep = len(declared.rstrip('v'))
            for k in declared[:r.randint(keep, len(declared))]:
                s, v = self.typed(k)
                sig += s
                args.append(v)
            return name, sig, args
        for _ in range(r.randint(0, 17)):
            s, v = self.value()
            sig += s
            args.append(v)
        return name, sig, args


def declared_signatures(box):
    import xml.etree.ElementTree as ET
    xml = box.bus.call_blocking(harness.SERVICE, harness.PATH, 'org.freedesktop.DBus.Introspectable', 'Introspect',
                                '', [])
    out = {}
    for iface in ET.fromstring(str(xml)).findall('interface'):
        if iface.get('name') != harness.INTERFACE:
            continue
        for m in iface.findall('method'):
            out[m.get('name')] = ''.join(a.get('type') for a in m.findall('arg') if a.get('direction', 'in') == 'in')
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(harness.ROOT, 'build'))
    ap.add_argument('--seconds', type=float, default=60)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--wire-only', action='store_true')
    ap.add_argument('--bus-only', action='store_true')
    opts = ap.parse_args()
    rng = random.Random(opts.seed)
    ordrelay_exe, twsim_exe = harness.find_build(opts.build)
    twsim = harness.Twsim(twsim_exe, '--seed', str(opts.seed))
    box = harness.Sandbox(twsim.port, prefix='ordrelay-fuzz-')
    prog = harness.Ordrelay(ordrelay_exe, box)
    failures = []
    figures = {'bursts': 0, 'bytes': 0, 'drops': 0, 'calls': 0, 'replies': 0, 'errors': {}, 'probe_max_s': 0.0}
    rss = []
    try:
        prog.wait_serving()
        app = box.app()
        harness.wait_until(lambda: int(app.IsConnected()) >= 2, 15, what='first connection')
        # A few orders so the tables have rows for the queries.
        for sym in ('IBM', 'MSFT'):
            app.PlaceOrder(sym, 'BUY', 10, 'MKT', 0.0, 0.0, 'DAY', True)
            app.PlaceOrder(sym, 'BUY', 10, 'LMT', 1.0, 0.0, 'GTC', True)
        wire, bus = WireFuzz(rng), BusFuzz(rng, declared_signatures(box))
        end = time.monotonic() + opts.seconds
        while time.monotonic() < end:
            if not opts.bus_only and (opts.wire_only or rng.random() < 0.5):
                if int(app.IsConnected()) < 2:
                    try:
                        harness.wait_until(lambda: int(app.IsConnected()) >= 2, 12, 0.1, 'reconnect')
                    except TimeoutError as e:
                        failures.append('no reconnect after a burst: %s' % e)
                        break
                data = wire.burst()
                try:
                    twsim.command('rawhex all ' + data.hex())
                except RuntimeError as e:
                    failures.append(str(e))
                figures['bursts'] += 1
                figures['bytes'] += len(data)
                time.sleep(0.05)
                t0 = time.monotonic()
                try:
                    state = int(box.call('IsConnected', '', [], timeout=10))
                    box.call('GetPendingList', 'is', [0, ''], timeout=10)
                    box.call('GetStatus', 'sv', ['1', dbus.Int32(1, variant_level=1)], timeout=10)
                except dbus.DBusException as e:
                    failures.append('probe after burst %d: %s' % (figures['bursts'], e))
                    if not prog.alive():
                        break
                    continue
                figures['probe_max_s'] = max(figures['probe_max_s'], time.monotonic() - t0)
                if state < 2:
                    figures['drops'] += 1
            else:
                name, sig, args = bus.call()
                figures['calls'] += 1
                try:
                    box.call(name, sig, args, timeout=10)
                    figures['replies'] += 1
                except dbus.DBusException as e:
                    err = e.get_dbus_name()
                    figures['errors'][err] = figures['errors'].get(err, 0) + 1
                    if err in ('org.freedesktop.DBus.Error.NoReply', 'org.freedesktop.DBus.Error.ServiceUnknown',
                               'org.freedesktop.DBus.Error.Timeout'):
                        failures.append('%s(%s) not answered: %s' % (name, sig, err))
            if not prog.alive():
                failures.append('ordrelay ended with %s' % prog.proc.returncode)
                break
            if (figures['bursts'] + figures['calls']) % 200 == 0:
                rss.append(prog.rss_kib())
        rss.append(prog.rss_kib() if prog.alive() else 0)
    finally:
        code = prog.stop()
        twsim.stop()
        log = prog.log_text()
        box.remove()
    if code not in (0, None):
        failures.append('ordrelay exit status %s' % code)
    if 'runtime error' in log or 'AddressSanitizer' in log:
        failures.append('sanitizer report in the log')
    print('wire: %d bursts, %d bytes, %d left the connection down; slowest probe %.2f s' % (
        figures['bursts'], figures['bytes'], figures['drops'], figures['probe_max_s']))
    print('bus: %d calls, %d replies, errors %s' % (figures['calls'], figures['replies'], figures['errors']))
    print('rss KiB: first %d last %d max %d' % (rss[0], rss[-1], max(rss)) if rss else 'rss: -')
    for f in failures:
        print('FAIL', f)
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
