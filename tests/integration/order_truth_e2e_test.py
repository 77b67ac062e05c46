#!/usr/bin/python3
"""End to end: the statuses a script reads stay true through refused and
unsent changes, other clients' orders, errors and incomplete answers after a
reconnect. ordrelay --headless against twsim over a private bus, driven the
way a trader's script drives it.

    order_truth_e2e_test.py --ordrelay build/ordrelay --twsim build/twsim [unittest args]
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_support import Ordrelay, PrivateBus, Sandbox, SERVICE, Twsim, kit, run_tests, wait_until  # noqa: E402

ORDRELAY = None
TWSIM = None


class Running(unittest.TestCase):
    """twsim (with the class's options), a private bus and ordrelay, per test."""

    TWSIM_ARGS = ()
    SETTINGS = ''  # more [Settings] lines

    def setUp(self):
        self.twsim = Twsim(TWSIM, '--tick-ms', '50', *self.TWSIM_ARGS)
        self.twsim.command('walk off')
        self.sandbox = Sandbox()
        self.sandbox.write_settings_text(kit.settings_text(self.twsim.port) + self.SETTINGS)
        self.bus = PrivateBus(self.sandbox.env)
        self.ordrelay = Ordrelay(ORDRELAY, dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        self.peer = None
        try:
            wait_until(lambda: self.bus.connection.name_has_owner(SERVICE), what='the bus name')
            self.app = self.bus.app()
            self.wait_connected()
        except Exception:
            self.tearDown()
            raise

    def tearDown(self):
        if self.peer:
            self.peer.close()
        self.ordrelay.stop()
        self.bus.stop()
        self.twsim.stop()
        self.sandbox.remove()

    def log(self):
        return self.ordrelay.err.text()

    def wait_connected(self):
        wait_until(lambda: self.app.IsConnected() >= 2, what='the connection to twsim')

    def book(self, oid):
        return self.twsim.orders().get(int(oid))

    def status(self, oid):
        return str(self.app.GetStatus(oid, 1))

    def wait_status(self, oid, status):
        wait_until(lambda: self.status(oid) == status,
                   what='order %s to show %s (last error %r)' % (oid, status, str(self.app.GetLastError(oid))))

    def working_order(self, symbol, *, stop=False, quantity=100):
        """A buy limit far below the market, or a sell stop far below it: both stay working."""
        if stop:
            oid = str(self.app.PlaceOrder(symbol, 'SELL', quantity, 'STP', 0.0, 1.0, 'GTC', True))
            shown = 'PreSubmitted'
        else:
            oid = str(self.app.PlaceOrder(symbol, 'BUY', quantity, 'LMT', 1.0, 0.0, 'GTC', True))
            shown = 'Submitted'
        wait_until(lambda: (self.book(oid) or {}).get('status') == shown, what='order %s working at twsim' % oid)
        self.wait_status(oid, shown)
        return oid

    def cut_while(self, action):
        """Runs action while ordrelay cannot reach twsim, then lets it back."""
        self.twsim.command('refuse on')
        self.twsim.command('drop 0')
        wait_until(lambda: self.app.IsConnected() == 0, what='the drop to show')
        action()
        self.twsim.command('refuse off')
        self.app.Reconnect()
        self.wait_connected()


class RefusedChanges(Running):
    # Below what the pacer allows: changes in a burst are refused with 100.
    TWSIM_ARGS = ('--max-rate', '8')

    def test_changes_refused_for_the_rate_leave_working_orders_working(self):
        limit = self.working_order('IBM')
        stop = self.working_order('MSFT', stop=True)
        # A script that trails its stop and its limit, faster than TWS allows.
        for i in range(12):
            self.app.ModifyOrder(limit, 'IBM', 'BUY', 100 + i, 'LMT', 1.0 + i / 100.0, 0.0, 'GTC', True)
            self.app.ModifyOrder(stop, 'MSFT', 'SELL', 100, 'STP', 0.0, 1.0 + i / 100.0, 'GTC', True)
            self.app.CancelOrder(stop) if i == 11 else None
        wait_until(lambda: 'Error 100.' in self.log(), what='a refusal for the rate')
        # Once TWS has answered everything, Ordrelay shows what the book holds.
        for oid, shown in ((limit, 'Submitted'), (stop, None)):
            def agrees(oid=oid, shown=shown):
                b = self.book(oid)
                want = shown if b['status'] != 'Cancelled' else 'Cancelled'
                if shown is None:
                    want = {'PreSubmitted': 'PreSubmitted', 'Cancelled': 'Cancelled'}[b['status']]
                return (self.status(oid) == want and
                        int(float(self.app.GetExecInfo(oid, 'Remaining'))) == int(b['remaining']))
            wait_until(agrees, what='order %s to agree with the book %r: %r, last error %r' % (
                oid, self.book(oid), self.status(oid), str(self.app.GetLastError(oid))))
        self.assertNotEqual(self.status(limit), 'Error')
        self.assertNotIn('ID=%s. Error 0.' % limit, self.log())


class RefusedOrderModified(Running):
    # TWS takes 2 messages a second, Ordrelay sends 3 at once: the third
    # order is refused, and its modification, held back by the pacer for the
    # rest of the second, reaches TWS after the window has moved on.
    TWSIM_ARGS = ('--max-rate', '2')
    SETTINGS = 'MaxRate=3\n'

    def test_a_modification_places_an_order_whose_own_request_was_refused(self):
        for attempt in range(3):
            ids = [str(self.app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', True)) for _ in range(3)]
            last = ids[-1]
            self.app.ModifyOrder(last, 'IBM', 'BUY', 200, 'LMT', 1.5, 0.0, 'GTC', True)
            # TWS answers in order: once it has answered an order placed after
            # the modification, it has answered the modification.
            marker = str(self.app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', True))
            ids.append(marker)
            wait_until(lambda: self.book(marker) or self.status(marker) == 'Error', what='an answer to the last order')

            # Each order shows what the book holds: working with the
            # modification's quantity, or an error where TWS never took it.
            def agrees():
                for oid in ids:
                    b = self.book(oid)
                    if b is None and self.status(oid) != 'Error':
                        return False
                    if b is not None and (self.status(oid) != b['status'] or
                                          int(float(self.app.GetExecInfo(oid, 'Remaining'))) != int(b['remaining'])):
                        return False
                return True
            wait_until(agrees, what='orders %s to agree with the book: %r' % (
                ids, [(self.status(o), str(self.app.GetLastError(o)), self.book(o)) for o in ids]))
            if self.book(last) is not None and 'ID=%s. Error 100.' % last in self.log():
                self.assertEqual(self.status(last), 'Submitted')
                self.assertEqual(int(float(self.app.GetExecInfo(last, 'Remaining'))), 200)
                return
        self.fail('in three attempts TWS never refused an order and took its modification:\n' + self.log())


class UnsentChange(Running):

    def test_a_change_that_never_went_out_leaves_the_order_as_tws_confirmed_it(self):
        oid = self.working_order('XOM')

        def modify_and_fill():
            self.app.ModifyOrder(oid, 'XOM', 'BUY', 200, 'LMT', 1.5, 0.0, 'GTC', True)
            self.assertEqual(self.status(oid), 'Submitted')
            self.assertTrue(str(self.app.GetLastError(oid)).startswith('504.'))
            self.assertEqual(int(float(self.app.GetExecInfo(oid, 'Remaining'))), 100)
            # The order fills at its own quantity while the connection is down.
            self.twsim.command('price XOM 0.5')
            wait_until(lambda: self.book(oid)['status'] == 'Filled', what='the fill at twsim')
        self.cut_while(modify_and_fill)
        self.wait_status(oid, 'Filled')
        self.assertEqual(int(float(self.app.GetExecInfo(oid, 'Filled'))), 100)


    def test_an_order_transmitted_after_a_504_shows_what_tws_says_of_it(self):
        placed = {}

        def place():
            placed['working'] = str(self.app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', True))
            placed['refused'] = str(self.app.PlaceOrder('IBM', 'BUY', 100, 'MOC', 0.0, 0.0, 'DAY', True))
        self.cut_while(place)
        for oid in placed.values():
            self.assertEqual(self.status(oid), 'Error')
            self.assertTrue(str(self.app.GetLastError(oid)).startswith('504.'))
        # Transmitted again once connected: TWS works the one and refuses the other.
        self.assertEqual(self.app.Transmit(placed['working']), 1)
        self.assertEqual(self.app.Transmit(placed['refused']), 1)
        wait_until(lambda: (self.book(placed['working']) or {}).get('status') == 'Submitted',
                   what='the order working at twsim')
        self.wait_status(placed['working'], 'Submitted')
        wait_until(lambda: str(self.app.GetLastError(placed['refused'])).startswith('201.'),
                   what="TWS's refusal of the MOC order")
        # TWS's status after its refusal does not lift the error.
        self.app.Sleep(300)
        self.assertEqual(self.status(placed['refused']), 'Error')
        self.assertEqual(self.status(placed['working']), 'Submitted')


    def test_an_untransmitted_order_tws_lost_in_a_restart_reads_error_and_can_be_transmitted(self):
        kept = str(self.app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', False))
        wait_until(lambda: self.book(kept) is not None, what='the untransmitted order at twsim')
        # A plain reconnect: TWS still lists it, and it stays as it was.
        self.twsim.command('drop 0')
        wait_until(lambda: self.app.IsConnected() < 2, what='the drop to show')
        self.wait_connected()
        self.app.Sleep(500)
        self.assertEqual(self.status(kept), 'NotYetTransmitted')
        # TWS restarts and forgets what it never transmitted.
        self.twsim.command('restart 1')
        wait_until(lambda: self.app.IsConnected() < 2, what='the restart to show')
        self.wait_connected()
        self.wait_status(kept, 'Error')
        self.assertIn('untransmitted', str(self.app.GetLastError(kept)))
        self.assertEqual(self.app.Transmit(kept), 1)
        wait_until(lambda: (self.book(kept) or {}).get('status') == 'Submitted', what='the order working at twsim')
        self.wait_status(kept, 'Submitted')

    def test_a_cancel_of_an_untransmitted_order_that_never_reached_tws_goes_again(self):
        oid = str(self.app.PlaceOrder('MSFT', 'BUY', 10, 'LMT', 1.0, 0.0, 'GTC', False))
        wait_until(lambda: self.book(oid) is not None, what='the untransmitted order at twsim')
        # Cancelled here at once, as an order not yet transmitted is; TWS never hears of it.
        self.cut_while(lambda: self.assertEqual(self.status(oid), 'NotYetTransmitted') or self.app.CancelOrder(oid))
        wait_until(lambda: self.book(oid)['status'] == 'Cancelled', what='the cancel sent again to twsim')
        self.wait_status(oid, 'Cancelled')


class LostCancel(Running):

    def test_a_cancel_lost_with_the_connection_goes_again_after_the_reconnect(self):
        oid = self.working_order('IBM')
        kept = self.working_order('MSFT')
        # TWS stops reading: the cancel is written to the socket and goes with
        # the connection, unread and unanswered.
        self.twsim.command('stall 0 600000')
        self.assertTrue(self.app.CancelOrder(oid))
        self.twsim.command('drop 0')
        wait_until(lambda: self.app.IsConnected() < 2, what='the drop to show')
        self.wait_connected()
        wait_until(lambda: self.book(oid)['status'] == 'Cancelled', what='the cancel sent again to twsim')
        self.wait_status(oid, 'Cancelled')
        # A second reconnect sends nothing more, and the other order still works.
        self.twsim.command('drop 0')
        wait_until(lambda: self.app.IsConnected() < 2, what='the second drop to show')
        self.wait_connected()
        self.app.Sleep(500)
        self.assertEqual(self.book(kept)['status'], 'Submitted')
        self.assertEqual(self.status(kept), 'Submitted')
        self.assertEqual(self.status(oid), 'Cancelled')
        self.assertEqual(self.log().count('ID=%s. TWS still lists this order as working' % oid), 1, self.log())
        self.assertNotIn('ID=%s. TWS still lists' % kept, self.log())


class OtherClient(Running):

    def test_another_clients_orders_are_never_settled_or_cancelled(self):
        self.peer = kit.TwsPeer(self.twsim.port, 7)
        self.peer.place(900001, 'IBM', 'BUY', 10, 'LMT', 1.0)
        self.wait_status('900001', 'Submitted')  # brought in by the all-open-orders refresh
        # An order of ours that fills while the connection is down: its
        # settling marks the end of the round.
        mine = self.working_order('AAPL')

        def fill_mine():
            self.twsim.command('price AAPL 0.5')
            wait_until(lambda: self.book(mine)['status'] == 'Filled', what='the fill at twsim')
        self.cut_while(fill_mine)
        wait_until(lambda: 'ID=%s. Filled, as TWS' % mine in self.log(), what='the settling round')
        self.assertEqual(self.status('900001'), 'Submitted')
        self.assertNotIn('ID=900001. Error', self.log())
        self.assertEqual(self.book('900001')['status'], 'Submitted')

    # TWS keys an order by its client and its id: another API client may
    # work an order under an id of ours. Each view shows one row per id, and
    # that row stays ours.
    PEER = 7

    def orders_with_id(self, oid):
        """twsim's orders under this id, by client id."""
        found = {}
        for line in self.twsim.command('book'):
            f = line.split()
            if f[:1] == ['order'] and f[2] == str(oid):
                found[int(f[1])] = dict(zip(kit.Twsim.BOOK_FIELDS, f[1:]))
        return found

    def peer_order(self, oid):
        return self.orders_with_id(oid).get(self.PEER)

    def test_our_order_keeps_its_rows_and_its_cancel_reaches_only_ours(self):
        mine = self.working_order('AAPL')
        self.peer = kit.TwsPeer(self.twsim.port, self.PEER)
        self.peer.place(int(mine), 'MSFT', 'SELL', 7, 'LMT', 9999.0)
        self.peer.place(900001, 'IBM', 'BUY', 10, 'LMT', 1.0)
        wait_until(lambda: (self.peer_order(mine) or {}).get('status') == 'Submitted',
                   what="the other client's order working at twsim")
        # Listed after the one with our id in the same refresh of every
        # client's open orders.
        self.wait_status('900001', 'Submitted')
        self.assertEqual(self.status(mine), 'Submitted')
        self.assertEqual(str(self.app.GetLastError(mine)), '')
        for field, shown in (('Symbol', 'AAPL'), ('Action', 'BUY'), ('Status', 'Submitted'), ('Remaining', 100)):
            self.assertEqual(self.app.GetExecInfo(mine, field), shown, field)

        self.assertTrue(self.app.CancelOrder(mine))
        self.wait_status(mine, 'Cancelled')
        both = self.orders_with_id(mine)
        self.assertEqual(sorted(o['status'] for c, o in both.items() if c != self.PEER), ['Cancelled'])
        self.assertEqual(both[self.PEER]['status'], 'Submitted')
        self.assertEqual(self.app.GetExecInfo(mine, 'Symbol'), 'AAPL')

    def test_our_order_tws_lost_is_settled_though_another_client_works_its_id(self):
        kept = str(self.app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', False))
        wait_until(lambda: self.orders_with_id(kept), what='the untransmitted order at twsim')
        self.peer = kit.TwsPeer(self.twsim.port, self.PEER)
        self.peer.place(int(kept), 'MSFT', 'BUY', 7, 'LMT', 1.0)
        self.peer.place(900001, 'IBM', 'BUY', 10, 'LMT', 1.0)
        # Listed after the one with our id in the same refresh of every
        # client's open orders.
        self.wait_status('900001', 'Submitted')
        # TWS restarts and forgets what it never transmitted: ours, not theirs.
        self.twsim.command('restart 1')
        wait_until(lambda: self.app.IsConnected() < 2, what='the restart to show')
        self.wait_connected()
        self.wait_status(kept, 'Error')
        self.assertIn('untransmitted', str(self.app.GetLastError(kept)))
        self.assertEqual(list(self.orders_with_id(kept)), [self.PEER])


class InferredErrors(Running):

    def lose_orders(self, count):
        """Orders that never reach twsim: placed while it reads nothing, then
        the connection goes. The round after the reconnect settles them as errors."""
        self.twsim.command('stall 0 5000')
        ids = [str(self.app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', True)) for _ in range(count)]
        self.twsim.command('drop 0')
        wait_until(lambda: self.app.IsConnected() == 0, what='the drop to show')
        self.app.Reconnect()
        self.wait_connected()
        for oid in ids:
            self.wait_status(oid, 'Error')
            self.assertIn('TWS no longer reports this order', str(self.app.GetLastError(oid)))
            self.assertIsNone(self.book(oid))
        return ids

    def test_a_tws_error_stays_and_fills_that_cover_an_inferred_error_make_it_filled(self):
        refused, filled = self.lose_orders(2)
        # TWS's own error for the first, then a report: the error stays.
        self.twsim.command('error 0 %s 201 Order rejected - reason: test' % refused)
        wait_until(lambda: str(self.app.GetLastError(refused)).startswith('201.'), what="TWS's error")
        self.twsim.command('raw 0 3\\06\\0%s\\0Submitted\\00\\0100\\00\\00\\00\\00\\00\\0\\0' % refused)
        # Fills for the second, in two parts: filled once they cover it.
        for part, shares in (('01', 40), ('02', 60)):
            self.twsim.command('raw 0 11\\08\\0%s\\0123\\0IBM\\0STK\\0\\00\\0\\0SMART\\0USD\\0\\0'
                               'ffff.%s.01.01\\020261216  10:00:00\\0DU1234567\\0SMART\\0BOT\\0%d\\010.5\\0'
                               '77\\00\\00\\0' % (filled, part, shares))
        self.wait_status(filled, 'Filled')
        self.assertEqual(int(float(self.app.GetExecInfo(filled, 'Filled'))), 100)
        self.assertEqual(self.status(refused), 'Error')
        self.assertTrue(str(self.app.GetLastError(refused)).startswith('201. Order rejected'))


class RoundRefused(Running):
    # So low that the requests right after a reconnect are refused in part.
    TWSIM_ARGS = ('--max-rate', '4')

    def test_a_round_whose_requests_are_refused_settles_nothing_from_a_partial_answer(self):
        # The requests right after the connection may refuse the order too: a
        # script places it again then.
        while True:
            oid = str(self.app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', True))
            if wait_until(lambda: self.book(oid) or self.status(oid) == 'Error', what='an answer') is not True:
                break
        self.wait_status(oid, 'Submitted')

        def fill():
            self.twsim.command('price IBM 0.5')
            wait_until(lambda: self.book(oid)['status'] == 'Filled', what='the fill at twsim')
        self.cut_while(fill)
        wait_until(lambda: 'Error 100.' in self.log(), what='a refusal after the reconnect')
        self.wait_status(oid, 'Filled')
        self.assertNotIn('ID=%s. Error 0.' % oid, self.log())


class Notices(Running):

    def test_orders_keep_their_truth_through_an_ib_reset(self):
        for data_lost in (False, True):
            with self.subTest(data_lost=data_lost):
                self.reset_keeps_orders(data_lost)

    def reset_keeps_orders(self, data_lost):
        code = '1101' if data_lost else '1102'
        symbol = 'ORCL' if data_lost else 'MSFT'  # each run fills a symbol of its own
        seen = self.log().count('Error %s.' % code)
        # An order TWS refuses (an order type it does not know), one that
        # works, one that fills while IB is out of reach, one not transmitted.
        refused = str(self.app.PlaceOrder('IBM', 'BUY', 100, 'XYZ', 1.0, 0.0, 'GTC', True))
        wait_until(lambda: str(self.app.GetLastError(refused)).startswith('201.'), what="TWS's refusal")
        reason = str(self.app.GetLastError(refused))
        working = self.working_order('IBM')
        filling = self.working_order(symbol)
        untransmitted = str(self.app.PlaceOrder('AAPL', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', False))
        self.wait_status(untransmitted, 'NotYetTransmitted')
        position = self.app.GetPositionSize(symbol)

        self.twsim.command('ibreset 0.5' + (' --data-lost' if data_lost else ''))
        self.twsim.command('price %s 0.5' % symbol)
        wait_until(lambda: self.book(filling)['status'] == 'Filled', what='the fill at IB')
        wait_until(lambda: self.log().count('Error %s.' % code) > seen, what='the notice that IB is back')
        # TWS answers in order: once it has answered an order placed after the
        # notice, it has answered the refresh the notice started.
        marker = str(self.app.PlaceOrder('IBM', 'BUY', 100, 'LMT', 1.0, 0.0, 'GTC', True))
        self.wait_status(marker, 'Submitted')

        self.assertEqual(self.status(refused), 'Error')
        self.assertEqual(str(self.app.GetLastError(refused)), reason)
        self.assertEqual(self.status(working), 'Submitted')
        self.assertEqual(self.status(filling), 'Filled')
        self.assertEqual(self.status(untransmitted), 'NotYetTransmitted')
        wait_until(lambda: self.app.GetPositionSize(symbol) == position + 100, what='the portfolio rebuilt')

        self.assertEqual(int(self.app.Transmit(untransmitted)), 1)
        self.wait_status(untransmitted, 'Submitted')
        self.assertEqual(self.book(untransmitted)['status'], 'Submitted')


if __name__ == '__main__':
    run_tests(globals())
