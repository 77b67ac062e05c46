"""The network gateway end to end with real clients: python3-requests,
python3-websockets, curl, raw sockets and TLS with a certificate openssl
makes here. The server is gateway_test_server: the real gateway with a fake
backend steered on its stdin.

    gateway_e2e_test.py --server build/gateway_test_server Calls|Limits|Events|Alerts|Holders|Tls
"""
import argparse
import asyncio
import concurrent.futures
import datetime
import json
import os
import queue
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import requests
import websockets
import websockets.exceptions

SERVER = None
REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))


def now_iso(offset=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset)
    return t.strftime('%Y-%m-%dT%H:%M:%SZ')


class Server:
    """gateway_test_server in a folder of its own, with tokens of each scope."""

    def __init__(self, folder, *extra, tokens=('alert', 'read', 'trade', 'admin')):
        self.folder = folder
        self.tokens_file = os.path.join(folder, 'tokens')
        self.keys_file = os.path.join(folder, 'alert-keys.sqlite3')
        self.token = {}
        for scope in tokens:
            if not os.path.exists(self.tokens_file) or scope not in open(self.tokens_file).read():
                self.token[scope] = self.token_command('add', scope, '--scope', scope).strip()
        self.extra = extra
        self.start()

    def token_command(self, *words, check=True):
        r = subprocess.run([SERVER, 'token', *words, '--tokens', self.tokens_file],
                           capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(r.stderr)
        return r.stdout

    def start(self):
        self.proc = subprocess.Popen(
            [SERVER, '--listen', '127.0.0.1:0', '--alert-listen', '127.0.0.1:0', '--tokens', self.tokens_file,
             '--keys', self.keys_file, *self.extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.notes = []  # "placed ...", "alert ...", "log ...", "holds ...", "released ..."
        self.notes_changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self.lines.get(timeout=30)
        assert first.startswith('listening '), first
        _, api, alert = first.split()
        self.api, self.alert_port = int(api), int(alert)
        self.base = f'http://127.0.0.1:{self.api}'

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip('\n')
            if line.startswith(('placed ', 'alert ', 'log ', 'holds ', 'released ')):
                with self.notes_changed:
                    self.notes.append(line)
                    self.notes_changed.notify_all()
            else:
                self.lines.put(line)

    def wait_note(self, prefix, count=1, timeout=15):
        with self.notes_changed:
            ok = self.notes_changed.wait_for(
                lambda: len([n for n in self.notes if n.startswith(prefix)]) >= count, timeout)
        assert ok, f'no {count} x {prefix!r} in {self.notes}'
        return [n for n in self.notes if n.startswith(prefix)]

    def cmd(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()
        return self.lines.get(timeout=30)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('quit\n')
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)  # every line it wrote is read
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc.stdin.close()

    def call(self, method, args=None, scope='trade', token=None, headers=None, session=requests):
        h = {'Authorization': 'Bearer ' + (token if token is not None else self.token[scope])}
        h.update(headers or {})
        return session.post(f'{self.base}/v1/call/{method}', json=args if args is not None else {}, headers=h,
                            timeout=15)

    def send_alert(self, body, port=None, content_type='text/plain'):
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        return requests.post(f'http://127.0.0.1:{port or self.alert_port}/v1/alert', data=data,
                             headers={'Content-Type': content_type}, timeout=15)


def raw_exchange(port, data, source='127.0.0.1', until_close=True, timeout=10):
    """Sends bytes on a fresh connection and reads what comes back until the server closes."""
    s = socket.create_connection(('127.0.0.1', port), timeout=timeout, source_address=(source, 0))
    try:
        s.sendall(data)
        got = b''
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            got += chunk
            if not until_close and b'\r\n\r\n' in got:
                break
        return got
    finally:
        s.close()


def status_of(raw):
    return int(raw.split(b' ', 2)[1]) if raw.startswith(b'HTTP/1.1 ') else None


class GatewayCase(unittest.TestCase):
    extra = ()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix='ordrelay-gw-')
        self.server = Server(self.dir.name, *self.extra)

    def tearDown(self):
        self.server.stop()
        self.dir.cleanup()

    def assertError(self, r, status, name, text=''):
        self.assertEqual(r.status_code, status, r.text)
        body = r.json()
        self.assertEqual(body['error']['name'], name, body)
        self.assertIn(text, body['error']['message'])


class Calls(GatewayCase):
    def test_methods_by_name_and_the_callers_name(self):
        s = self.server
        r = s.call('PlaceOrder', {'Ticker': 'IBM', 'Action': 'BUY', 'Quantity': 100, 'Type': 'LMT',
                                  'LimitPrice': 95.5, 'StopPrice': 0, 'TimeInForce': 'DAY', 'TransmitFlag': True})
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.json(), {'result': '1'})
        self.assertEqual(r.headers['Content-Type'], 'application/json')
        placed = s.wait_note('placed ')[0]
        self.assertEqual(placed, 'placed 1 IBM BUY 100 by trade from 127.0.0.1')
        self.assertEqual(s.call('IsConnected', scope='read').json(), {'result': 2})
        self.assertEqual(s.call('isconnected', scope='admin').json(), {'result': 2}, 'names ignore letter case')
        # curl, as the README shows it.
        out = subprocess.run(['curl', '-sS', '-X', 'POST', '-H', 'Authorization: Bearer ' + s.token['read'],
                              '-d', '{"OrderId": "1"}', f'{s.base}/v1/call/GetStatus'],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(json.loads(out.stdout), {'result': 'Submitted'})
        doc = requests.get(f'{s.base}/v1/openapi.json', timeout=10)
        with open(os.path.join(REPO, 'docs', 'openapi.json')) as f:
            self.assertEqual(doc.text, f.read())

    def test_tokens_and_scopes_each_with_a_clear_answer(self):
        s = self.server
        r = requests.post(f'{s.base}/v1/call/IsConnected', json={}, timeout=10)
        self.assertError(r, 401, 'Ordrelay.Error.Unauthorized', 'a token is needed')
        self.assertEqual(r.headers['WWW-Authenticate'], 'Bearer')
        self.assertError(s.call('IsConnected', token='ordr_' + '0' * 64), 401, 'Ordrelay.Error.Unauthorized',
                         'not known or was revoked')
        self.assertError(s.call('PlaceOrder', {'Ticker': 'IBM'}, scope='read'), 403, 'Ordrelay.Error.Forbidden',
                         'PlaceOrder needs a trade token; read is read')
        self.assertError(s.call('Reconnect', scope='trade'), 403, 'Ordrelay.Error.Forbidden', 'needs a admin token')
        self.assertError(s.call('IsConnected', scope='alert'), 403, 'Ordrelay.Error.Forbidden',
                         'alert token: it is good for /v1/alert only')
        self.assertEqual(s.call('PlaceOrder', {'Ticker': 'IBM'}, scope='read').text.count(s.token['read']), 0)
        # Revoked: refused on the very next request, also on a kept-alive connection.
        with requests.Session() as kept:
            self.assertEqual(s.call('IsConnected', scope='read', session=kept).status_code, 200)
            s.token_command('revoke', 'read')
            self.assertError(s.call('IsConnected', scope='read'), 401, 'Ordrelay.Error.Unauthorized', 'revoked')
        for line in s.notes:
            for token in s.token.values():
                self.assertNotIn(token, line, 'a token is never logged')

    def test_bad_calls(self):
        s = self.server
        self.assertError(s.call('NoSuchMethod'), 404, 'org.freedesktop.DBus.Error.UnknownMethod',
                         'No method "NoSuchMethod" in interface Ordrelay.Application')
        r = requests.post(f'{s.base}/v1/call/GetStatus', data='{"OrderId": ', timeout=10,
                          headers={'Authorization': 'Bearer ' + s.token['read']})
        self.assertError(r, 400, 'org.freedesktop.DBus.Error.InvalidArgs', 'GetStatus: the body is not JSON')
        self.assertError(s.call('GetPositionInfo', {'Field': 'Position'}, scope='read'), 400,
                         'org.freedesktop.DBus.Error.InvalidArgs', 'parameter 1 (Ticker) is missing')
        self.assertError(s.call('PlaceOrder', {'Ticker': 'IBM', 'Action': 'BUY', 'Quantity': 'many', 'Type': 'MKT',
                                               'LimitPrice': 0, 'StopPrice': 0, 'TimeInForce': 'DAY',
                                               'TransmitFlag': True}),
                         400, 'org.freedesktop.DBus.Error.InvalidArgs', 'PlaceOrder: parameter 3 (Quantity)')
        self.assertEqual(requests.get(f'{s.base}/v1/call/IsConnected', timeout=10).status_code, 405)
        self.assertEqual(requests.get(f'{s.base}/nowhere', timeout=10).status_code, 404)
        self.assertEqual(s.cmd('busy 1'), 'ok')
        r = s.call('PlaceOrder', {'Ticker': 'IBM', 'Action': 'BUY', 'Quantity': 1, 'Type': 'MKT', 'LimitPrice': 0,
                                  'StopPrice': 0, 'TimeInForce': 'DAY', 'TransmitFlag': True})
        self.assertError(r, 503, 'Ordrelay.Error.Busy', 'nothing was done')
        self.assertEqual(r.headers['Retry-After'], '1')

    def test_idempotency_key_answers_the_first_result(self):
        s = self.server
        order = {'Ticker': 'IBM', 'Action': 'BUY', 'Quantity': 5, 'Type': 'MKT', 'LimitPrice': 0, 'StopPrice': 0,
                 'TimeInForce': 'DAY', 'TransmitFlag': True}
        first = s.call('PlaceOrder', order, headers={'Idempotency-Key': 'k-1'})
        again = s.call('PlaceOrder', order, headers={'Idempotency-Key': 'k-1'})
        self.assertEqual(first.json(), again.json())
        self.assertEqual(s.cmd('count PlaceOrder'), 'count 1')
        other = dict(order, Quantity=6)
        self.assertError(s.call('PlaceOrder', other, headers={'Idempotency-Key': 'k-1'}), 409,
                         'Ordrelay.Error.Conflict', 'came before with another call')
        # Keys are per token.
        self.assertEqual(s.call('PlaceOrder', order, scope='admin', headers={'Idempotency-Key': 'k-1'}).json(),
                         {'result': '2'})


class Limits(GatewayCase):
    extra = ('--request-ms', '1500', '--idle-ms', '1500', '--rate', '5')

    def test_oversized_and_malformed_requests(self):
        port = self.server.api
        head = (b'POST /v1/call/IsConnected HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n'
                b'Content-Length: 5000000\r\n\r\n')
        self.assertEqual(status_of(raw_exchange(port, head + b'x' * 5_000_000)), 413)
        big = b'GET /v1/openapi.json HTTP/1.1\r\nHost: x\r\nX-Big: ' + b'a' * 100_000 + b'\r\n\r\n'
        self.assertEqual(status_of(raw_exchange(port, big)), 431)
        self.assertEqual(status_of(raw_exchange(port, b'HELLO THERE\r\n\r\n')), 400)
        self.assertEqual(status_of(raw_exchange(port, b'\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03' * 50)), 400)
        # Still serving.
        self.assertEqual(self.server.call('IsConnected', scope='read').status_code, 200)

    def test_a_byte_a_while_is_cut_off_at_the_request_deadline(self):
        s = socket.create_connection(('127.0.0.1', self.server.api), timeout=10)
        request = b'POST /v1/call/IsConnected HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}'
        got = b''
        s.settimeout(0.25)
        for byte in request:  # the slow sender paces itself; the answer is what we wait for
            try:
                s.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                break
            try:
                got += s.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                break
            if got:
                break
        s.close()
        self.assertEqual(status_of(got), 408, got)

    def test_an_idle_connection_is_closed(self):
        s = socket.create_connection(('127.0.0.1', self.server.api), timeout=10)
        self.assertEqual(s.recv(10), b'', 'closed by the server after the idle time')
        s.close()

    def test_connections_per_peer_and_unauthenticated(self):
        held = []
        try:
            for _ in range(8):
                held.append(socket.create_connection(('127.0.0.1', self.server.api), source_address=('127.0.0.1', 0)))
            busy = raw_exchange(self.server.api, b'', until_close=True)
            self.assertEqual(status_of(busy), 503, 'a ninth from one address')
            head, _, body = busy.partition(b'\r\n\r\n')
            self.assertIn(b'Content-Length: %d\r\n' % len(body), head + b'\r\n', busy)
            self.assertEqual(json.loads(body)['error']['message'], 'too many connections')
            for _ in range(8):
                held.append(socket.create_connection(('127.0.0.1', self.server.api), source_address=('127.0.0.2', 0)))
            self.assertEqual(status_of(raw_exchange(self.server.api, b'', source='127.0.0.3')), 503,
                             'sixteen wait without a token')
            # The alert listener counts its own.
            self.assertEqual(self.server.send_alert({'token': 'x'}).status_code, 401)
            # A thousand at once: refused or served, and the server stays up.
            burst = []
            for i in range(1000):
                try:
                    burst.append(socket.create_connection(('127.0.0.1', self.server.api),
                                                          source_address=(f'127.0.{1 + i // 200}.{10 + i % 200}', 0),
                                                          timeout=5))
                except OSError:
                    pass
            for b in burst:
                b.close()
        finally:
            for h in held:
                h.close()
        deadline = time.monotonic() + 10
        while True:
            try:
                r = self.server.call('IsConnected', scope='read')
                if r.status_code == 200:
                    break
            except requests.ConnectionError:
                pass
            self.assertLess(time.monotonic(), deadline, 'slots come back once connections close')

    def test_pipelined_requests_are_answered_in_order(self):
        s = self.server
        self.assertEqual(s.cmd('position IBM 7'), 'ok')
        auth = b'Authorization: Bearer ' + s.token['read'].encode() + b'\r\n'

        def req(method, body, last=False):
            return (b'POST /v1/call/' + method + b' HTTP/1.1\r\nHost: x\r\n' + auth +
                    (b'Connection: close\r\n' if last else b'') +
                    b'Content-Length: ' + str(len(body)).encode() + b'\r\n\r\n' + body)
        got = raw_exchange(s.api, req(b'GetPositionSize', b'{"Ticker":"IBM"}') + req(b'IsConnected', b'') +
                           req(b'GetPositionSize', b'{"Ticker":"MSFT"}', last=True))
        bodies = [part.split(b'\r\n\r\n', 1)[1][:20] for part in got.split(b'HTTP/1.1 ')[1:]]
        self.assertEqual(bodies, [b'{"result":7}', b'{"result":2}', b'{"result":0}'])

    def test_calls_per_second_per_token(self):
        codes = [self.server.call('IsConnected', scope='read') for _ in range(12)]
        refused = [r for r in codes if r.status_code == 429]
        self.assertTrue(refused, [r.status_code for r in codes])
        self.assertGreaterEqual(int(refused[0].headers['Retry-After']), 1)
        self.assertEqual(refused[0].json()['error']['name'], 'Ordrelay.Error.TooManyRequests')
        self.assertEqual(self.server.call('IsConnected', scope='admin').status_code, 200, 'another token is not held up')


class Events(GatewayCase):
    extra = ('--backlog-bytes', '65536')

    def url(self, query=''):
        return f'ws://127.0.0.1:{self.server.api}/v1/events{query}'

    def auth(self, scope='read'):
        return {'Authorization': 'Bearer ' + self.server.token[scope]}

    def place(self, ticker='IBM'):
        r = self.server.call('PlaceOrder', {'Ticker': ticker, 'Action': 'BUY', 'Quantity': 1, 'Type': 'MKT',
                                            'LimitPrice': 0, 'StopPrice': 0, 'TimeInForce': 'DAY',
                                            'TransmitFlag': True})
        return r.json()['result']

    def test_upgrade_needs_a_token_and_our_origin(self):
        async def go():
            for headers, code in (({}, 401), ({'Authorization': 'Bearer nonsense'}, 401),
                                  (self.auth('alert'), 403),
                                  (dict(self.auth(), Origin='https://evil.example'), 403)):
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as raised:
                    async with websockets.connect(self.url(), extra_headers=headers, open_timeout=10):
                        pass
                self.assertEqual(raised.exception.status_code, code, headers.keys())
            origin = f'http://127.0.0.1:{self.server.api}'
            async with websockets.connect(self.url(), extra_headers=dict(self.auth(), Origin=origin), open_timeout=10):
                pass
        asyncio.run(go())
        self.assertEqual(requests.get(f'{self.server.base}/v1/events', headers=self.auth(), timeout=10).status_code, 426)

    def test_since_replays_then_live_each_event_once(self):
        self.assertEqual(self.server.cmd('events 5'), 'ok 5')

        async def go():
            async with websockets.connect(self.url('?since=2'), extra_headers=self.auth(), open_timeout=10) as ws:
                seen = [json.loads(await asyncio.wait_for(ws.recv(), 10)) for _ in range(3)]
                order_id = await asyncio.get_running_loop().run_in_executor(None, self.place)
                live = json.loads(await asyncio.wait_for(ws.recv(), 10))
                return seen, live, order_id
        seen, live, order_id = asyncio.run(go())
        self.assertEqual([e['seq'] for e in seen], [3, 4, 5])
        self.assertEqual(seen[0]['signal'], 'Message')
        self.assertEqual(live['seq'], 6)
        self.assertEqual((live['signal'], live['OrderId'], live['Status']), ('OrderChanged', order_id, 'Submitted'))

    def test_revoking_closes_the_socket_at_once(self):
        async def go():
            async with websockets.connect(self.url(), extra_headers=self.auth(), open_timeout=10) as ws:
                await asyncio.get_running_loop().run_in_executor(None, self.server.token_command, 'revoke', 'read')
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)
        asyncio.run(go())

    def test_a_reader_that_stops_is_closed_and_holds_nobody_up(self):
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(('127.0.0.1', self.server.api))
        stalled.sendall(b'GET /v1/events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                        b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
                        b'Authorization: Bearer ' + self.server.token['read'].encode() + b'\r\n\r\n')
        note = 'log Gateway: an event reader at 127.0.0.1 fell 64 KiB behind and was closed'

        async def go():
            # Rounds well under the bound, each read whole by the good client,
            # until the one that stopped reading is found out.
            async with websockets.connect(self.url(), extra_headers=self.auth(), open_timeout=10) as ws:
                last = 0
                for _ in range(300):
                    reply = await asyncio.get_running_loop().run_in_executor(None, self.server.cmd, 'events 300')
                    target = int(reply.split()[1])
                    while last < target:
                        seq = json.loads(await asyncio.wait_for(ws.recv(), 20))['seq']
                        self.assertEqual(seq, last + 1, 'each event once, in order')
                        last = seq
                    if any(n.startswith(note) for n in self.server.notes):
                        return True
                return False
        self.assertTrue(asyncio.run(go()), 'the stalled reader was never closed')
        self.server.wait_note('log Gateway: an event reader at 127.0.0.1 fell 64 KiB behind and was closed')
        stalled.settimeout(10)
        try:
            while stalled.recv(65536):
                pass
        except ConnectionResetError:
            pass
        stalled.close()
        self.assertEqual(self.server.call('IsConnected', scope='read').status_code, 200)


class Alerts(GatewayCase):
    extra = ('--symbol', 'ES1!=ES-GLOBEX-FUT-USD-202703', '--alert-answer-ms', '2500')

    def alert(self, **fields):
        body = {'token': self.server.token['alert'], 'key': 'k1', 'time': now_iso(), 'action': 'buy',
                'ticker': 'IBM', 'quantity': 10}
        body.update(fields)
        return {k: v for k, v in body.items() if v is not None}

    def test_an_alert_retried_three_times_places_one_order(self):
        s = self.server
        body = json.dumps(self.alert(ticker='ES1!', quantity='2'))
        answers = [s.send_alert(body) for _ in range(4)]
        self.assertEqual([a.status_code for a in answers], [200] * 4)
        self.assertEqual(len({a.text for a in answers}), 1)
        self.assertEqual(answers[0].json()['result']['orderId'], '1')
        self.assertEqual(s.cmd('count PlaceOrder'), 'count 1')
        self.assertEqual(s.wait_note('placed ')[0], 'placed 1 ES-GLOBEX-FUT-USD-202703 BUY 2 by alert from 127.0.0.1')
        self.assertError(s.send_alert(self.alert(ticker='ES1!', quantity=3)), 409, 'Ordrelay.Error.Conflict',
                         'came before with another body')
        # Kept on disk: a restarted gateway answers the first result and sends nothing.
        s.stop()
        s.start()
        again = s.send_alert(body)
        self.assertEqual(again.text, answers[0].text)
        self.assertEqual(s.cmd('count PlaceOrder'), 'count 0')

    def test_refusals_with_their_reasons(self):
        s = self.server
        cases = [
            (self.alert(token=None), 401, 'Ordrelay.Error.Unauthorized', '"token" is missing'),
            (self.alert(token='ordr_' + 'f' * 64), 401, 'Ordrelay.Error.Unauthorized', 'not known'),
            (self.alert(token=s.token['trade']), 403, 'Ordrelay.Error.Forbidden', 'alert tokens only'),
            (self.alert(key=None), 400, 'Ordrelay.Error.BadRequest', '"key" is missing'),
            (self.alert(time=now_iso(-120)), 400, 'Ordrelay.Error.BadRequest', 's off this machine\'s clock'),
            (self.alert(ticker='NQ1!'), 400, 'Ordrelay.Error.BadRequest', 'unknown symbol "NQ1!"'),
            (self.alert(action='short'), 400, 'Ordrelay.Error.BadRequest', '"action" is one of'),
            ('{"token": ', 400, 'Ordrelay.Error.BadRequest', 'not a JSON object'),
        ]
        for body, status, name, text in cases:
            with self.subTest(text=text):
                self.assertError(s.send_alert(body), status, name, text)
        self.assertEqual(s.cmd('count PlaceOrder'), 'count 0')
        s.wait_note('alert refused alert k1 "time" is')
        r = requests.post(f'http://127.0.0.1:{s.alert_port}/v1/call/IsConnected', timeout=10,
                          headers={'Authorization': 'Bearer ' + s.token['admin']})
        self.assertError(r, 404, 'Ordrelay.Error.NotFound', '/v1/alert alone')

    def test_a_retry_racing_the_first_waits_for_its_answer(self):
        s = self.server
        body = json.dumps(self.alert(key='race'))
        self.assertEqual(s.cmd('stall 1200'), 'ok')  # the program's thread is busy for a while
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            answers = list(pool.map(lambda _: s.send_alert(body), range(3)))
        self.assertEqual([a.status_code for a in answers], [200] * 3, [a.text for a in answers])
        self.assertEqual(len({a.text for a in answers}), 1)
        self.assertEqual(s.cmd('count PlaceOrder'), 'count 1')

    def test_answered_within_the_deadline_even_when_the_program_is_slow(self):
        s = self.server
        body = json.dumps(self.alert(key='slow'))
        self.assertEqual(s.cmd('stall 4000'), 'ok')
        started = time.monotonic()
        first = s.send_alert(body)
        self.assertEqual(first.status_code, 202, first.text)
        self.assertTrue(first.json()['result']['accepted'])
        self.assertLess(time.monotonic() - started, 3.0)
        s.wait_note('alert accepted alert slow')
        later = s.send_alert(body)
        self.assertEqual(later.status_code, 200)
        self.assertEqual(later.json()['result']['orderId'], '1')
        self.assertEqual(s.cmd('count PlaceOrder'), 'count 1')

    def test_busy_gives_the_key_back(self):
        s = self.server
        body = json.dumps(self.alert(key='busy'))
        self.assertEqual(s.cmd('busy 1'), 'ok')
        self.assertEqual(s.send_alert(body).status_code, 503, 'not accepted: the sender retries')
        self.assertEqual(s.cmd('busy 0'), 'ok')
        self.assertEqual(s.send_alert(body).status_code, 200)

    def test_close_trades_the_position_once_and_flatten_cancels_first(self):
        s = self.server
        ticker = 'IBM-SMART-STK'
        self.assertEqual(s.send_alert(self.alert(key='c0', action='close', ticker=ticker)).json()['result']['detail'],
                         'flat: nothing to close')
        self.assertEqual(s.cmd(f'position {ticker} 100'), 'ok')
        first = s.send_alert(self.alert(key='c1', action='close', ticker=ticker)).json()['result']
        self.assertEqual((first['position'], first['orderId']), (100, '1'))
        self.assertEqual(s.wait_note('placed ')[0], f'placed 1 {ticker} SELL 100 by alert from 127.0.0.1')
        second = s.send_alert(self.alert(key='c2', action='close', ticker=ticker)).json()['result']
        self.assertEqual(second['detail'], 'close order 1 is still working')
        self.assertEqual(s.cmd('fill 1'), 'ok')
        stale = s.send_alert(self.alert(key='c3', action='close', ticker=ticker)).json()['result']
        self.assertIn('has not caught up', stale['detail'])
        self.assertEqual(s.cmd('count PlaceOrder'), 'count 1', 'two closes never flip a position')

        self.assertEqual(s.cmd(f'position {ticker} -30'), 'ok')
        s.send_alert(self.alert(key='b1', action='buy', ticker=ticker, quantity=1, type='LMT', limit=1))
        flat = s.send_alert(self.alert(key='f1', action='flatten', ticker=ticker)).json()['result']
        self.assertEqual((flat['cancelled'], flat['position']), (1, -30))
        self.assertEqual(s.wait_note('placed ', 3)[2], f'placed 3 {ticker} BUY 30 by alert from 127.0.0.1')


class Holders(GatewayCase):
    """Who holds the automation object, as the fake's program thread is told:
    a connection from its first call its token lets through (or its event
    stream) until it closes, each by its own number."""

    def auth(self, scope='read'):
        return {'Authorization': 'Bearer ' + self.server.token[scope]}

    def holders(self):
        return self.server.cmd('holders').split()[1:]

    def held_by(self, note_index):
        """The connection number of the n-th 'holds' note, once it came."""
        return self.server.wait_note('holds ', note_index + 1)[note_index].split()[1]

    def test_a_connection_holds_from_its_first_call_until_it_closes(self):
        s = self.server
        with requests.Session() as kept:
            # Neither a refused call, the open document nor an alert holds.
            self.assertEqual(kept.post(f'{s.base}/v1/call/IsConnected', json={}, timeout=10).status_code, 401)
            self.assertEqual(kept.get(f'{s.base}/v1/openapi.json', timeout=10).status_code, 200)
            with requests.Session() as alerts:
                r = alerts.post(f'http://127.0.0.1:{s.alert_port}/v1/alert', timeout=15, data=json.dumps(
                    {'token': s.token['alert'], 'key': 'h1', 'time': now_iso(), 'action': 'cancel', 'ticker': 'IBM'}))
                self.assertLess(r.status_code, 500, r.text)
                self.assertEqual(self.holders(), [])
            # The first call holds; more calls on the same connection change nothing.
            for _ in range(3):
                self.assertEqual(s.call('IsConnected', scope='read', session=kept).status_code, 200)
            first = self.held_by(0)
            self.assertEqual(self.holders(), [first])
            # A second connection holds beside it, under a number of its own.
            self.assertEqual(s.call('IsConnected', scope='read').status_code, 200)
            second = self.held_by(1)
            self.assertNotEqual(second, first)
            s.wait_note('released ' + second)  # closed with its answer
            self.assertEqual(self.holders(), [first])
        s.wait_note('released ' + first)
        self.assertEqual(self.holders(), [])
        for line in s.notes:
            for token in s.token.values():
                self.assertNotIn(token, line, 'a token is never in a holder\'s key')

    def test_an_event_stream_holds_on_the_connection_it_was_upgraded_from(self):
        s = self.server
        origin = f'http://127.0.0.1:{s.api}'

        async def go():
            async with websockets.connect(f'ws://127.0.0.1:{s.api}/v1/events', origin=origin,
                                          extra_headers=self.auth(), open_timeout=10):
                held = self.held_by(0)
                self.assertEqual(await asyncio.get_running_loop().run_in_executor(None, self.holders), [held])
                return held
        held = asyncio.run(go())
        s.wait_note('released ' + held)
        self.assertEqual(self.holders(), [])

    def test_revoking_and_stopping_release_every_holder(self):
        s = self.server

        async def go():
            async with websockets.connect(f'ws://127.0.0.1:{s.api}/v1/events', extra_headers=self.auth(),
                                          open_timeout=10):
                watcher = self.held_by(0)
                with requests.Session() as kept:
                    self.assertEqual(s.call('IsConnected', scope='trade', session=kept).status_code, 200)
                    trader = self.held_by(1)
                    await asyncio.get_running_loop().run_in_executor(None, s.token_command, 'revoke', 'trade')
                    await asyncio.get_running_loop().run_in_executor(None, s.wait_note, 'released ' + trader)
                    self.assertEqual(self.holders(), [watcher])
                    # Stopping the gateway releases the watcher, once: what its
                    # closing connection posts afterwards is dropped.
                    s.stop()
                    notes = [n for n in s.notes if n.startswith(('holds ', 'released '))]
                    self.assertEqual(notes, ['holds ' + watcher, 'holds ' + trader, 'released ' + trader,
                                             'released all'])
        asyncio.run(go())

    def test_a_connection_gone_before_the_program_sees_it_hold_leaves_no_holder(self):
        s = self.server
        # The program's thread is busy: the hold and the release both wait in
        # its queue, behind the stall, while the connections are already gone.
        self.assertEqual(s.cmd('stall 2000'), 'ok')

        async def go():
            async with websockets.connect(f'ws://127.0.0.1:{s.api}/v1/events', extra_headers=self.auth(),
                                          open_timeout=10):
                pass
        asyncio.run(go())
        call = socket.create_connection(('127.0.0.1', s.api), timeout=10)
        call.sendall(b'POST /v1/call/IsConnected HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n'
                     b'Authorization: Bearer ' + s.token['read'].encode() + b'\r\n\r\n{}')
        call.close()
        # Each hold is released after it: nothing is left holding.
        notes = s.wait_note('released ', 2)
        notes = [n for n in s.notes if n.startswith(('holds ', 'released '))]
        for held in [n.split()[1] for n in notes if n.startswith('holds ')]:
            self.assertLess(notes.index('holds ' + held), notes.index('released ' + held), notes)
        self.assertEqual(self.holders(), [])


class Tls(unittest.TestCase):
    def test_tls_listener_and_the_loopback_rule(self):
        with tempfile.TemporaryDirectory(prefix='ordrelay-gw-') as d:
            refused = subprocess.run([SERVER, '--listen', '0.0.0.0:0', '--tokens', os.path.join(d, 't'),
                                      '--keys', os.path.join(d, 'k')], capture_output=True, text=True, timeout=30)
            self.assertEqual(refused.returncode, 1)
            self.assertIn('Listen=0.0.0.0:0 is not a loopback address and needs Certificate= and Key= (TLS)',
                          refused.stderr)
            cert, key = os.path.join(d, 'cert.pem'), os.path.join(d, 'key.pem')
            subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                            '-days', '1', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1'],
                           check=True, capture_output=True, timeout=60)
            server = Server(d, '--cert', cert, '--key', key, tokens=('read',))
            try:
                base = f'https://127.0.0.1:{server.api}'
                r = requests.post(f'{base}/v1/call/IsConnected', json={}, verify=cert, timeout=10,
                                  headers={'Authorization': 'Bearer ' + server.token['read']})
                self.assertEqual(r.json(), {'result': 2})
                with self.assertRaises(requests.exceptions.SSLError):
                    requests.get(f'{base}/v1/openapi.json', timeout=10)  # not trusted without our certificate
                self.assertEqual(raw_exchange(server.api, b'GET / HTTP/1.1\r\nHost: x\r\n\r\n')[:5] in (b'', b'\x15\x03'),
                                 True, 'plain HTTP on a TLS port gets no HTTP answer')
                context = ssl.create_default_context(cafile=cert)
                server.cmd('events 1')

                async def go():
                    async with websockets.connect(f'wss://127.0.0.1:{server.api}/v1/events?since=0', ssl=context,
                                                  extra_headers={'Authorization': 'Bearer ' + server.token['read']},
                                                  open_timeout=10) as ws:
                        return json.loads(await asyncio.wait_for(ws.recv(), 10))
                self.assertEqual(asyncio.run(go())['seq'], 1)
            finally:
                server.stop()


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('suite')
    options = parser.parse_args()
    SERVER = options.server
    runner = unittest.TextTestRunner(verbosity=2)
    result = runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(globals()[options.suite]))
    sys.exit(0 if result.wasSuccessful() else 1)
