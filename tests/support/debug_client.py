#!/usr/bin/env python3
"""A client of the plug-in's debug server for the main job's test: connects to 127.0.0.1 only,
sends ping, status, wait 2, frametimes, peek, shot NAME, drawstats, rdcapture (no graphics
debugger runs) and, on a second connection, a web page's request line, and checks every reply. Prints one line per step; exits 1 at the first
reply that is not the expected one.

Usage: debug_client.py PORT SHOT_PATH PEEK_ADDR PEEK_HEX
  PORT       the server's port (MOVRA_DEBUG_PORT of the game)
  SHOT_PATH  the shot's path below the game's working folder (out/...)
  PEEK_ADDR  a guest address whose bytes the stream stored, PEEK_HEX those bytes in hex
"""
import json
import socket
import sys
import time

HOST = "127.0.0.1"


def fail(message):
    print("debug_client: FAILED: " + message, flush=True)
    sys.exit(1)


def connect(port, seconds):
    """Connects once the game listens (it starts the server while it starts its GPU)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            s = socket.create_connection((HOST, port), timeout=5)
            s.settimeout(60)
            return s
        except OSError as error:
            if time.monotonic() > deadline:
                fail("no debug server on %s:%d (%s)" % (HOST, port, error))
            time.sleep(0.2)


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode("utf-8", "replace")

    def ask(self, command):
        self.sock.sendall(command.encode() + b"\n")
        text = self.line()
        if text is None:
            fail("%r: the server closed the connection" % command)
        try:
            reply = json.loads(text)
        except ValueError:
            fail("%r: reply is no JSON: %r" % (command, text))
        print("debug_client: %s -> %s" % (command, text), flush=True)
        return reply


def expect_ok(reply, command):
    if reply.get("ok") is not True:
        fail("%r answered %r" % (command, reply))


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        sys.exit(2)
    port = int(sys.argv[1])
    shot_path, peek_addr, peek_hex = sys.argv[2], sys.argv[3], sys.argv[4]

    c = Connection(connect(port, 90))
    reply = c.ask("ping")
    if reply != {"ok": True}:
        fail("ping answered %r" % reply)

    status = c.ask("status")
    expect_ok(status, "status")
    for member in ("frame", "fps", "draws"):
        if not isinstance(status.get(member), int):
            fail("status lacks the number %s: %r" % (member, status))

    waited = c.ask("wait 2")
    expect_ok(waited, "wait 2")
    if not waited.get("frame", 0) >= status["frame"] + 2:
        fail("wait 2 answered frame %r after status frame %d" % (waited.get("frame"), status["frame"]))

    times = c.ask("frametimes")
    expect_ok(times, "frametimes")
    if times.get("frames", 0) < 1 or not times.get("p50", -1) >= 0:
        fail("frametimes answered %r" % times)

    peeked = c.ask("peek %s %d" % (peek_addr, len(peek_hex) // 2))
    expect_ok(peeked, "peek")
    if peeked.get("hex", "").lower() != peek_hex.lower():
        fail("peek %s answered %r, not %s" % (peek_addr, peeked, peek_hex))

    shot = c.ask("shot " + shot_path)
    expect_ok(shot, "shot")
    if shot.get("path") != shot_path or not isinstance(shot.get("frame"), int):
        fail("shot answered %r" % shot)

    pairs = c.ask("drawstats")
    expect_ok(pairs, "drawstats")
    items = pairs.get("pairs")
    if not isinstance(items, list) or any(
            not isinstance(item.get("draws"), int) or item["draws"] < 1
            or len(item.get("vs", "")) != 16 or len(item.get("ps", "")) != 16
            for item in items):
        fail("drawstats answered %r" % pairs)

    captured = c.ask("rdcapture")
    if captured != {"ok": False, "error": "not running under RenderDoc"}:
        fail("rdcapture answered %r" % captured)

    # A web page's request sent to the port: answered with one error line, then closed, and
    # the command behind it is not run.
    web = Connection(connect(port, 10))
    web.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nping\n")
    first = web.line()
    if first != '{"ok":false,"error":"unknown command: get"}':
        fail("the request line answered %r" % first)
    rest = web.line()
    if rest is not None:
        fail("the connection stayed open after the request line: %r" % rest)
    print("debug_client: GET / HTTP/1.1 -> %s, closed" % first, flush=True)

    # The first connection still works.
    reply = c.ask("ping")
    if reply != {"ok": True}:
        fail("ping after the request line answered %r" % reply)
    c.sock.close()
    print("debug_client: all replies as expected", flush=True)


if __name__ == "__main__":
    main()
