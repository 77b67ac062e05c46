#!/usr/bin/python3
"""The network gateway in the real program: ordrelay --headless on a private
bus against twsim, with [Gateway] in its settings file and tokens made by
`ordrelay token`. Calls over HTTP answer what the same calls over D-Bus
answer, an order placed over HTTP is told on the WebSocket and on the bus,
an alert retried three times places one order at twsim, and the journal
names the token, never the token itself.

    gateway_program_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import asyncio
import json
import os
import subprocess
import sys
import time
import unittest
from datetime import datetime, timezone

import requests
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import GatewayProgram as GatewayProgramRig, free_port, run_tests, wait_until  # noqa: E402

ORDRELAY = None
TWSIM = None


class GatewayProgram(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.port, cls.alert_port = free_port(), free_port()
        GatewayProgramRig(
            ORDRELAY, TWSIM,
            '[Gateway]\nListen=127.0.0.1:%d\nAlertListen=127.0.0.1:%d\nCallsPerSecond=50\n'
            '[AlertSymbols]\nES1!=ES-GLOBEX-FUT-USD-202703\n' % (cls.port, cls.alert_port),
            {scope: scope for scope in ('read', 'trade', 'alert', 'admin')},
            'http://127.0.0.1:%d/v1/openapi.json' % cls.port).lend_to(cls)

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def call(self, method, args=None, scope='trade'):
        r = requests.post('http://127.0.0.1:%d/v1/call/%s' % (self.port, method), json=args or {},
                          headers={'Authorization': 'Bearer ' + self.token[scope]}, timeout=15)
        self.assertEqual(r.status_code, 200, r.text)
        return r.json()['result']

    def test_calls_over_http_answer_what_the_bus_answers(self):
        order_id = self.call('PlaceOrder', {'Ticker': 'IBM', 'Action': 'BUY', 'Quantity': 5, 'Type': 'LMT',
                                            'LimitPrice': 1.25, 'StopPrice': 0, 'TimeInForce': 'DAY',
                                            'TransmitFlag': True})
        self.assertTrue(order_id.isdigit(), order_id)
        wait_until(lambda: self.app.GetStatus(order_id) == 'Submitted', what='the order working')
        for method, args, bus_args in (
                ('GetStatus', {'OrderId': order_id}, [order_id]),
                ('GetLastError', {'OrderId': order_id}, [order_id]),
                ('IsOrderPending', {'OrderId': order_id}, [order_id]),
                ('IsConnected', {}, []),
                ('GetPendingList', {'Kind': 0, 'StatusFilter': ''}, [0, '']),
                ('GetPositionSize', {'Ticker': 'IBM'}, ['IBM'])):
            self.assertEqual(self.call(method, args, scope='read'), getattr(self.app, method)(*bus_args), method)
        self.assertTrue(self.call('CancelOrder', {'OrderId': order_id}))
        wait_until(lambda: self.app.GetStatus(order_id) == 'Cancelled', what='the cancel')
        # The journal names the caller by the token's name, never the token.
        out = subprocess.run([ORDRELAY, 'journal', '--order', order_id], env=self.sandbox.env,
                             capture_output=True, text=True, timeout=30).stdout
        self.assertIn('gateway:trade@127.0.0.1', out)
        for token in self.token.values():
            self.assertNotIn(token, out)

    def test_an_order_placed_over_http_is_told_on_the_websocket(self):
        async def go():
            url = 'ws://127.0.0.1:%d/v1/events' % self.port
            headers = {'Authorization': 'Bearer ' + self.token['read']}
            async with websockets.connect(url, extra_headers=headers, open_timeout=10) as ws:
                order_id = await asyncio.get_running_loop().run_in_executor(None, lambda: self.call(
                    'PlaceOrder', {'Ticker': 'MSFT', 'Action': 'BUY', 'Quantity': 3, 'Type': 'MKT', 'LimitPrice': 0,
                                   'StopPrice': 0, 'TimeInForce': 'DAY', 'TransmitFlag': True}))
                statuses = []
                while 'Filled' not in statuses:
                    event = json.loads(await asyncio.wait_for(ws.recv(), 20))
                    if event.get('signal') == 'OrderChanged' and event['OrderId'] == order_id:
                        statuses.append(event['Status'])
                return order_id, statuses
        order_id, statuses = asyncio.run(go())
        self.assertEqual(statuses[-1], 'Filled')
        self.assertEqual(self.app.GetStatus(order_id, True), 'Filled')

    def test_a_client_reconnecting_across_a_restart_is_told_to_read_again(self):
        url = 'ws://127.0.0.1:%d/v1/events' % self.port
        headers = {'Authorization': 'Bearer ' + self.token['read']}
        resting = {'Ticker': 'MSFT', 'Action': 'BUY', 'Quantity': 1, 'Type': 'LMT', 'LimitPrice': 1.0,
                   'StopPrice': 0, 'TimeInForce': 'DAY', 'TransmitFlag': True}

        async def first(query, place=False):
            """The first message on a new socket; an order placed once it is open, if asked."""
            async with websockets.connect(url + query, extra_headers=headers, open_timeout=10) as ws:
                if place:
                    await asyncio.get_running_loop().run_in_executor(None, lambda: self.call('PlaceOrder', resting))
                return json.loads(await asyncio.wait_for(ws.recv(), 20))
        seen = asyncio.run(first('', place=True))
        self.assertRegex(seen['run'], '^[0-9a-f]{16}$')
        # The program starts again: its events are numbered from 1, in a new run.
        self.rig.restart(type(self))
        for query in ('?since=%d&run=%s' % (seen['seq'], seen['run']), '?since=%d' % (seen['seq'] + 10 ** 9)):
            reset = asyncio.run(first(query))
            self.assertEqual(reset['signal'], 'Reset', query)
            self.assertNotEqual(reset['run'], seen['run'])
            self.assertIn('started again', reset['Reason'])
        # With the new run's numbers the stream goes on as ever.
        event = asyncio.run(first('?since=%d&run=%s' % (reset['seq'], reset['run']), place=True))
        self.assertEqual(event['run'], reset['run'])
        self.assertGreater(event['seq'], reset['seq'])
        self.assertNotEqual(event['signal'], 'Reset')

    def test_the_calls_a_second_per_token_come_from_the_settings_file(self):
        # 50 a second and as many again at once, against 20 and 40 unset.
        session = requests.Session()
        answers = []
        while len(answers) < 400 and 429 not in answers:
            answers.append(session.post('http://127.0.0.1:%d/v1/call/IsConnected' % self.port, json={},
                                        headers={'Authorization': 'Bearer ' + self.token['admin']},
                                        timeout=10).status_code)
        self.assertEqual(answers[:100], [200] * 100)
        self.assertIn(429, answers)

    def test_an_alert_retried_three_times_places_one_order(self):
        before = len(self.twsim.orders())
        body = json.dumps({'token': self.token['alert'], 'key': 'retry-1',
                           'time': datetime.now(timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ'),
                           'action': 'buy', 'ticker': 'ES1!', 'quantity': 2, 'type': 'LMT', 'limit': 10})
        answers = [requests.post('http://127.0.0.1:%d/v1/alert' % self.alert_port, data=body,
                                 headers={'Content-Type': 'text/plain'}, timeout=15) for _ in range(3)]
        self.assertEqual([a.status_code for a in answers], [200] * 3, [a.text for a in answers])
        self.assertEqual(len({a.text for a in answers}), 1)
        deadline = time.monotonic() + 20
        while len(self.twsim.orders()) == before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(self.twsim.orders()), before + 1)
        # A refused one (a symbol not in [AlertSymbols]) is journaled with why;
        # --alerts lists the alerts alone, by the token's name, never the token.
        refused = json.loads(body)
        refused.update(key='refused-1', ticker='NQ1!')
        self.assertEqual(requests.post('http://127.0.0.1:%d/v1/alert' % self.alert_port, data=json.dumps(refused),
                                       timeout=15).status_code, 400)

        def listed():
            return subprocess.run([ORDRELAY, 'journal', '--alerts'], env=self.sandbox.env, capture_output=True,
                                  text=True, timeout=30).stdout.splitlines()
        wait_until(lambda: any('refused-1' in line for line in listed()), what='the refused alert in the journal')
        lines = listed()
        self.assertTrue(all(line.split()[2] == 'alert' for line in lines), lines)
        accepted = [line for line in lines if 'key=retry-1 ' in line]
        self.assertEqual(len(accepted), 1, lines)
        self.assertIn(' accepted ', accepted[0])
        self.assertTrue(accepted[0].endswith('[alert]'), accepted[0])  # the token's name
        refusal = next(line for line in lines if 'refused-1' in line)
        self.assertIn(' refused ', refusal)
        self.assertIn('NQ1!', refusal)
        for token in self.token.values():
            self.assertNotIn(token, '\n'.join(lines))
        # Only the alert listener's own path is served there.
        self.assertEqual(requests.post('http://127.0.0.1:%d/v1/call/IsConnected' % self.alert_port, json={},
                                       headers={'Authorization': 'Bearer ' + self.token['read']},
                                       timeout=10).status_code, 404)


if __name__ == '__main__':
    run_tests(globals(), verbosity=2)
