#!/usr/bin/env python3
"""Measures how the built program holds up against input without bounds.

    /usr/bin/python3 tests/reliability/bounded_input.py [--build build] endless|hugecount|callers

endless    a fake TWS on loopback answers the handshake, then sends up to
           --megabytes MiB (default 512) without a single NUL. Prints Ordrelay's
           peak memory and when, if ever, it dropped the connection (509).
hugecount  the fake TWS sends one historical-data message of --megabytes MiB
           (default 24) whose bar count is --count (default 2147483647; 0: the
           number of bars actually sent). Prints the time until Ordrelay drops
           it, its peak memory, and how long SIGTERM takes afterwards.
callers    twsim as TWS; --scripts (default 8) scripts call PlaceOrder as fast
           as they can for --seconds (default 60) while a ninth pings Ordrelay
           over the bus every 50 ms. Prints the calls answered per second, the
           longest ping round trip (the event loop's longest stall, window
           included), and Ordrelay's memory before and after.

Every run is bounded in time (--timeout) and stays on 127.0.0.1. A
measurement, not a test: it asserts nothing.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

import harness
from harness import wait_until

HANDSHAKE_TIME = b'20261216 09:30:00 CET'


def fields(*values):
    return b''.join(str(v).encode() + b'\0' for v in values)


class FakeTws:
    """Listens on 127.0.0.1 and answers each connection's handshake."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(('127.0.0.1', 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]

    def session(self, timeout=30.0):
        """Waits for a connection, completes the handshake, sends a next valid id."""
        self.server.settimeout(timeout)
        conn, _ = self.server.accept()
        conn.settimeout(timeout)
        got = b''
        while got.count(b'\0') < 1:
            got += conn.recv(64)
        conn.sendall(fields(39) + HANDSHAKE_TIME + b'\0')
        while got.count(b'\0') < 2:
            got += conn.recv(64)
        conn.sendall(fields(9, 1, 1000))
        return conn

    def close(self):
        self.server.close()


