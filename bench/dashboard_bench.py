#!/usr/bin/python3
"""The dashboard's figures, in headless Chromium against ordrelay --headless
and twsim (a relay between them notes when twsim's order status leaves it):

1. The page's size (what the browser fetched) and its first contentful
   paint, as a ratio of the first paint of a one-line page in the same
   browser.
2. From the bytes of twsim's "Filled" order status leaving twsim to the
   Status cell of the page reading "Filled", as a ratio of a WebSocket
   echo round trip measured in the same browser (to an echo server on
   loopback).
3. The browser's memory (JS heap, the resident size of all of Chromium's
   processes and of each kind, and each renderer's allocators from a
   memory-infra dump) while orders change at about RATE a second for
   SECONDS, and whether the page still shows every row at the end.

    bench/dashboard_bench.py --ordrelay build/ordrelay --twsim build/twsim [--seconds 600] [--rate 200] [--fills 30]
"""
import argparse
import asyncio
import http.server
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import websockets

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'integration'))
from automation_support import SERVICE, Ordrelay, PrivateBus, Sandbox, Twsim, wait_until  # noqa: E402
from dashboard_e2e_test import start_browser, table_rows  # noqa: E402
from ordrelay_testkit import settings_text  # noqa: E402
from timing_relay import Relay, rss_kb  # noqa: E402


class EchoServer:
    """A bare WebSocket echo on loopback, on a thread of its own."""

    def __init__(self):
        self.port = None
        ready = threading.Event()

        def run():
            async def echo(ws, _path=None):
                try:
                    async for m in ws:
                        await ws.send(m)
                except websockets.ConnectionClosed:
                    pass

            async def main():
                async with websockets.serve(echo, '127.0.0.1', 0) as server:
                    self.port = server.sockets[0].getsockname()[1]
                    ready.set()
                    await asyncio.Future()
            asyncio.run(main())
        threading.Thread(target=run, daemon=True).start()
        ready.wait(10)


class OneLinePage:
    """A one-line HTML page over HTTP on loopback: the baseline of the first
    paint, and an origin of its own for the echo."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header('Content-Type', 'text/html; charset=utf-8')
                self.end_headers()
                self.wfile.write(b'<!doctype html><title>x</title><p>Ordrelay</p>')

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = 'http://127.0.0.1:%d/' % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class EventCounter:
    """Counts OrderChanged events on the gateway's WebSocket (a read token)."""

    def __init__(self, url, token):
        self.count = 0
        self.executions = 0

        def run():
            async def main():
                async with websockets.connect(url, extra_headers={'Authorization': 'Bearer ' + token},
                                              max_size=None) as ws:
                    async for m in ws:
                        if '"OrderChanged"' in m:
                            self.count += 1
                        elif '"ExecutionAdded"' in m:
                            self.executions += 1
            try:
                asyncio.run(main())
            except Exception:
                pass
        threading.Thread(target=run, daemon=True).start()


def tree_pids(root_pid):
    """A process and all its descendants (other Chromiums on the machine are not ours)."""
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


def tree_rss_kb(root_pid):
    """Resident size of a process and all its descendants."""
    return sum(rss_kb(pid, gone=0) for pid in tree_pids(root_pid))


def rss_by_kind(root_pid):
    """Resident size of our Chromium's processes by --type (browser, renderer, gpu-process, ...), MiB."""
    out = {}
    for pid in tree_pids(root_pid):
        try:
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                cmdline = f.read().replace(b'\0', b' ').decode(errors='replace')
        except OSError:
            continue
        # Chromium rewrites its argv into one string: the kind is found by text.
        at = cmdline.find('--type=')
        kind = cmdline[at + 7:].split(' ', 1)[0] if at >= 0 else cmdline.split(' ', 1)[0].rsplit('/', 1)[-1]
        out[kind] = out.get(kind, 0) + rss_kb(pid, gone=0) / 1024
    return out


