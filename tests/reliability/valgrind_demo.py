#!/usr/bin/python3
"""A short headless demo run under valgrind --leak-check=full.

    /usr/bin/python3 tests/reliability/valgrind_demo.py [--build build]

ordrelay --headless runs under memcheck against twsim on a private bus; a
script places, modifies and cancels a few orders, lets two fill, asks the
queries, then stops the program with SIGTERM. Passes when memcheck reports
no error and no definitely lost block; prints the leak summary.
"""
import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(harness.ROOT, 'build'))
    opts = ap.parse_args()
    ordrelay_exe, twsim_exe = harness.find_build(opts.build)
    twsim = harness.Twsim(twsim_exe)
    box = harness.Sandbox(twsim.port, prefix='ordrelay-vg-')
    vg_log = os.path.join(box.root, 'memcheck.log')
    prog = harness.Ordrelay(ordrelay_exe, box, wrapper=[
        'valgrind', '--leak-check=full', '--show-leak-kinds=definite', '--errors-for-leak-kinds=definite',
        '--num-callers=30', '--log-file=' + vg_log])
    try:
        prog.wait_serving(timeout=120)
        app = box.app()
        harness.wait_until(lambda: int(app.IsConnected()) >= 2, 60, what='connection')
        filled = [str(app.PlaceOrder(s, 'BUY', 10, 'MKT', 0.0, 0.0, 'DAY', True)) for s in ('IBM', 'MSFT')]
        working = str(app.PlaceOrder('AAPL', 'BUY', 10, 'LMT', 1.0, 0.0, 'GTC', True))
        held = str(app.PlaceOrder('XOM', 'SELL', 5, 'LMT', 9999.0, 0.0, 'DAY', False))
        app.ModifyOrder(working, 'AAPL', 'BUY', 20, 'LMT', 1.5, 0.0, 'GTC', True)
        harness.wait_until(lambda: all(str(app.GetStatus(i, 1)) == 'Filled' for i in filled), 60, what='fills')
        app.GetPositionList(), app.GetPendingList(0, ''), app.GetExecList(0, 'filled')
        app.GetPositionInfo('IBM', 'Position'), app.GetExecInfo(filled[0], 'Avg. Price')
        app.GetAccountValue('NetLiquidation'), app.GetLastError('0')
        app.Transmit(held)
        app.CancelOrder(working)
        app.CancelAllPendingOrders()
        time.sleep(3)
        app.Reconnect()
        harness.wait_until(lambda: int(app.IsConnected()) >= 2, 60, what='reconnection')
        app.ClearList(-1)
        time.sleep(2)
    finally:
        code = prog.stop(timeout=120)
        twsim.stop()
        with open(vg_log) as f:
            text = f.read()
        box.remove()
    summary = [l.split('== ', 1)[-1] for l in text.splitlines()
               if re.search(r'total heap usage|(definitely|indirectly|possibly) lost:|still reachable:|ERROR SUMMARY', l)]
    print('\n'.join(summary))
    definite = re.search(r'definitely lost: ([\d,]+) bytes', text)
    errors = re.search(r'ERROR SUMMARY: (\d+) errors', text)
    lost = int(definite.group(1).replace(',', '')) if definite else 0
    nerr = int(errors.group(1)) if errors else -1
    print('exit status %s, definitely lost %d bytes, memcheck errors %d' % (code, lost, nerr))
    if lost or nerr:
        print(text[-20000:])
    sys.exit(0 if (lost == 0 and nerr == 0 and code == 0) else 1)


if __name__ == '__main__':
    main()
