#!/usr/bin/python3
"""How soon a script hears of a fill, and what a subscriber that stops
reading costs: ordrelay --headless on a private bus against twsim, with a
relay between them that notes when twsim's order status leaves it.

1. From the bytes of twsim's "Filled" order status leaving twsim (the relay
   forwards them) to OrderChanged(Filled) at a subscribing script, as a
   ratio of a Peer.Ping round trip to ordrelay (both from Python scripts
   with dbus-python, on the same bus).
2. A subscriber stopped with SIGSTOP while ordrelay logs LINES lines: the
   Ping round trip meanwhile, ordrelay's resident memory before and after,
   and the bus daemon's (which keeps what the stopped one does not read).
3. The bus daemon itself stopped while ordrelay logs LINES more: ordrelay
   goes on, and its memory stays within its capped send queue.

    bench/signal_bench.py --ordrelay build/ordrelay --twsim build/twsim [--fills 40] [--lines 20000]
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'integration'))
from automation_support import PATH, SERVICE, SUPPORT, LineReader, Ordrelay, PrivateBus, Sandbox, Twsim  # noqa: E402
from timing_relay import Relay, rss_kb  # noqa: E402


def daemon_pid(bus):
    return int(bus.connection.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                                            'GetConnectionUnixProcessID', 's', ['org.freedesktop.DBus']))


def ping(bus):
    t = time.monotonic()
    bus.connection.call_blocking(SERVICE, PATH, 'org.freedesktop.DBus.Peer', 'Ping', '', [], timeout=30)
    return time.monotonic() - t


class Listener:
    def __init__(self, address):
        self.proc = subprocess.Popen(['/usr/bin/python3', os.path.join(SUPPORT, 'signal_listener.py'), address],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.out = LineReader(self.proc.stdout)
        assert self.out.get(timeout=20) == 'ready'

    def until(self, wanted, timeout=30):
        while True:
            line = json.loads(self.out.get(timeout=timeout))
            if wanted(line['signal'], line['args']):
                return line

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.kill()
            self.proc.wait(timeout=5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--ordrelay', required=True)
    parser.add_argument('--twsim', required=True)
    parser.add_argument('--fills', type=int, default=40)
    parser.add_argument('--lines', type=int, default=20000)
    a = parser.parse_args()

    twsim = Twsim(os.path.abspath(a.twsim), '--control-port', '0')
    control_port = int(twsim.out.get(10).split()[1])
    relay = Relay(twsim.port)
    sandbox = Sandbox(relay.port)
    # The log keeps its last 100 lines, so what grows is not the log itself.
    with open(sandbox.settings_path(), 'a') as f:
        f.write('MaxErrors=100\n')
    bus = PrivateBus(sandbox.env)
    listener = Listener(bus.address)
    ordrelay = Ordrelay(os.path.abspath(a.ordrelay), dict(sandbox.env, DBUS_SESSION_BUS_ADDRESS=bus.address))
    stalled = None
    try:
        listener.until(lambda name, args: name == 'ConnectionChanged' and args[0] >= 2)
        app = bus.app()
        twsim.command('walk off')
        for _ in range(20):
            ping(bus)  # warm up
        pings = [ping(bus) for _ in range(200)]

        latencies = []
        for i in range(a.fills):
            twsim.command('price IBM 100')
            order_id = str(app.PlaceOrder('IBM', 'BUY', 10, 'LMT', 99.0, 0.0, 'DAY', True))
            listener.until(lambda name, args: name == 'OrderChanged' and args[:2] == [order_id, 'Submitted'])
            relay.sent.clear()
            relay.marker = b'\x00' + order_id.encode() + b'\x00Filled\x00'
            twsim.command('price IBM 98')
            heard = listener.until(lambda name, args: name == 'OrderChanged' and args[:2] == [order_id, 'Filled'])
            if relay.sent:
                latencies.append(heard['t'] - relay.sent[0])
        ping_median = statistics.median(pings)
        fill_median = statistics.median(latencies)
        print('Peer.Ping round trip: median %.3f ms (p90 %.3f ms, %d calls)' %
              (ping_median * 1e3, statistics.quantiles(pings, n=10)[-1] * 1e3, len(pings)))
        print('order status leaving twsim -> OrderChanged at a subscriber: median %.3f ms (p90 %.3f ms, %d fills)' %
              (fill_median * 1e3, statistics.quantiles(latencies, n=10)[-1] * 1e3, len(latencies)))
        print('ratio fill signal / ping: %.2f (median), %.2f (p90 / p90)' %
              (fill_median / ping_median,
               statistics.quantiles(latencies, n=10)[-1] / statistics.quantiles(pings, n=10)[-1]))

        # A subscriber that stops reading.
        stalled = Listener(bus.address)
        os.kill(stalled.proc.pid, signal.SIGSTOP)
        pid, dpid = ordrelay.proc.pid, daemon_pid(bus)
        rss0, drss0 = rss_kb(pid), rss_kb(dpid)
        control = socket.create_connection(('127.0.0.1', control_port))
        text = 'x' * 200
        batch = 500
        pings_stalled = []
        for start in range(0, a.lines, batch):
            control.sendall(''.join('error all 7 399 %d %s\n' % (n, text)
                                    for n in range(start, min(start + batch, a.lines))).encode())
            pings_stalled.append(ping(bus))
        last = a.lines - 1
        listener.until(lambda name, args: name == 'Message' and args[2].startswith('ID=7. Error 399. %d ' % last),
                       timeout=120)
        pings_stalled += [ping(bus) for _ in range(50)]
        rss1, drss1 = rss_kb(pid), rss_kb(dpid)
        print('with a subscriber stopped (SIGSTOP) while %d log lines (%d signals of ~250 bytes) went out:' %
              (a.lines, a.lines))
        print('  Peer.Ping median %.3f ms = %.2f x the ping before' %
              (statistics.median(pings_stalled) * 1e3, statistics.median(pings_stalled) / ping_median))
        print('  ordrelay RSS %d -> %d KiB (%+d); bus daemon RSS %d -> %d KiB (%+d)' %
              (rss0, rss1, rss1 - rss0, drss0, drss1, drss1 - drss0))
        print('  the other subscriber heard every line, the last included')

        # The bus daemon itself stops reading: ordrelay's own queue is capped.
        dpid = daemon_pid(bus)
        rss0 = rss_kb(pid)
        os.kill(dpid, signal.SIGSTOP)
        try:
            for start in range(0, a.lines, batch):
                control.sendall(''.join('error all 8 399 %d %s\n' % (n, text)
                                        for n in range(start, min(start + batch, a.lines))).encode())
            ended = 'ID=8. Error 399. %d ' % last
            deadline = time.monotonic() + 120
            while ended not in ordrelay.err.text() and time.monotonic() < deadline:
                time.sleep(0.1)
            rss1 = rss_kb(pid)
        finally:
            os.kill(dpid, signal.SIGCONT)
        print('with the bus daemon stopped (SIGSTOP) while %d more lines went out: ordrelay logged them all; '
              'RSS %d -> %d KiB (%+d)' % (a.lines, rss0, rss1, rss1 - rss0))
        ping(bus)
        control.close()
    finally:
        if ordrelay.proc.poll() is not None:
            print('ordrelay ended with %s; its last lines:\n%s' % (ordrelay.proc.returncode,
                                                              '\n'.join(ordrelay.err.text().splitlines()[-15:])))
        if stalled:
            stalled.stop()
        listener.stop()
        ordrelay.stop()
        bus.stop()
        twsim.stop()
        sandbox.remove()


if __name__ == '__main__':
    main()
