#!/usr/bin/env python3
"""twsim under abuse: many clients sending valid, invalid and random bytes
while the control interface splits, stalls, drops and refuses. The
simulator must stay up, keep answering, and keep its book consistent.

    twsim_robustness_test.py path/to/twsim
"""
import random
import socket
import subprocess
import sys
import time


def fields(*values):
    return b''.join(str(v).encode() + b'\0' for v in values)


def place_order(rng, order_id):
    # Message 3, version 25, 69 fields after the header (server version 39).
    msg = [3, 25, order_id, rng.choice(['IBM', 'MSFT', '']), 'STK', '', 0.0, '', '', 'SMART', '', 'USD', '',
           rng.choice(['BUY', 'SELL', 'HOLD']), rng.randint(-5, 1200), rng.choice(['MKT', 'LMT', 'STP', 'STP LMT', 'X']),
           round(rng.uniform(20, 600), 2), round(rng.uniform(20, 600), 2), 'DAY', rng.choice(['', 'g']), '', 'O', 0, '',
           rng.randint(0, 1), rng.choice([0, 0, 1, 2]), 0, 0, 0, 0, 0, 0,
           '', 0, '', '', '', '', '', '', 0, '', 1, '', '', 0, '', '', 1, 1, '', 0, '', '', '', '', '', 0, '', '', '',
           '', 0, '', '', '', '', '', '', '', 0]
    assert len(msg) == 71
    return fields(*msg)


def main():
    exe = sys.argv[1]
    rng = random.Random(20261216)
    proc = subprocess.Popen([exe, '--port', '0', '--tick-ms', '20', '--part-size', '50', '--max-rate', '1000'],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            bufsize=1)
    port = int(proc.stdout.readline())

    def command(line):
        proc.stdin.write(line + '\n')
        proc.stdin.flush()
        lines = []
        while True:
            reply = proc.stdout.readline()
            if reply == '':
                raise AssertionError('twsim ended during %r' % line)
            reply = reply.rstrip('\n')
            if reply == 'ok' or reply.startswith('error:'):
                return lines, reply
            lines.append(reply)

    controls = ['split all', 'stall all 20', 'price IBM 100', 'price MSFT 250', 'walk off', 'walk on',
                'error all -1 1100 lost', 'raw all \\x00\\x01', 'drop 3', 'refuse on', 'refuse off', 'version 38',
                'version 39', 'book', 'clients', 'rawhex 2 3400']
    socks = []
    deadline = time.monotonic() + 4
    while time.monotonic() < deadline:
        if len(socks) < 8:
            try:
                s = socket.create_connection(('127.0.0.1', port), timeout=1)
                s.setblocking(False)
                s.sendall(fields(37, rng.randint(0, 6)))
                socks.append(s)
            except OSError:
                pass  # refused while "refuse on"
        if rng.random() < 0.05:
            command(rng.choice(controls))
        if not socks:
            continue
        s = rng.choice(socks)
        r = rng.random()
        try:
            if r < 0.45:
                s.sendall(place_order(rng, rng.randint(1, 40)))
            elif r < 0.55:
                s.sendall(fields(4, 1, rng.randint(0, 40)))
            elif r < 0.65:
                s.sendall(fields(rng.choice([5, 16]), 1) + fields(15, 1, 1))
            elif r < 0.7:
                s.sendall(fields(6, 2, 1, rng.choice(['', 'DU1234567', 'DU1234567A', 'nobody'])))
            elif r < 0.75:
                s.sendall(fields(7, 2, 0, '', '', '', '', '', ''))
            elif r < 0.8:
                s.sendall(bytes(rng.randrange(256) for _ in range(rng.randint(1, 64))))
            elif r < 0.83:
                s.close()
                socks.remove(s)
            else:
                s.recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            s.close()
            socks.remove(s)

    for s in socks:
        s.close()
    command('refuse off')
    command('version 39')
    lines, reply = command('book')
    assert reply == 'ok', reply
    orders = [l.split() for l in lines if l.startswith('order ')]
    execs = [l.split() for l in lines if l.startswith('exec ')]
    assert orders, 'no order reached the book'
    # Every order's filled quantity is the sum of its fills, and never above its quantity.
    filled = {}
    for e in execs:
        key = (e[2], e[3])
        filled[key] = filled.get(key, 0) + int(e[5])
    for o in orders:
        assert len(o) == 13, o
        client, oid, status, done, left, qty = o[1], o[2], o[3], int(o[4]), int(o[5]), int(o[7])
        assert done + left == qty, o
        assert done == filled.get((client, oid), 0), o
        assert status in ('Inactive', 'PreSubmitted', 'Submitted', 'Filled', 'Cancelled'), o
        assert (status == 'Filled') == (left == 0), o

    # Still serving: a fresh client gets the handshake and its ids.
    s = socket.create_connection(('127.0.0.1', port), timeout=5)
    s.sendall(fields(37, 99))
    data = b''
    while data.count(b'\0') < 2 + 3 + 3:
        chunk = s.recv(1 << 16)
        assert chunk, 'closed'
        data += chunk
    assert data.startswith(b'39\0'), data[:20]
    s.close()
    command('quit')
    proc.wait(timeout=10)
    print('ok: %d orders, %d fills' % (len(orders), len(execs)))


if __name__ == '__main__':
    main()
