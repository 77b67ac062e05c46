#!/usr/bin/python3
"""What a script sees when TWS stops answering without closing the socket.

    /usr/bin/python3 tests/reliability/stalled_peer.py [--build build]
        [--stall-ms 20000] [--via twsim|proxy]

twsim's `stall` (or the proxy's `stall both`) holds the connection open and
silent. Meanwhile a script places a market order and a limit order every
two seconds and polls IsConnected, GetStatus and GetLastError; the timeline
is printed: what each call returned and how long it took, and when the
orders placed during the stall reached their real status afterwards. This
is a measurement, not a pass/fail test (exit status 0 unless it broke).
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(harness.ROOT, 'build'))
    ap.add_argument('--stall-ms', type=int, default=20000)
    ap.add_argument('--via', choices=['twsim', 'proxy'], default='twsim')
    opts = ap.parse_args()
    ordrelay_exe, twsim_exe = harness.find_build(opts.build)
    twsim = harness.Twsim(twsim_exe)
    proxy = harness.FaultProxy(twsim.port)
    box = harness.Sandbox(proxy.port, prefix='ordrelay-stall-')
    prog = harness.Ordrelay(ordrelay_exe, box)
    try:
        prog.wait_serving()
        app = box.app()
        harness.wait_until(lambda: int(app.IsConnected()) >= 2, 15, what='connection')
        before = str(app.PlaceOrder('IBM', 'BUY', 10, 'MKT', 0.0, 0.0, 'DAY', True))
        harness.wait_until(lambda: str(app.GetStatus(before, 1)) == 'Filled', 10, what='fill before the stall')
        print('before the stall: order %s Filled, IsConnected %d' % (before, int(app.IsConnected())))
        if opts.via == 'twsim':
            twsim.command('stall all %d' % opts.stall_ms)
        else:
            proxy.command('stall both %d' % opts.stall_ms)
        t0 = time.monotonic()
        placed = []
        end = t0 + opts.stall_ms / 1000 + 6
        last_place = -10.0
        while time.monotonic() < end:
            now = time.monotonic() - t0
            if now - last_place >= 2 and now < opts.stall_ms / 1000:
                last_place = now
                c0 = time.monotonic()
                mkt = str(app.PlaceOrder('MSFT', 'BUY', 5, 'MKT', 0.0, 0.0, 'DAY', True))
                lmt = str(app.PlaceOrder('MSFT', 'BUY', 5, 'LMT', 1.0, 0.0, 'GTC', True))
                took = time.monotonic() - c0
                placed += [(mkt, now), (lmt, now)]
                print('t=%5.1f s  PlaceOrder -> %s, %s (%.0f ms for both)' % (now, mkt, lmt, took * 1000))
            c0 = time.monotonic()
            state = int(app.IsConnected())
            statuses = {oid: str(app.GetStatus(oid, 1)) for oid, _ in placed}
            took = time.monotonic() - c0
            print('t=%5.1f s  IsConnected %d  statuses %s  (%.0f ms)  last log line %r' % (
                now, state, ' '.join('%s:%s' % kv for kv in statuses.items()) or '-', took * 1000,
                str(app.GetLastError('0'))[:70]))
            time.sleep(1)
        print('after the stall:')
        for oid, at in placed:
            print('  order %s placed at t=%.1f s: %s %r' % (oid, at, str(app.GetStatus(oid, 1)),
                                                            str(app.GetLastError(oid))))
    finally:
        prog.stop()
        proxy.stop()
        twsim.stop()
        box.remove()


if __name__ == '__main__':
    main()
