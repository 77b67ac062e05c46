#!/usr/bin/python3
"""The dashboard in a real browser: ordrelay --headless on a private bus
against twsim, with the gateway on loopback, and headless Chromium driven by
Debian's chromium-driver. One browser serves the cases of a class. The
refusals (no session, no CSRF token, another Origin, a read-scope session)
are plain HTTP requests against the same program, and each is shown to
change nothing at twsim or in the guard.

    dashboard_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [--shots DIR] [unittest args]
"""
import asyncio
import os
import subprocess
import sys
import time
import unittest
from datetime import datetime, timezone

import dbus
import requests
import websockets
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import GatewayProgram as GatewayProgramRig, free_port, run_tests, wait_until  # noqa: E402

ORDRELAY = None
TWSIM = None
# Pictures for the README; set by --shots (CMake passes docs/screenshots).
SHOTS = os.environ.get('ORDRELAY_DASHBOARD_SHOTS')
WORKING = ('Submitted', 'PreSubmitted', 'PendingSubmit')


# Every row of a keyed table as the page shows it, {order id: {column: text}}:
# the page holds only the rows near what is scrolled into view, so the
# table's box is scrolled through from top to bottom (and back).
TABLE_ROWS_JS = """
const [name, done] = [arguments[0], arguments[arguments.length - 1]];
const table = document.getElementById(name), box = table.parentElement, kept = box.scrollTop;
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const out = {};
(async () => {
  for (let top = 0; ; ) {
    box.scrollTop = top;
    await frame();  // the scroll event, then the window moved in the same frame
    for (const tr of table.querySelectorAll('tbody tr[data-id]'))
      out[tr.dataset.id] = Object.fromEntries([...tr.querySelectorAll('td[data-col]')].map(
        (td) => [td.dataset.col, td.textContent]));
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) break;
    // On to the first row the page left out below (under the sticky header).
    const below = table.querySelector('tbody tr.below');
    top = Math.max(box.scrollTop + box.clientHeight, below ? below.offsetTop - table.tHead.offsetHeight : 0);
  }
  box.scrollTop = kept;
  await frame();
  done(out);
})();
"""


def table_rows(driver, name):
    return driver.execute_async_script(TABLE_ROWS_JS, name)


def start_browser(width=1400, height=1100):
    options = webdriver.ChromeOptions()
    for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                '--window-size=%d,%d' % (width, height), '--no-first-run', '--disable-extensions',
                '--password-store=basic'):
        options.add_argument(arg)
    options.binary_location = '/usr/bin/chromium'
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


