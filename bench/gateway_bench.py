#!/usr/bin/python3
"""The gateway's figures, against the real program and twsim, each beside a
yardstick measured in the same run with the same client:

1. PlaceOrder over HTTP (keep-alive, journal on) against the same request
   answered by a bare Beast echo (build/bench/beast_echo, built on first use).
   Goal: at most 2x.
2. twsim's order status to a WebSocket client: twsim is told to move a price
   so a working limit order fills, and the time runs until the page's
   OrderChanged with "Filled" arrives; against a WebSocket echo round trip
   to the bare Beast echo. It includes twsim's own control hop, so it is an
   upper bound. Goal: at most 3x.
3. Alerts at 100 a second for 60 s (each a market order), a new connection
   each as a chart service makes them, through a reverse proxy on loopback
   (TrustedProxy, as the README sets it up): the answer time's p99 (goal
   under 50 ms) and duplicates at twsim (goal 0).

    /usr/bin/python3 bench/gateway_bench.py [--build build] [--orders 300] [--events 100]
        [--alert-rate 100] [--alert-seconds 60]
"""
import argparse
import asyncio
import http.client
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'integration'))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'support'))
from automation_support import GatewayProgram, free_port  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def ms(seconds):
    return '%.3f ms' % (seconds * 1000)


class Rig(GatewayProgram):
    def __init__(self, build, journal=True):
        self.port, self.alert_port = free_port(), free_port()
        self.echo = None
        # The yardstick is not part of the default build.
        subprocess.run(['cmake', '--build', build, '--target', 'beast_echo'], check=True, stdout=subprocess.DEVNULL)
        super().__init__(
            os.path.join(build, 'ordrelay'), os.path.join(build, 'twsim'),
            '[Gateway]\nListen=127.0.0.1:%d\nAlertListen=127.0.0.1:%d\nCallsPerSecond=1000\nTrustedProxy=127.0.0.1\n'
            '[AlertSymbols]\nBENCH=BENCH\n' % (self.port, self.alert_port),
            {scope: scope for scope in ('read', 'trade', 'alert')},
            'http://127.0.0.1:%d/v1/openapi.json' % self.port, twsim_args=('--tick-ms', '1000'),
            settings_first='Journal=%d\n' % journal)
        self.twsim.command('walk off')
        self.twsim.command('price BENCH 100')
        self.echo = subprocess.Popen([os.path.join(build, 'bench', 'beast_echo')], stdout=subprocess.PIPE, text=True)
        self.echo_port = int(self.echo.stdout.readline())

    def stop(self):
        if self.echo:
            self.echo.kill()
            self.echo.wait()
        super().stop()


def place_body(limit):
    return json.dumps({'Ticker': 'BENCH', 'Action': 'BUY', 'Quantity': 1, 'Type': 'LMT', 'LimitPrice': limit,
                       'StopPrice': 0, 'TimeInForce': 'DAY', 'TransmitFlag': True})


def timed_post(conn, path, body, headers):
    t0 = time.perf_counter()
    conn.request('POST', path, body=body, headers=headers)
    response = conn.getresponse()
    data = response.read()
    return time.perf_counter() - t0, response.status, data


def http_figure(rig, orders):
    gateway = http.client.HTTPConnection('127.0.0.1', rig.port)
    echo = http.client.HTTPConnection('127.0.0.1', rig.echo_port)
    headers = {'Authorization': 'Bearer ' + rig.token['trade'], 'Content-Type': 'application/json'}
    placed, echoed = [], []
    # Bursts under TWS's message limit, so the pacer lets each order out at
    # once and what is measured is the path, not a wait for the limit.
    done = 0
    while done < orders:
        for _ in range(min(15, orders - done)):
            body = place_body(1.0 + done * 0.01)
            took, status, data = timed_post(echo, '/v1/call/PlaceOrder', body, headers)
            echoed.append(took)
            took, status, data = timed_post(gateway, '/v1/call/PlaceOrder', body, headers)
            if status != 200:
                raise RuntimeError('PlaceOrder over HTTP: %d %s' % (status, data[:200]))
            placed.append(took)
            done += 1
        time.sleep(1.0)
    return placed, echoed


def event_figure(rig, rounds):
    headers = {'Authorization': 'Bearer ' + rig.token['read']}
    trade = {'Authorization': 'Bearer ' + rig.token['trade'], 'Content-Type': 'application/json'}

    async def echo_rtts():
        out = []
        async with websockets.connect('ws://127.0.0.1:%d/echo' % rig.echo_port) as ws:
            for i in range(rounds * 5):
                t0 = time.perf_counter()
                await ws.send('{"seq": %d, "signal": "OrderChanged"}' % i)
                await ws.recv()
                out.append(time.perf_counter() - t0)
        return out

    async def fills():
        out = []
        conn = http.client.HTTPConnection('127.0.0.1', rig.port)
        async with websockets.connect('ws://127.0.0.1:%d/v1/events' % rig.port, extra_headers=headers,
                                      max_size=None) as ws:
            for i in range(rounds):
                rig.twsim.command('price BENCH 100')
                took, status, data = timed_post(conn, '/v1/call/PlaceOrder', place_body(90.0), trade)
                order_id = json.loads(data)['result']
                while True:  # working at twsim
                    event = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if event.get('OrderId') == order_id and event.get('Status') == 'Submitted':
                        break
                t0 = time.perf_counter()
                rig.twsim.send('price BENCH 89')
                while True:
                    event = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if event.get('OrderId') == order_id and event.get('Status') == 'Filled':
                        out.append(time.perf_counter() - t0)
                        break
                rig.twsim.out.get(10)  # the price command's "ok"
                await asyncio.sleep(0.05)
        return out

    def control_rtts():
        out = []
        for _ in range(rounds * 5):
            t0 = time.perf_counter()
            rig.twsim.command('walk off')
            out.append(time.perf_counter() - t0)
        return out

    return asyncio.run(fills()), asyncio.run(echo_rtts()), control_rtts()


