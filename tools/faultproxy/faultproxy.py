#!/usr/bin/env python3
"""Fault-injecting TCP proxy for loopback tests.

Sits between Ordrelay and a TWS (or twsim) and forwards bytes in both
directions, optionally damaging the stream on the way: one-byte or random
chunks, delays, stalls, half-close, reset (SO_LINGER 0), and a cut after
byte k. Directions: "up" is client -> server, "down" is server -> client.

Usage:
  faultproxy.py --listen 0 --target 127.0.0.1:7496 [--seed S]
The first line on stdout is the listening port. Commands are read from
stdin, one per line, and answered with one line ("ok ..." or "error ...");
they apply to the current and every later connection until changed:
  chunk <up|down|both> <whole|one|random>   how writes are split
  delay <up|down|both> <ms>                 pause before each forwarded write
  stall <up|down|both> <ms>                 hold that direction for ms, once
  cut <up|down|both> <k> [any|mid|end]      close both sides after k more bytes;
                                            mid: then go on to the first cut point
                                            whose last byte is not NUL (inside a
                                            field, so inside a message); end: to the
                                            first point right after a NUL (a field
                                            boundary)
  cutat <up|down|both> <offset> [any|mid|end]  the same at an absolute byte offset
                                            of the connection's stream
  halfclose <up|down>                       shut down writing in that direction
  reset                                     abort every connection (RST)
  drop                                      close every connection (FIN)
  refuse <on|off>                           refuse (close at once) new clients
  stats                                     "ok conns=N up=B down=B cuts=C mid=M end=E"
                                            (cuts made, of them inside a field, of
                                            them right after a NUL)
  quit
"""
import argparse
import asyncio
import random
import socket
import struct
import sys

DIRS = ("up", "down")


class Rules:
    def __init__(self):
        self.chunk = {"up": "whole", "down": "whole"}
        self.delay = {"up": 0, "down": 0}
        self.refuse = False


class Pipe:
    """One direction of one proxied connection."""

    def __init__(self, conn, direction, reader, writer):
        self.conn = conn
        self.direction = direction
        self.reader = reader
        self.writer = writer
        self.cut_after = None
        self.cut_mode = "any"
        self.stall_ms = 0
        self.count = 0  # bytes read from this direction so far

    def cut_point(self, data):
        """Where to cut inside `data` (number of bytes still to forward), or None."""
        if self.cut_after is None or self.cut_after > len(data):
            return None
        i = self.cut_after
        if self.cut_mode == "mid":
            # Last forwarded byte must be a field byte, not the terminator.
            i = max(i, 1)
            while i <= len(data) and data[i - 1] == 0:
                i += 1
        elif self.cut_mode == "end":
            i = max(i, 1)
            while i <= len(data) and data[i - 1] != 0:
                i += 1
        if i > len(data):
            # Not in this piece: look again from the start of the next one.
            self.cut_after = 0
            return None
        return i

    async def run(self):
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                self.count += len(data)
                if self.cut_after is not None:
                    at = self.cut_point(data)
                    if at is not None:
                        await self.forward(data[:at])
                        self.conn.proxy.note_cut(data[at - 1] if at else None)
                        self.conn.abort(graceful=True)
                        return
                    if self.cut_after:
                        self.cut_after -= len(data)
                await self.forward(data)
            # Peer finished writing: pass the half-close on.
            if self.writer.can_write_eof():
                self.writer.write_eof()
        except asyncio.CancelledError:
            pass
        except (ConnectionError, OSError):
            # A peer went away with a reset (a killed client with unread
            # data does that): nothing more can pass, so the other side is
            # closed too instead of waiting for bytes that never come.
            self.conn.abort(graceful=True)

    async def forward(self, data):
        proxy = self.conn.proxy
        if self.stall_ms:
            ms, self.stall_ms = self.stall_ms, 0
            await asyncio.sleep(ms / 1000)
        mode = proxy.rules.chunk[self.direction]
        pieces = [data]
        if mode == "one":
            pieces = [data[i:i + 1] for i in range(len(data))]
        elif mode == "random":
            pieces, i = [], 0
            while i < len(data):
                n = proxy.rng.randint(1, max(1, min(len(data) - i, 64)))
                pieces.append(data[i:i + n])
                i += n
        for piece in pieces:
            if proxy.rules.delay[self.direction]:
                await asyncio.sleep(proxy.rules.delay[self.direction] / 1000)
            self.writer.write(piece)
            await self.writer.drain()
            proxy.bytes[self.direction] += len(piece)