async def _memory_dump(address):
    """One detailed memory-infra dump of every Chromium process, over the
    browser's own DevTools socket (chromedriver does not pass on events)."""
    import json
    import urllib.request
    info = json.load(urllib.request.urlopen('http://%s/json/version' % address, timeout=10))
    async with websockets.connect(info['webSocketDebuggerUrl'], max_size=None) as ws:
        counter, events = [0], []

        async def call(method, params=None):
            counter[0] += 1
            await ws.send(json.dumps({'id': counter[0], 'method': method, 'params': params or {}}))
            while True:
                m = json.loads(await ws.recv())
                if m.get('id') == counter[0]:
                    return m.get('result', {})
                events.append(m)
        await call('Tracing.start', {'transferMode': 'ReturnAsStream', 'traceConfig': {
            'includedCategories': ['disabled-by-default-memory-infra', '__metadata'], 'excludedCategories': ['*'],
            'memoryDumpConfig': {'triggers': []}}})
        await call('Tracing.requestMemoryDump', {'deterministic': True, 'levelOfDetail': 'detailed'})
        await call('Tracing.end')
        while not any(e.get('method') == 'Tracing.tracingComplete' for e in events):
            events.append(json.loads(await ws.recv()))
        stream = next(e for e in events if e.get('method') == 'Tracing.tracingComplete')['params']['stream']
        data = ''
        while True:
            r = await call('IO.read', {'handle': stream, 'size': 1 << 20})
            data += r.get('data', '')
            if r.get('eof', True):
                break
        await call('IO.close', {'handle': stream})
    trace = json.loads(data)
    return trace['traceEvents'] if isinstance(trace, dict) else trace


def renderer_allocators(driver):
    """For each renderer: its allocators' sizes (MiB), the biggest first."""
    events = asyncio.run(_memory_dump(driver.capabilities['goog:chromeOptions']['debuggerAddress']))
    names = {e['pid']: e['args'].get('name', '') for e in events if e.get('ph') == 'M' and e.get('name') == 'process_name'}
    out = []
    for e in events:
        if e.get('ph') != 'v' or names.get(e['pid']) != 'Renderer':
            continue
        sizes = {k: int(v['attrs']['size']['value'], 16) / 1048576
                 for k, v in e['args']['dumps'].get('allocators', {}).items()
                 if '/' not in k and 'size' in v.get('attrs', {})}
        out.append(sorted(sizes.items(), key=lambda kv: -kv[1]))
    return out


def show_allocators(driver, when):
    try:
        for n, sizes in enumerate(renderer_allocators(driver)):
            print('renderer %d %s, by allocator (MiB): %s' % (n, when, ', '.join('%s %.1f' % kv for kv in sizes[:8])))
    except Exception as e:  # a figure of its own: the run goes on without it
        print('no memory dump %s: %s' % (when, e))