class DashboardProgram(unittest.TestCase):
    """twsim, a private bus, ordrelay with the gateway and a guard that
    refuses more than 5000 shares, tokens of every scope, one browser."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.base = 'http://127.0.0.1:%d' % cls.port
        GatewayProgramRig(ORDRELAY, TWSIM, '[Gateway]\nListen=127.0.0.1:%d\n[Guard]\nMaxOrderQuantity=5000\n' % cls.port,
                          {scope: scope for scope in ('read', 'trade', 'admin', 'alert')}, cls.base + '/').lend_to(cls)
        cls.driver = None
        try:
            cls.driver = start_browser()
            cls.sign_in(cls.token['admin'])
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        cls.rig.stop()

    @classmethod
    def sign_in(cls, token):
        d = cls.driver
        d.get(cls.base + '/')
        wait_until(lambda: d.find_element(By.ID, 'token').is_displayed(), what='the sign-in form')
        d.find_element(By.ID, 'token').send_keys(token)
        d.find_element(By.ID, 'signin-button').click()
        wait_until(lambda: d.find_element(By.ID, 'app').is_displayed(), what='the dashboard after sign-in')
        wait_until(lambda: d.find_element(By.ID, 'connection').text.startswith('Connected'),
                   what='the connection shown')

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def cell(self, table, order_id, column):
        """The cell's text, or None while the row or column is not there."""
        found = self.driver.execute_script(
            "const tr = document.querySelector('#' + arguments[0] + ' tbody tr[data-id=\"' + arguments[1] + '\"]');"
            "if (!tr) return false;"
            "const td = tr.querySelector('td[data-col=\"' + arguments[2] + '\"]');"
            "return td ? td.textContent : null;", table, str(order_id), column)
        if found is not False:
            return found
        # Not near the table's view: scrolled to.
        return table_rows(self.driver, table).get(str(order_id), {}).get(column)

    def shown(self, order_id):
        """The order's status in the page: its pending row, else its execution row."""
        status = self.cell('orders', order_id, 'Status')
        return status if status is not None else self.cell('executions', order_id, 'Status')

    def wait_shown(self, order_id, *statuses):
        try:
            wait_until(lambda: self.shown(order_id) in statuses,
                       what='order %s %s in the page' % (order_id, ' or '.join(map(str, statuses))))
        except AssertionError as e:
            raise AssertionError('%s; the page shows %r, the program says %r' % (
                e, self.shown(order_id), str(self.app.GetStatus(order_id, True)))) from None

    def shot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.driver.save_screenshot(os.path.join(SHOTS, name))

    def place(self, symbol='IBM', action='BUY', quantity=5, kind='MKT', limit=0.0):
        return str(self.app.PlaceOrder(symbol, action, quantity, kind, limit, 0.0, 'DAY', True))

    def working_at_twsim(self):
        orders, _ = self.twsim.book()
        return [o for o in orders.values() if o['status'] in WORKING]

    # --- in the browser ---

    def test_an_order_placed_by_a_script_appears_and_turns_filled(self):
        order_id = self.place('IBM', 'BUY', 7)
        # The sweep may take a filled row out of the pending orders before
        # the page reads it (as it does in the window): the executions keep it.
        self.wait_shown(order_id, 'Filled')
        self.assertEqual(self.cell('executions', order_id, 'Symbol'), 'IBM')
        # Its story from the journal is one click away.
        self.driver.find_element(By.CSS_SELECTOR, 'a[data-story="%s"]' % order_id).click()
        wait_until(lambda: 'PlaceOrder' in self.text('story-lines'), what="the order's story")
        self.shot('dashboard-story.png')
        self.driver.find_element(By.CSS_SELECTOR, '#story-dialog form button').click()
        self.shot('dashboard-overview.png')
        if SHOTS:
            size = self.driver.get_window_size()
            self.driver.set_window_size(390, 844)  # a phone's width
            try:
                self.shot('dashboard-phone.png')
            finally:
                self.driver.set_window_size(size['width'], size['height'])

    def test_an_alert_refused_by_the_guard_shows_its_reason(self):
        key = 'refused-%d' % time.time_ns()
        r = requests.post(self.base + '/v1/alert', timeout=10, data=(
            '{"token": "%s", "key": "%s", "time": "%s", "action": "buy", "ticker": "IBM", "quantity": 9000,'
            ' "type": "MKT"}' % (self.token['alert'], key,
                                 datetime.now(timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ'))))
        self.assertGreaterEqual(r.status_code, 400, r.text)
        row = lambda: self.driver.execute_script(  # noqa: E731
            "for (const tr of document.querySelectorAll('#alerts tbody tr'))"
            "  if (tr.children[2].textContent === arguments[0]) return [...tr.children].map(td => td.textContent);"
            "return null;", key)
        wait_until(lambda: row() is not None, what='the alert listed')
        self.assertEqual(row()[3], 'Refused')
        self.assertIn('MaxOrderQuantity', row()[4])

    def test_a_cut_connection_shows_not_connected_then_the_reconnect(self):
        story = lambda: self.text('connection-story')  # noqa: E731
        before = story().count('Not connected')
        self.twsim.command('drop 0')
        wait_until(lambda: story().count('Not connected') > before, what='"Not connected" in the page')
        wait_until(lambda: self.text('connection').startswith('Connected'), what='the reconnect in the page')
        wait_until(lambda: int(self.text('conn-reconnects')) >= 1, what='the reconnect counted')

    def test_halt_shows_in_red_and_a_scripts_order_is_refused(self):
        d = self.driver
        d.find_element(By.ID, 'halt').click()
        d.find_element(By.ID, 'halt-reason').send_keys('desk check')
        d.find_element(By.ID, 'halt-go').click()
        guard = d.find_element(By.ID, 'guard')
        wait_until(lambda: 'halted' in guard.get_attribute('class'), what='the halt shown')
        self.assertIn('desk check', guard.text)
        self.assertEqual(guard.value_of_css_property('background-color'), 'rgba(198, 40, 40, 1)')
        self.shot('dashboard-halted.png')
        try:
            with self.assertRaises(dbus.DBusException) as refused:
                self.place('IBM', 'BUY', 1)
            self.assertIn('Halted', refused.exception.get_dbus_name())
        finally:
            d.find_element(By.ID, 'resume').click()
            wait_until(lambda: 'halted' not in guard.get_attribute('class'), what='the resume shown')

    def test_panic_with_its_confirmation_leaves_the_book_empty(self):
        resting = self.place('MSFT', 'BUY', 3, 'LMT', 1.0)
        filled = self.place('AAPL', 'BUY', 4)
        self.wait_shown(resting, 'Submitted')
        self.wait_shown(filled, 'Filled')
        d = self.driver
        d.find_element(By.ID, 'panic').click()
        go = d.find_element(By.ID, 'panic-go')
        d.find_element(By.ID, 'panic-confirm').send_keys('PANI')
        self.assertFalse(go.is_enabled(), 'PANIC goes only once "PANIC" is typed')
        d.find_element(By.ID, 'panic-confirm').send_keys('C')
        self.shot('dashboard-panic.png')
        go.click()
        wait_until(lambda: not self.working_at_twsim() and not any(self.twsim.positions().values()),
                   what="twsim's book empty after PANIC")
        # Shown Cancelled, or already swept from the page as from the program.
        self.wait_shown(resting, 'Cancelled', None)

    def test_the_page_keeps_up_with_200_order_changes_a_second(self):
        # 100 market orders in half a second: each is told Submitted and Filled
        # (and more), so the page sees several hundred changes a second.
        ids = []
        started = time.monotonic()
        for i in range(100):
            ids.append(self.place('IBM', 'BUY' if i % 2 else 'SELL', 1))
            wait = started + (i + 1) * 0.005 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        statuses_at_bus = lambda: {i: str(self.app.GetStatus(i, True)) for i in ids}  # noqa: E731
        wait_until(lambda: set(statuses_at_bus().values()) == {'Filled'}, what='every fill')
        # The page's tables hold what the program's hold: each order's row
        # in the pending orders (until the sweep takes it) and in the
        # executions, every one Filled.
        def shown():
            rows = {t: table_rows(self.driver, t) for t in ('orders', 'executions')}
            return {t: {i: cells['Status'] for i, cells in r.items()} for t, r in rows.items()}

        def caught_up():
            page = shown()
            pending = set(str(self.app.GetPendingList(0, '')).replace(' ', '').split(','))
            return ({i for i in ids if i in page['orders']} == {i for i in ids if i in pending} and
                    all(page['executions'].get(i) == 'Filled' for i in ids) and
                    all(page['orders'][i] == 'Filled' for i in ids if i in page['orders']))
        wait_until(caught_up, what='every order shown Filled in the page')
        # The page holds only the rows near the view, however many there are.
        in_page = self.driver.execute_script("return document.querySelectorAll('#executions tbody tr[data-id]').length")
        self.assertLess(in_page, len(table_rows(self.driver, 'executions')))


class ProgramFixture:
    """ordrelay with the gateway against twsim, tokens of three scopes and a
    resting order that a refused request must leave alone."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.base = 'http://127.0.0.1:%d' % cls.port
        cls.origin = cls.base
        GatewayProgramRig(ORDRELAY, TWSIM, '[Gateway]\nListen=127.0.0.1:%d\n' % cls.port,
                          {'read': 'read', 'admin': 'admin', 'alert': 'alert', 'doomed': 'read'},
                          cls.base + '/').lend_to(cls)
        try:
            cls.resting = str(cls.app.PlaceOrder('MSFT', 'BUY', 2, 'LMT', 1.0, 0.0, 'DAY', True))
            wait_until(lambda: cls.app.GetStatus(cls.resting) == 'Submitted', what='a resting order')
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def journal(self, *args):
        return subprocess.run([ORDRELAY, 'journal', *args], env=self.sandbox.env, capture_output=True, text=True,
                              timeout=30).stdout

    def browser_headers(self, origin=None, site='same-origin'):
        return {'Origin': origin or self.origin, 'Sec-Fetch-Site': site, 'Content-Type': 'application/json'}

    def session(self, scope):
        s = requests.Session()
        r = s.post(self.base + '/v1/dash/signin', json={'token': self.token[scope]}, headers=self.browser_headers(),
                   timeout=10)
        self.assertEqual(r.status_code, 200, r.text)
        s.csrf = r.json()['csrf']
        return s, r

    def unchanged(self):
        self.assertEqual(self.app.GetStatus(self.resting), 'Submitted')
        orders, _ = self.twsim.book()
        self.assertEqual(orders[int(self.resting)]['status'], 'Submitted')
        self.assertNotIn('Halted=1', str(self.bus.call('GetGuard', '', [], interface='Ordrelay.Control')))


class DashboardRefusals(ProgramFixture, unittest.TestCase):
    """What is refused, over plain HTTP, changes nothing: the page's data
    without a session, an action without the CSRF token, from another
    Origin, or with a read-scope session."""

    def test_the_cookie_and_the_page_carry_their_protections(self):
        s, r = self.session('admin')
        cookie = r.headers['Set-Cookie']
        for attribute in ('HttpOnly', 'SameSite=Strict', 'Max-Age=43200', 'Path=/'):
            self.assertIn(attribute, cookie)
        self.assertNotIn('Secure', cookie)  # plain HTTP on loopback; see the unit tests for HTTPS
        self.assertNotIn(self.token['admin'], cookie)
        page = requests.get(self.base + '/', timeout=10)
        self.assertEqual(page.headers['X-Frame-Options'], 'DENY')
        csp = page.headers['Content-Security-Policy']
        self.assertIn("script-src 'self'", csp)
        self.assertNotIn('unsafe-inline', csp)
        self.assertNotIn('<script>', page.text)
        self.assertFalse([h for h in page.headers if h.lower().startswith('access-control-')])
        self.assertEqual(requests.get(self.base + '/dash/dashboard.js', timeout=10).headers['Content-Type'],
                         'text/javascript; charset=utf-8')

    def test_refused_requests_change_nothing(self):
        admin, _ = self.session('admin')
        read, _ = self.session('read')
        url = self.base + '/v1/dash/action/'
        cases = [
            ('no session', requests.get(self.base + '/v1/dash/state', timeout=10), 401),
            ('no session, PANIC', requests.post(url + 'PANIC', json={'Confirm': 'PANIC'},
                                                headers=self.browser_headers(), timeout=10), 401),
            ('no CSRF token', admin.post(url + 'PANIC', json={'Confirm': 'PANIC'}, headers=self.browser_headers(),
                                         timeout=10), 403),
            ('wrong CSRF token', admin.post(url + 'Halt', json={}, headers=dict(
                self.browser_headers(), **{'X-CSRF-Token': '0' * 64}), timeout=10), 403),
            ('another Origin', admin.post(url + 'PANIC', json={'Confirm': 'PANIC'}, headers=dict(
                self.browser_headers('http://evil.example'), **{'X-CSRF-Token': admin.csrf}), timeout=10), 403),
            ('cross-site fetch', admin.post(url + 'Cancel', json={'OrderId': self.resting}, headers=dict(
                self.browser_headers(site='cross-site'), **{'X-CSRF-Token': admin.csrf}), timeout=10), 403),
            ('read scope', read.post(url + 'Cancel', json={'OrderId': self.resting}, headers=dict(
                self.browser_headers(), **{'X-CSRF-Token': read.csrf}), timeout=10), 403),
            ('PANIC untyped', admin.post(url + 'PANIC', json={}, headers=dict(
                self.browser_headers(), **{'X-CSRF-Token': admin.csrf}), timeout=10), 400),
            ('an alert token', requests.post(self.base + '/v1/dash/signin', json={'token': self.token['alert']},
                                             headers=self.browser_headers(), timeout=10), 401),
        ]
        for what, r, status in cases:
            with self.subTest(what):
                self.assertEqual(r.status_code, status, r.text)
                self.assertNotIn('Access-Control-Allow-Origin', r.headers)
        self.unchanged()
        # The same session does act with its token, from its own origin.
        r = admin.post(url + 'Cancel', json={'OrderId': self.resting},
                       headers=dict(self.browser_headers(), **{'X-CSRF-Token': admin.csrf}), timeout=10)
        self.assertEqual(r.status_code, 200, r.text)
        wait_until(lambda: self.app.GetStatus(self.resting) == 'Cancelled', what='the cancel')
        wait_until(lambda: 'CancelOrder OrderId=%s' % self.resting in self.journal('--order', self.resting),
                   what='the cancel journaled')
        self.assertIn('gateway:admin@127.0.0.1', self.journal('--order', self.resting))

    def socket_closed_by(self, cookie, action):
        """Opens the event socket with the session's cookie, runs action, and
        reads until the program closes the socket (True), or 10 s pass with
        nothing (a timeout error)."""
        url = 'ws://127.0.0.1:%d/v1/events' % self.port

        async def closed():
            ws = await websockets.connect(url, extra_headers={'Cookie': cookie, 'Origin': self.origin},
                                          open_timeout=10)
            await asyncio.get_running_loop().run_in_executor(None, action)
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed:
                return True
        return asyncio.run(closed())

    def test_revoking_the_token_ends_its_session_and_socket(self):
        s, _ = self.session('doomed')
        cookie = 'ordrelay_session=' + s.cookies['ordrelay_session']
        self.assertTrue(self.socket_closed_by(cookie, lambda: self.rig.token_command('revoke', 'doomed')))
        self.assertEqual(s.get(self.base + '/v1/dash/state', timeout=10).status_code, 401)

    def test_the_event_socket_wants_the_session_and_the_pages_origin(self):
        s, _ = self.session('read')
        cookie = 'ordrelay_session=' + s.cookies['ordrelay_session']
        url = 'ws://127.0.0.1:%d/v1/events' % self.port

        async def opens(headers):
            try:
                async with websockets.connect(url, extra_headers=headers, open_timeout=10):
                    return True
            except websockets.InvalidStatusCode as e:
                return e.status_code

        for what, headers in (('another Origin', {'Cookie': cookie, 'Origin': 'http://evil.example'}),
                              ('no Origin', {'Cookie': cookie}),
                              ('no session', {'Origin': self.origin})):
            with self.subTest(what):
                self.assertIn(asyncio.run(opens(headers)), (401, 403))

        self.assertTrue(self.socket_closed_by(cookie, lambda: s.post(
            self.base + '/v1/dash/signout', json={},
            headers=dict(self.browser_headers(), **{'X-CSRF-Token': s.csrf}), timeout=10)))
        self.assertEqual(s.get(self.base + '/v1/dash/state', timeout=10).status_code, 401)


class DashboardSignInLimit(ProgramFixture, unittest.TestCase):
    """Failed sign-ins from one address (a program of its own: the limit
    would hold the other cases' sign-ins back)."""

    def test_failed_sign_ins_are_limited_and_journaled(self):
        statuses = [requests.post(self.base + '/v1/dash/signin', json={'token': 'wrong-%d' % i},
                                  headers=self.browser_headers(), timeout=10).status_code for i in range(7)]
        self.assertEqual(statuses[:5], [401] * 5)
        self.assertEqual(statuses[5:], [429, 429])
        wait_until(lambda: 'Dashboard sign-in refused' in self.journal(), what='the refused sign-in journaled')
        journal = self.journal()
        self.assertNotIn('wrong-0', journal)


if __name__ == '__main__':
    if '--shots' in sys.argv:
        at = sys.argv.index('--shots')
        SHOTS = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    run_tests(globals())