class Connection:
    def __init__(self, proxy, c_reader, c_writer, s_reader, s_writer):
        self.proxy = proxy
        self.writers = (c_writer, s_writer)
        self.pipes = {
            "up": Pipe(self, "up", c_reader, s_writer),
            "down": Pipe(self, "down", s_reader, c_writer),
        }
        self.tasks = []

    async def run(self):
        self.tasks = [asyncio.ensure_future(p.run()) for p in self.pipes.values()]
        await asyncio.gather(*self.tasks, return_exceptions=True)
        self.close_writers()

    def close_writers(self):
        for w in self.writers:
            try:
                w.close()
            except Exception:
                pass

    def abort(self, graceful):
        for w in self.writers:
            sock = w.get_extra_info("socket")
            if not graceful and sock is not None:
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            try:
                if graceful:
                    w.close()
                else:
                    w.transport.abort()
            except Exception:
                pass
        for t in self.tasks:
            t.cancel()

    def half_close(self, direction):
        w = self.pipes[direction].writer
        if w.can_write_eof():
            w.write_eof()


class Proxy:
    def __init__(self, target_host, target_port, seed):
        self.target = (target_host, target_port)
        self.rules = Rules()
        self.rng = random.Random(seed)
        self.conns = set()
        self.bytes = {"up": 0, "down": 0}
        self.cuts = {"all": 0, "mid": 0, "end": 0}

    def note_cut(self, last_byte):
        self.cuts["all"] += 1
        if last_byte is not None and last_byte != 0:
            self.cuts["mid"] += 1
        elif last_byte == 0:
            self.cuts["end"] += 1

    async def handle(self, c_reader, c_writer):
        if self.rules.refuse:
            c_writer.close()
            return
        try:
            s_reader, s_writer = await asyncio.open_connection(*self.target)
        except OSError:
            c_writer.close()
            return
        conn = Connection(self, c_reader, c_writer, s_reader, s_writer)
        self.conns.add(conn)
        try:
            await conn.run()
        finally:
            self.conns.discard(conn)

    def command(self, line):
        words = line.split()
        if not words:
            return "error empty command"
        cmd, args = words[0], words[1:]

        def dirs(word):
            if word == "both":
                return DIRS
            if word in DIRS:
                return (word,)
            raise ValueError("direction must be up, down or both")

        try:
            if cmd == "chunk":
                if args[1] not in ("whole", "one", "random"):
                    raise ValueError("mode must be whole, one or random")
                for d in dirs(args[0]):
                    self.rules.chunk[d] = args[1]
            elif cmd == "delay":
                for d in dirs(args[0]):
                    self.rules.delay[d] = int(args[1])
            elif cmd == "stall":
                for c in self.conns:
                    for d in dirs(args[0]):
                        c.pipes[d].stall_ms = int(args[1])
            elif cmd in ("cut", "cutat"):
                mode = args[2] if len(args) > 2 else "any"
                if mode not in ("any", "mid", "end"):
                    raise ValueError("cut mode must be any, mid or end")
                k = int(args[1])
                if k < 0:
                    raise ValueError("byte count must not be negative")
                for c in self.conns:
                    for d in dirs(args[0]):
                        pipe = c.pipes[d]
                        pipe.cut_after = max(0, k - pipe.count) if cmd == "cutat" else k
                        pipe.cut_mode = mode
            elif cmd == "halfclose":
                for c in self.conns:
                    for d in dirs(args[0]):
                        c.half_close(d)
            elif cmd == "reset":
                for c in list(self.conns):
                    c.abort(graceful=False)
            elif cmd == "drop":
                for c in list(self.conns):
                    c.abort(graceful=True)
            elif cmd == "refuse":
                self.rules.refuse = args[0] == "on"
            elif cmd == "stats":
                return "ok conns=%d up=%d down=%d cuts=%d mid=%d end=%d" % (
                    len(self.conns), self.bytes["up"], self.bytes["down"],
                    self.cuts["all"], self.cuts["mid"], self.cuts["end"])
            elif cmd == "quit":
                return None
            else:
                return "error unknown command " + cmd
        except (IndexError, ValueError) as e:
            return "error " + (str(e) or "missing argument")
        return "ok"


async def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", type=int, default=0)
    ap.add_argument("--target", required=True, help="host:port")
    ap.add_argument("--seed", type=int, default=1)
    opts = ap.parse_args()
    host, _, port = opts.target.rpartition(":")
    proxy = Proxy(host or "127.0.0.1", int(port), opts.seed)
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", opts.listen)
    print(server.sockets[0].getsockname()[1], flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        answer = proxy.command(line.decode(errors="replace").strip())
        if answer is None:
            break
        print(answer, flush=True)
    server.close()
    for c in list(proxy.conns):
        c.abort(graceful=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