def js_heap_mb(driver):
    """The page's JS heap in MB and its DOM nodes."""
    metrics = {m['name']: m['value'] for m in driver.execute_cdp_cmd('Performance.getMetrics', {})['metrics']}
    return metrics.get('JSHeapUsedSize', 0) / 1e6, int(metrics.get('Nodes', 0)), metrics.get('JSHeapTotalSize', 0) / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--ordrelay', required=True)
    parser.add_argument('--twsim', required=True)
    parser.add_argument('--seconds', type=int, default=600)
    parser.add_argument('--rate', type=int, default=200, help='order changes a second to aim at')
    parser.add_argument('--fills', type=int, default=30)
    parser.add_argument('--allocators', action='store_true',
                        help="each renderer's allocators before and after the load (a memory-infra dump)")
    parser.add_argument('--idle', action='store_true',
                        help='baseline: the browser shows the one-line page during the load, not the dashboard')
    parser.add_argument('--clear-every', type=int, default=0,
                        help='clear the executions table (ClearList 1) every N seconds: memory with a bounded table')
    a = parser.parse_args()

    twsim = Twsim(os.path.abspath(a.twsim))
    # The page's clock is the system's, so the relay notes wall-clock times.
    relay = Relay(twsim.port, clock=time.time)
    sandbox = Sandbox()
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]
    base = 'http://127.0.0.1:%d' % port
    sandbox.write_settings_text(settings_text(relay.port) + 'MaxErrors=100\nMaxRate=50\n'
                                '[Gateway]\nListen=127.0.0.1:%d\n' % port)

    def token(name, scope):
        return subprocess.run([os.path.abspath(a.ordrelay), 'token', 'add', name, '--scope', scope],
                              env=sandbox.env, capture_output=True, text=True, check=True).stdout.strip()
    admin, read = token('bench', 'admin'), token('counter', 'read')
    bus = PrivateBus(sandbox.env)
    ordrelay = Ordrelay(os.path.abspath(a.ordrelay), dict(sandbox.env, DBUS_SESSION_BUS_ADDRESS=bus.address))
    driver = None
    try:
        wait_until(lambda: bus.connection.name_has_owner(SERVICE), what='the bus name')
        app = bus.app()
        wait_until(lambda: app.IsConnected() >= 2, what='the connection')
        twsim.command('walk off')
        echo = EchoServer()
        driver = start_browser()
        driver.set_script_timeout(60)
        driver.execute_cdp_cmd('Performance.enable', {})

        # --- 1. first paint and size ---
        one_line = OneLinePage()
        blank_paints = []
        for _ in range(5):
            driver.get(one_line.url)
            blank_paints.append(wait_until(lambda: driver.execute_script(
                "const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
                "return p ? p.startTime : 0;"), what='the first paint'))
        blank_paint = statistics.median(blank_paints)
        # The echo runs from the one-line page: the dashboard's CSP allows its own origin only.
        echo_ms = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const ws = new WebSocket('ws://127.0.0.1:' + arguments[0]);
            const times = []; let t = 0;
            ws.onopen = () => { t = performance.now(); ws.send('x'.repeat(200)); };
            ws.onmessage = () => {
                times.push(performance.now() - t);
                if (times.length === 220) { ws.close(); done(times.slice(20)); return; }
                t = performance.now(); ws.send('x'.repeat(200));
            };
            ws.onerror = () => done([]);""", echo.port)
        wait_until(lambda: requests_ok(base), what='the gateway')
        driver.get(base + '/')
        wait_until(lambda: driver.execute_script("return !document.getElementById('signin').hidden"), what='sign-in')
        driver.find_element('id', 'token').send_keys(admin)
        driver.find_element('id', 'signin-button').click()
        wait_until(lambda: driver.execute_script("return !document.getElementById('app').hidden"), what='the page')
        paints = []
        for _ in range(5):
            driver.get(base + '/')  # signed in: the whole page from its cookie
            wait_until(lambda: driver.execute_script(
                "return document.getElementById('connection').textContent.startsWith('Connected')"), what='state')
            paints.append(wait_until(lambda: driver.execute_script(
                "const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
                "const m = performance.getEntriesByName('ordrelay-state')[0];"
                "return p && m ? [p.startTime, m.startTime] : null;"), what='the first paint'))
        import requests
        files = sum(len(requests.get(base + path, timeout=10).content)
                    for path in ('/', '/dash/dashboard.css', '/dash/dashboard.js'))
        fcp = statistics.median(p[0] for p in paints)
        ready = statistics.median(p[1] for p in paints)
        print('page: %d bytes of HTML, CSS and JavaScript (%.1f KiB), no other file' % (files, files / 1024))
        print('first contentful paint: median %.1f ms; a one-line page: %.1f ms; ratio %.2f' %
              (fcp, blank_paint, fcp / max(blank_paint, 0.1)))
        print('the whole state shown (tables, connection, guard): median %.1f ms after navigation = %.2f x the '
              'one-line page\'s first paint' % (ready, ready / max(blank_paint, 0.1)))

        # --- 2. twsim's order status to the cell, against a WebSocket echo ---
        driver.execute_script("""
            window.__seen = null;
            window.__observer = new MutationObserver(() => {
                if (!window.__watch || window.__seen) return;
                const tr = document.querySelector('#orders tbody tr[data-id="' + window.__watch + '"]');
                const td = tr && tr.querySelector('td[data-col=Status]');
                if (td && td.textContent === 'Filled') window.__seen = performance.timeOrigin + performance.now();
            });
            window.__observer.observe(document.getElementById('orders'),
                                      {subtree: true, childList: true, characterData: true});""")
        cell = lambda i: driver.execute_script(  # noqa: E731
            "const tr = document.querySelector('#orders tbody tr[data-id=\"' + arguments[0] + '\"]');"
            "return tr ? tr.querySelector('td[data-col=Status]').textContent : null;", i)
        latencies = []
        for _ in range(a.fills):
            twsim.command('price IBM 100')
            order_id = str(app.PlaceOrder('IBM', 'BUY', 10, 'LMT', 99.0, 0.0, 'DAY', True))
            wait_until(lambda: cell(order_id) == 'Submitted', what='the order shown working')
            driver.execute_script("window.__watch = arguments[0]; window.__seen = null;", order_id)
            relay.sent.clear()
            relay.marker = b'\x00' + order_id.encode() + b'\x00Filled\x00'
            twsim.command('price IBM 98')
            seen = wait_until(lambda: driver.execute_script("return window.__seen;"), what='Filled in the page')
            if relay.sent:
                latencies.append(seen - relay.sent[0] * 1000)
        echo_median = statistics.median(echo_ms)
        lat_median = statistics.median(latencies)
        print('WebSocket echo round trip in the browser: median %.3f ms (%d trips)' % (echo_median, len(echo_ms)))
        print("twsim's Filled leaving twsim -> the page's cell reads Filled: median %.2f ms, p90 %.2f ms (%d fills)" %
              (lat_median, statistics.quantiles(latencies, n=10)[-1], len(latencies)))
        print('ratio cell / echo: %.1f (median)' % (lat_median / echo_median))

        # --- 3. memory over a run of order changes ---
        driver.execute_script("window.__observer.disconnect(); window.__watch = null;")
        if a.idle:
            driver.get(one_line.url)
        counter = EventCounter('ws://127.0.0.1:%d/v1/events' % port, read)
        time.sleep(0.5)
        print('Chromium RSS by process kind before the load (MiB): %s' % ', '.join(
            '%s %.0f' % kv for kv in sorted(rss_by_kind(driver.service.process.pid).items())))
        if a.allocators:
            show_allocators(driver, 'before the load')
        samples = [(0, js_heap_mb(driver), tree_rss_kb(driver.service.process.pid))]
        start = time.monotonic()
        placed, busy, n = [], 0, 0
        next_sample = 10
        next_clear = a.clear_every or None
        counted0, executions0 = counter.count, counter.executions
        # A market order changes about 3.5 times (OrderChanged as it is sent,
        # Submitted, Filled, and its ExecutionAdded).
        interval = 3.5 / a.rate
        while time.monotonic() - start < a.seconds:
            due = start + n * interval
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            try:
                placed.append(str(app.PlaceOrder('IBM', 'BUY' if n % 2 else 'SELL', 1, 'MKT', 0.0, 0.0, 'DAY', True)))
            except Exception:
                busy += 1  # the pacer is full: the order was not made
            n += 1
            elapsed = time.monotonic() - start
            if next_clear and elapsed >= next_clear:
                app.ClearList(1)
                next_clear += a.clear_every
            if elapsed >= next_sample:
                samples.append((elapsed, js_heap_mb(driver), tree_rss_kb(driver.service.process.pid)))
                next_sample += 10
        elapsed = time.monotonic() - start
        changes = counter.count - counted0
        executions = counter.executions - executions0
        try:
            wait_until(lambda: all(str(app.GetStatus(i, True)) == 'Filled' for i in placed[-50:]), timeout=60,
                       what='the last fills')
        except AssertionError:
            print('not filled: %s' % {i: str(app.GetStatus(i, True)) for i in placed[-50:]
                                      if str(app.GetStatus(i, True)) != 'Filled'})
            raise
        # Every row as a user scrolling through the table would see it.
        shown = lambda: table_rows(driver, 'executions').keys()  # noqa: E731
        if a.clear_every:
            # What the program still lists is what the page must show.
            expected = lambda: set(str(app.GetExecList(0, '')).replace(' ', '').split(',')) - {''}  # noqa: E731
        else:
            expected = lambda: set(placed)  # noqa: E731
        print('load: %d orders placed in %.0f s (%d refused as busy); %d OrderChanged + %d ExecutionAdded = '
              '%.0f order changes a second' % (len(placed), elapsed, busy, changes, executions,
                                               (changes + executions) / elapsed))
        samples.append((time.monotonic() - start, js_heap_mb(driver), tree_rss_kb(driver.service.process.pid)))
        print('browser memory (s, JS heap used MB, JS heap total MB, DOM nodes, all Chromium processes RSS MiB):')
        for t, (heap, nodes, total), rss in samples:
            print('  %5.0f  %7.1f  %7.1f  %8d  %7.1f' % (t, heap, total, nodes, rss / 1024))
        print('Chromium RSS by process kind at the end (MiB): %s' % ', '.join(
            '%s %.0f' % kv for kv in sorted(rss_by_kind(driver.service.process.pid).items())))
        # Scrolling through tens of thousands of rows takes a while.
        driver.set_script_timeout(900)
        ok = False
        deadline = time.monotonic() + (0 if a.idle else 30)
        while not a.idle and not ok:
            ok = expected() <= set(shown())
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        print('every order shown in the page at the end (scrolled through): %s' % ok)
        try:
            logs = driver.get_log('browser')
        except Exception:
            logs = []
        print('the page logged %d console messages%s' % (len(logs), (': ' + logs[0].get('message', '')[:200])
                                                           if logs else ''))
        if a.allocators:
            show_allocators(driver, 'at the end')
        first, last = samples[0], samples[-1]
        print('JS heap end / start: %.2f; Chromium RSS end / start: %.2f; rows of the two tables held in the page '
              '(the rest are scrolled to): %d' %
              (last[1][0] / max(first[1][0], 0.01), last[2] / max(first[2], 1), 0 if a.idle else driver.execute_script(
                  "return document.querySelectorAll('#orders tbody tr[data-id], #executions tbody tr[data-id]').length;")))
    finally:
        if driver:
            driver.quit()
        ordrelay.stop()
        bus.stop()
        twsim.stop()
        sandbox.remove()


def requests_ok(base):
    import requests
    try:
        return requests.get(base + '/', timeout=2).status_code == 200
    except requests.RequestException:
        return False


if __name__ == '__main__':
    main()
