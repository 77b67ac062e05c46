"""Pieces the Python benchmarks share: a relay between ordrelay and twsim
that notes when a marked chunk from twsim is handed on, and a process's
resident size."""
import socket
import threading
import time


class Relay:
    """Forwards each TCP connection between ordrelay and twsim; notes, by
    `clock`, the time at which each chunk from twsim holding `marker` is
    handed on (in `sent`), and then forgets the marker."""

    def __init__(self, target_port, clock=time.monotonic):
        self.target = target_port
        self.clock = clock
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(('127.0.0.1', 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.marker = None
        self.sent = []  # times
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.server.accept()
            upstream = socket.create_connection(('127.0.0.1', self.target))
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.pump, args=(client, upstream, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, True), daemon=True).start()

    def pump(self, source, sink, down):
        while True:
            data = source.recv(65536)
            if not data:
                sink.close()
                return
            marker = self.marker
            stamp = down and marker is not None and marker in data
            t = self.clock() if stamp else 0
            sink.sendall(data)
            if stamp:
                self.sent.append(t)
                self.marker = None


def rss_kb(pid, gone=None):
    """VmRSS of a process in KiB. A process that is gone raises, unless
    `gone` gives the value to answer instead."""
    try:
        with open('/proc/%d/status' % pid) as f:
            return next(int(line.split()[1]) for line in f if line.startswith('VmRSS:'))
    except (OSError, StopIteration):
        if gone is None:
            raise
        return gone