class PeakMemory(threading.Thread):
    """Samples a process's VmRSS every 20 ms; the largest sample and VmHWM."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_kib = 0
        self.stopped = threading.Event()

    def field(self, name):
        try:
            with open('/proc/%d/status' % self.pid) as f:
                for line in f:
                    if line.startswith(name + ':'):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def run(self):
        while not self.stopped.wait(0.02):
            self.peak_kib = max(self.peak_kib, self.field('VmRSS'))

    def stop(self):
        self.stopped.set()
        self.join()
        return max(self.peak_kib, self.field('VmHWM'))


def start(args, port, window=False, prefix='ordrelay-bounded-'):
    box = harness.Sandbox(port, prefix=prefix)
    exe = os.path.join(args.build, 'ordrelay')
    if window:
        # The window on Qt's offscreen platform: views and painting as with a
        # display, without needing one.
        log_path = os.path.join(box.root, 'ordrelay.log')
        log = open(log_path, 'w')
        proc = subprocess.Popen([exe], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                env=box.env)
        return box, proc, log_path, log
    app = harness.Ordrelay(exe, box)
    return box, app.proc, app.log_path, app.log


def stop(proc, timeout=10.0):
    """SIGTERM; the seconds until it ended (None when it had to be killed)."""
    begun = time.monotonic()
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
        return time.monotonic() - begun
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def read_log(path):
    with open(path, errors='replace') as f:
        return f.read()


def lines_with(path, text):
    return [line for line in read_log(path).splitlines() if text in line]


def endless(args):
    tws = FakeTws()
    box, proc, log_path, log = start(args, tws.port)
    result = {'scenario': 'endless', 'build': args.build}
    try:
        conn = tws.session()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        time.sleep(1.0)   # let the start-up requests settle
        memory = PeakMemory(proc.pid)
        result['rss_before_kib'] = memory.field('VmRSS')
        memory.start()
        chunk = b'7' * (1 << 20)
        total = args.megabytes << 20
        limit = 8 << 20
        sent = 0
        begun = time.monotonic()
        passed_limit = closed = None
        conn.settimeout(args.timeout)
        deadline = begun + args.timeout
        while sent < total and time.monotonic() < deadline:
            try:
                conn.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                closed = time.monotonic()
                break
            sent += len(chunk)
            if passed_limit is None and sent >= limit:
                passed_limit = time.monotonic()
        if closed is None:
            result['seconds_to_send_all'] = round(time.monotonic() - begun, 2)
            # All sent: wait (bounded) for Ordrelay to read or drop it.
            conn.settimeout(1.0)
            while time.monotonic() < deadline:
                try:
                    if conn.recv(1 << 16) == b'':
                        closed = time.monotonic()
                        break
                except socket.timeout:
                    continue
                except (ConnectionResetError, BrokenPipeError):
                    closed = time.monotonic()
                    break
        result['sent_mib'] = round(sent / (1 << 20), 1)
        result['seconds_streaming'] = round((closed or time.monotonic()) - begun, 2)
        result['dropped'] = closed is not None
        if closed is not None and passed_limit is not None:
            result['seconds_from_limit_to_drop'] = round(closed - passed_limit, 3)
        result['peak_rss_kib'] = memory.stop()
        conn.close()
        if closed is not None:
            try:
                again = tws.session(timeout=15.0)
                result['reconnected_after_s'] = round(time.monotonic() - closed, 1)
                again.close()
            except socket.timeout:
                result['reconnected_after_s'] = None
        result['log_509'] = lines_with(log_path, 'Error 509')[:2]
        result['sigterm_s'] = stop(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
        box.remove()
        tws.close()
    return result


def historical_message(megabytes, count):
    bar = fields('20260101  09:30:00', '100.25', '101.5', '99.75', '100.5', 12345, '100.4', 'false', 42)
    bars = (megabytes << 20) // len(bar)
    header = fields(17, 3, 7, '20260101 09:30:00', '20260102 09:30:00', count if count else bars)
    return header + bar * bars, bars


def hugecount(args):
    tws = FakeTws()
    box, proc, log_path, log = start(args, tws.port)
    result = {'scenario': 'hugecount', 'build': args.build}
    try:
        conn = tws.session()
        time.sleep(1.0)
        message, bars = historical_message(args.megabytes, args.count)
        result.update({'message_mib': round(len(message) / (1 << 20), 1), 'bars_sent': bars,
                       'count_field': args.count or bars})
        memory = PeakMemory(proc.pid)
        result['rss_before_kib'] = memory.field('VmRSS')
        memory.start()
        begun = time.monotonic()
        deadline = begun + args.timeout
        closed = None
        conn.settimeout(1.0)
        view = memoryview(message)
        while view and time.monotonic() < deadline:
            try:
                n = conn.send(view[:1 << 20])
                view = view[n:]
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed = time.monotonic()
                break
        result['sent_mib'] = round((len(message) - len(view)) / (1 << 20), 1)
        while closed is None and time.monotonic() < deadline:
            try:
                if conn.recv(1 << 16) == b'':
                    closed = time.monotonic()
            except socket.timeout:
                pass
            except (ConnectionResetError, BrokenPipeError):
                closed = time.monotonic()
        end = closed or time.monotonic()
        result['dropped'] = closed is not None
        result['seconds_to_drop' if closed else 'seconds_without_drop'] = round(end - begun, 3)
        with open('/proc/%d/stat' % proc.pid) as f:
            stat = f.read().split()
        result['ordrelay_cpu_s'] = round((int(stat[13]) + int(stat[14])) / os.sysconf('SC_CLK_TCK'), 1)
        result['peak_rss_kib'] = memory.stop()
        result['log_509'] = lines_with(log_path, 'Error 509')[:2]
        result['sigterm_s'] = stop(proc)
        conn.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
        box.remove()
        tws.close()
    return result


CALLER = r'''
import dbus, json, sys, time
bus = dbus.bus.BusConnection(sys.argv[1])
seconds = float(sys.argv[2])
app = dbus.Interface(bus.get_object('Ordrelay.Application', '/Application', introspect=False),
                     'Ordrelay.Application')
answered = errors = 0
names = {}
longest = 0.0
end = time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic()
    try:
        app.PlaceOrder('IBM', 'BUY', 1, 'LMT', 1.0, 0.0, 'DAY', True, timeout=30)
        answered += 1
    except dbus.exceptions.DBusException as e:
        errors += 1
        names[e.get_dbus_name()] = names.get(e.get_dbus_name(), 0) + 1
    longest = max(longest, time.monotonic() - t)
print(json.dumps({'answered': answered, 'errors': errors, 'names': names, 'longest_call_s': round(longest, 3)}))
'''

PROBE = r'''
import dbus, json, sys, time
bus = dbus.bus.BusConnection(sys.argv[1])
seconds = float(sys.argv[2])
longest = 0.0
samples = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic()
    try:
        bus.call_blocking('Ordrelay.Application', '/Application', 'org.freedesktop.DBus.Peer', 'Ping', '', [],
                          timeout=30)
    except dbus.exceptions.DBusException:
        pass
    longest = max(longest, time.monotonic() - t)
    samples += 1
    time.sleep(0.05)
print(json.dumps({'longest_ping_s': round(longest, 3), 'pings': samples}))
'''


def callers(args):
    twsim = harness.Twsim(os.path.join(args.build, 'twsim'))
    box, proc, log_path, log = start(args, twsim.port, window=True)
    result = {'scenario': 'callers', 'build': args.build, 'scripts': args.scripts, 'seconds': args.seconds}
    try:
        wait_until(lambda: box.bus.name_has_owner(harness.SERVICE), 20, what='ordrelay on the bus')
        wait_until(lambda: box.app().IsConnected() in (2, 3), 20, what='connected to twsim')
        time.sleep(1.0)
        memory = PeakMemory(proc.pid)
        result['rss_before_kib'] = memory.field('VmRSS')
        memory.start()
        py = '/usr/bin/python3'
        workers = [subprocess.Popen([py, '-c', CALLER, box.address, str(args.seconds)], stdout=subprocess.PIPE,
                                    text=True) for _ in range(args.scripts)]
        probe = subprocess.Popen([py, '-c', PROBE, box.address, str(args.seconds)], stdout=subprocess.PIPE, text=True)
        outs = [json.loads(w.communicate(timeout=args.seconds + 120)[0]) for w in workers]
        ping = json.loads(probe.communicate(timeout=args.seconds + 120)[0])
        answered = sum(o['answered'] for o in outs)
        result['calls_answered'] = answered
        result['calls_per_s'] = round(answered / args.seconds, 1)
        result['errors'] = sum(o['errors'] for o in outs)
        names = {}
        for o in outs:
            for k, v in o['names'].items():
                names[k] = names.get(k, 0) + v
        result['error_names'] = names
        result['longest_call_s'] = max(o['longest_call_s'] for o in outs)
        result.update(ping)
        result['rss_after_kib'] = memory.field('VmRSS')
        result['peak_rss_kib'] = memory.stop()
        result['sigterm_s'] = stop(proc, timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
        box.remove()
        twsim.stop()
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('scenario', choices=('endless', 'hugecount', 'callers'))
    ap.add_argument('--build', default='build')
    ap.add_argument('--megabytes', type=int)
    ap.add_argument('--count', type=int, default=2147483647)
    ap.add_argument('--scripts', type=int, default=8)
    ap.add_argument('--seconds', type=float, default=60.0)
    ap.add_argument('--timeout', type=float, default=150.0)
    args = ap.parse_args()
    harness.find_build(args.build)
    if args.megabytes is None:
        args.megabytes = 512 if args.scenario == 'endless' else 24
    run = {'endless': endless, 'hugecount': hugecount, 'callers': callers}[args.scenario]
    print(json.dumps(run(args)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