def alert_figure(rig, rate, seconds):
    total = rate * seconds
    answers = [None] * total
    start = time.perf_counter() + 0.5
    run = '%x' % int(time.time())

    def worker(first, step):
        for i in range(first, total, step):
            due = start + i / rate
            delay = due - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            stamp = datetime.now(timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')
            body = json.dumps({'token': rig.token['alert'], 'key': 'bench-%s-%d' % (run, i), 'time': stamp,
                               'action': 'buy', 'ticker': 'BENCH', 'quantity': 1, 'type': 'MKT'})
            conn = http.client.HTTPConnection('127.0.0.1', rig.alert_port, timeout=10)
            t0 = time.perf_counter()
            try:
                conn.request('POST', '/v1/alert', body=body, headers={'Content-Type': 'text/plain'})
                response = conn.getresponse()
                data = response.read()
                answers[i] = (time.perf_counter() - t0, response.status, data)
            except OSError as e:
                answers[i] = (time.perf_counter() - t0, 0, str(e).encode())
            finally:
                conn.close()

    before = len(rig.twsim.orders())
    threads = [threading.Thread(target=worker, args=(k, 16)) for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    accepted = sum(1 for a in answers if a and a[1] in (200, 202))
    # Every accepted alert reaches twsim once, after the pacer drains.
    deadline = time.monotonic() + total / 40.0 + 60
    while len(rig.twsim.orders()) - before < accepted and time.monotonic() < deadline:
        time.sleep(1)
    time.sleep(2)
    at_twsim = len(rig.twsim.orders()) - before
    return answers, accepted, at_twsim


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default='build')
    parser.add_argument('--orders', type=int, default=300)
    parser.add_argument('--events', type=int, default=100)
    parser.add_argument('--alert-rate', type=int, default=100)
    parser.add_argument('--alert-seconds', type=int, default=60)
    parser.add_argument('--journal', choices=('on', 'off'), default='on')
    args = parser.parse_args()
    rig = Rig(args.build, args.journal == 'on')
    try:
        placed, echoed = http_figure(rig, args.orders)
        p, e = statistics.median(placed), statistics.median(echoed)
        print('PlaceOrder over HTTP, keep-alive, journal ' + args.journal + ': median %s (p99 %s) over %d'
              % (ms(p), ms(percentile(placed, 99)), len(placed)))
        print('  a bare Beast echo of the same request:     median %s (p99 %s)' % (ms(e), ms(percentile(echoed, 99))))
        print('  ratio (goal <= 2.0): %.2f' % (p / e))

        fills, rtts, controls = event_figure(rig, args.events)
        f, r, c = statistics.median(fills), statistics.median(rtts), statistics.median(controls)
        print("twsim told to fill, to the WebSocket's OrderChanged: median %s (p99 %s) over %d"
              % (ms(f), ms(percentile(fills, 99)), len(fills)))
        print("  twsim's control round trip (its command's way in is half): median %s" % ms(c))
        print('  a WebSocket echo round trip:                median %s (p99 %s)' % (ms(r), ms(percentile(rtts, 99))))
        print('  ratio (goal <= 3.0): %.2f as measured, %.2f less the command\'s way in' % (f / r, (f - c / 2) / r))

        answers, accepted, at_twsim = alert_figure(rig, args.alert_rate, args.alert_seconds)
        times = [a[0] for a in answers if a]
        statuses = {}
        for a in answers:
            statuses[a[1] if a else None] = statuses.get(a[1] if a else None, 0) + 1
        print('alerts: %d at %d a second; answers %s' % (len(answers), args.alert_rate, statuses))
        print('  answer time: median %s, p99 %s (goal < 50 ms), slowest %s'
              % (ms(statistics.median(times)), ms(percentile(times, 99)), ms(max(times))))
        refusals = {}
        for a in answers:
            if a and a[1] not in (200, 202):
                refusals.setdefault((a[1], a[2][:120]), 0)
                refusals[(a[1], a[2][:120])] += 1
        for (status, text), n in sorted(refusals.items(), key=lambda kv: -kv[1])[:5]:
            print('  %d x %d %s' % (n, status, text.decode(errors='replace')))
        print('  accepted %d, orders at twsim %d, duplicates %d (goal 0)' % (accepted, at_twsim,
                                                                            max(0, at_twsim - accepted)))
    finally:
        rig.stop()


if __name__ == '__main__':
    main()
