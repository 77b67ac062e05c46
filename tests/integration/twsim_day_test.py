#!/usr/bin/env python3
"""A day at IB, driven through twsim's control port with a raw client:
IB's servers away and back with a fill held back meanwhile (1102, and 1101
when data is lost), a restart that keeps the book and the ids and loses the
untransmitted order, a port reset, and the calendar.

    twsim_day_test.py path/to/twsim
"""
import socket
import subprocess
import sys


def fields(*values):
    return b''.join(str(v).encode() + b'\0' for v in values)


def place_order(order_id, quantity, limit, transmit=1):
    # Message 3, version 25, 69 fields after the header (server version 39).
    msg = [3, 25, order_id, 'IBM', 'STK', '', 0.0, '', '', 'SMART', '', 'USD', '',
           'BUY', quantity, 'LMT', limit, 0.0, 'DAY', '', '', 'O', 0, '', transmit, 0, 0, 0, 0, 0, 0, 0,
           '', 0, '', '', '', '', '', '', 0, '', 1, '', '', 0, '', '', 1, 1, '', 0, '', '', '', '', '', 0, '', '', '',
           '', 0, '', '', '', '', '', '', '', 0]
    assert len(msg) == 71
    return fields(*msg)


REQ_OPEN_ORDERS = fields(5, 1)
REQ_EXECUTIONS = fields(7, 2, 0, '', '', '', '', '', '')
REQ_CURRENT_TIME = fields(49, 1)
EXEC_ID = b'0000e0d5.'  # only execution details carry it
IB_LOST = fields(1100, 'Connectivity between IB and Trader Workstation has been lost')
IB_BACK = fields(1102, 'Connectivity between IB and TWS has been restored- data maintained.')
IB_BACK_DATA_LOST = fields(1101, 'Connectivity between IB and TWS has been restored- data lost.')


class Client:
    """The client's side of the wire, raw: what arrived is kept as bytes."""

    def __init__(self, port, client_id):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=20)
        self.data = b''
        self.sock.sendall(fields(37))
        assert self.field() == '39'
        self.field()  # connection time
        self.sock.sendall(fields(client_id))
        assert [self.field() for _ in range(3)][0] == '9'
        self.next_id = self.last_field
        assert [self.field() for _ in range(3)] == ['15', '1', 'DU1234567']
        self.data = b''

    def more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError('closed')
        self.data += chunk

    def field(self):
        while b'\0' not in self.data:
            self.more()
        value, self.data = self.data.split(b'\0', 1)
        self.last_field = value.decode()
        return self.last_field

    def until(self, marker):
        """Everything up to and including `marker`, taken from what arrived."""
        while marker not in self.data:
            self.more()
        end = self.data.index(marker) + len(marker)
        got, self.data = self.data[:end], self.data[end:]
        return got

    def ask(self, *requests):
        """Sends the requests and returns what came before the answer to a later current-time request."""
        self.sock.sendall(b''.join(requests) + REQ_CURRENT_TIME)
        return self.until(fields(49, 1))


def main():
    proc = subprocess.Popen([sys.argv[1], '--port', '0', '--control-port', '0', '--no-stdin', '--day-seconds', '3600'],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(proc.stdout.readline())
        control = socket.create_connection(('127.0.0.1', int(proc.stdout.readline().split()[1])), timeout=20)
        replies = control.makefile('r')

        def command(line):
            control.sendall((line + '\n').encode())
            lines = []
            while True:
                reply = replies.readline().rstrip('\n')
                assert reply, 'twsim ended during %r' % line
                if reply == 'ok' or reply.startswith('error:'):
                    assert reply == 'ok', (line, reply)
                    return lines
                lines.append(reply)

        def book_orders():
            return [' '.join(l.split()[:6]) for l in command('book') if l.startswith('order ')]

        assert command('calendar')[0].startswith('day 0 Mon 09:3'), command('calendar')
        command('walk off')
        command('price IBM 50')
        client = Client(port, 0)
        assert client.next_id == '1'
        client.ask(place_order(1, 10, 49), place_order(2, 5, 40, transmit=0))

        # IB's servers away: the fill happens at IB, its reports wait.
        command('ibreset 3600')
        client.until(IB_LOST)
        command('price IBM 48.5')
        assert book_orders()[0] == 'order 0 1 Filled 10 0'
        meanwhile = client.ask(REQ_OPEN_ORDERS, REQ_EXECUTIONS)
        assert EXEC_ID not in meanwhile and b'Filled' not in meanwhile, meanwhile
        command('ibreset 0')
        after = client.until(IB_BACK)
        assert after.index(EXEC_ID) < after.index(b'1102\0'), after
        assert b'\0Filled\0' in after

        # Data lost, at the end of its own time.
        command('price IBM 60')
        command('ibreset 0.2 --data-lost')
        client.until(IB_LOST)
        client.until(IB_BACK_DATA_LOST)

        # A restart: sockets and port closed; the book, fills and ids kept; the untransmitted order gone.
        command('restart 3600')
        try:
            client.until(b'never')
            raise AssertionError('the connection stayed open')
        except (EOFError, ConnectionResetError):
            pass
        try:
            socket.create_connection(('127.0.0.1', port), timeout=5).close()
            raise AssertionError('the port stayed open')
        except ConnectionRefusedError:
            pass
        assert book_orders() == ['order 0 1 Filled 10 0'], book_orders()
        command('refuse off')
        client = Client(port, 0)
        assert client.next_id == '3', client.next_id
        answer = client.ask(REQ_OPEN_ORDERS, REQ_EXECUTIONS)
        assert EXEC_ID in answer and b'LMT' not in answer, answer

        # The port reset: 1300, then the connection closes.
        command('portreset')
        client.until(fields(1300) + b'TWS socket port has been reset')
        try:
            client.until(b'never')
            raise AssertionError('the connection stayed open')
        except (EOFError, ConnectionResetError):
            pass
        command('quit')
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    print('ok')


if __name__ == '__main__':
    main()
