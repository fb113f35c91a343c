#!/usr/bin/python3
"""WebSocket conformance in the spirit of the Autobahn test suite: raw
frames against the test host's command server, one expected result per
case, grouped as handshake, framing sizes, ping/pong, reserved bits,
opcodes, fragmentation, UTF-8 and close."""
import socket
import time
import unittest

import harness
from wsraw import WsHostTestCase, accept_value, frame, log_mark, upgrade_request, KEY

LIMIT = 0x1FFFFF  # receive buffer of 0x200000 less the text terminator


def echo_bin(payload):
    return b"\x06" + payload


def observe(client, timeout=10):
    """What the server does next: ('frame', opcode, payload, header size),
    ('closed',) or ('silent',)."""
    try:
        fin, op, payload, size = client.read_frame(timeout)
        return ("frame", op, payload, size)
    except socket.timeout:
        return ("silent",)
    except Exception:
        return ("closed",)


def close_then_gone(client):
    got = observe(client)
    if got[0] == "frame" and got[1] == 8:
        return ("close", got[2], client.closed())
    return got


class Conformance(WsHostTestCase):
    def run_cases(self, group, cases):
        for name, action, expected in cases:
            with self.subTest(group=group, case=name):
                self.assertEqual(action(), expected)

    # -- handshake ---------------------------------------------------------
    def test_handshake(self):
        def answer(request, wait=10):
            c = self.raw(wait + 5)
            c.send(request)
            head = c.read_head(wait)
            if head is None:
                return "closed"
            return head.split("\r\n")[0]

        def rfc():
            c = self.raw()
            c.send(upgrade_request(uri="/chat"))
            head = c.read_head()
            return ("Sec-WebSocket-Accept: %s\r\n" % accept_value(KEY) in head,
                    "WebSocket-Location: ws://127.0.0.1/chat\r\n" in head)

        lower = (b"GET / HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                 b"sec-websocket-key: " + KEY.encode() + b"\r\nsec-websocket-version: 13\r\n\r\n")
        cookies = "".join("Cookie: %s\r\n" % ("c" * 2030) for _ in range(7))
        too_much = "".join("Cookie: %s\r\n" % ("c" * 2030) for _ in range(9))

        def silent_first():
            accepted = lambda: self.runtime.log_text().count("new client ")
            # Every accept before is counted, the mark's own included.
            log_mark(self.runtime, self.ws_port)
            before = accepted()
            silent = self.raw(20)
            self.assertTrue(harness.wait_until(lambda: accepted() > before), "the silent one is accepted first")
            start = time.monotonic()
            status = answer(upgrade_request(), wait=15)
            return status, time.monotonic() - start < 10, silent.closed(10)

        self.run_cases("handshake", [
            ("RFC 6455 example key and location", rfc, (True, True)),
            ("header names in lower case", lambda: answer(lower), "HTTP/1.1 101 Switching Protocols"),
            ("any version text", lambda: answer(upgrade_request().replace(b"Version: 13", b"Version: 8")),
             "HTTP/1.1 101 Switching Protocols"),
            ("no Sec-WebSocket-Version", lambda: answer(upgrade_request().replace(b"Sec-WebSocket-Version: 13\r\n", b"")),
             "closed"),
            ("no Host", lambda: answer(upgrade_request().replace(b"Host: 127.0.0.1\r\n", b"")), "closed"),
            ("Host with a control character", lambda: answer(upgrade_request(host="a\x01b")), "closed"),
            ("POST", lambda: answer(upgrade_request().replace(b"GET", b"POST", 1)), "closed"),
            ("head near 16 KiB", lambda: answer(upgrade_request(extra=cookies)), "HTTP/1.1 101 Switching Protocols"),
            ("head over 16 KiB", lambda: answer(upgrade_request(extra=too_much)), "closed"),
            ("line over 2 KiB", lambda: answer(upgrade_request(extra="Cookie: %s\r\n" % ("c" * 2100))), "closed"),
            ("origin of the HTTP server", lambda: answer(upgrade_request(extra="Origin: %s\r\n" % self.origin())),
             "HTTP/1.1 101 Switching Protocols"),
            ("origin of another port", lambda: answer(upgrade_request(extra="Origin: http://127.0.0.1:1\r\n")),
             "HTTP/1.1 403 Forbidden"),
            ("origin of another host", lambda: answer(upgrade_request(
                extra="Origin: http://evil.example:%d\r\n" % self.http_port)), "HTTP/1.1 403 Forbidden"),
            ("origin null", lambda: answer(upgrade_request(extra="Origin: null\r\n")), "HTTP/1.1 403 Forbidden"),
            ("a silent client does not hold the accepts", silent_first,
             ("HTTP/1.1 101 Switching Protocols", True, True)),
        ])

    # -- framing sizes -----------------------------------------------------
    def test_framing_sizes(self):
        def echo(n):
            c = self.connected()
            payload = echo_bin(bytes((i * 7) & 255 for i in range(n - 1)) if n < 70000 else b"z" * (n - 1))
            c.send(frame(2, payload))
            got = observe(c, 20)
            return (got[0], got[1], got[2] == payload, got[3]) if got[0] == "frame" else got

        def server_size(n):
            c = self.connected()
            got = c.ask(1, "size %d" % n)
            return got[1], len(got[2]), got[3]

        def empty_text():
            c = self.connected()
            c.send(frame(1, b""))
            return observe(c, 0.5), c.ask(1, "echo still")[2]

        def past_limit():
            c = self.connected()
            try:
                c.send(frame(2, b"\x06" + b"p" * LIMIT))
            except OSError:
                return ("closed",)  # closed while the frame was still being sent
            return observe(c, 20)

        cases = [("empty text", empty_text, (("silent",), b"still"))]
        for n, header in ((1, 2), (125, 2), (126, 4), (127, 4), (65535, 4), (65536, 10), (LIMIT, 10)):
            cases.append(("binary of %d bytes" % n, lambda n=n: echo(n), ("frame", 2, True, header)))
        for n, header in ((125, 2), (126, 4), (65535, 4), (65536, 10)):
            cases.append(("server text of %d bytes" % n, lambda n=n: server_size(n), (1, n, header)))
        cases.append(("one past the limit", past_limit, ("closed",)))
        self.run_cases("framing sizes", cases)

    # -- ping / pong -------------------------------------------------------
    def test_ping_pong(self):
        def ping(payload):
            c = self.connected()
            got = c.ask(9, payload)
            return got[1], got[2]

        def control_refused(opcode, payload, fin=True):
            # A protocol error: the connection closes and nothing answers it.
            c = self.connected()
            try:
                c.send(frame(opcode, payload, fin=fin))
            except OSError:
                pass  # closed before all of it was sent
            return observe(c)

        def pong_ignored():
            c = self.connected()
            c.send(frame(10, b"unsolicited"))
            return observe(c, 0.5), c.ask(1, "echo alive")[2]

        self.run_cases("ping/pong", [
            ("ping with 5 bytes", lambda: ping(b"12345"), (10, b"12345")),
            ("empty ping", lambda: ping(b""), (10, b"")),
            ("ping with 125 bytes", lambda: ping(b"p" * 125), (10, b"p" * 125)),
            ("unsolicited pong", pong_ignored, (("silent",), b"alive")),
            ("ping with 126 bytes", lambda: control_refused(9, b"p" * 126), ("closed",)),
            ("ping with 65536 bytes", lambda: control_refused(9, b"p" * 65536), ("closed",)),
            ("ping without FIN", lambda: control_refused(9, b"12345", fin=False), ("closed",)),
            ("pong with 126 bytes", lambda: control_refused(10, b"p" * 126), ("closed",)),
            ("close with 126 bytes", lambda: control_refused(8, b"\x03\xe8" + b"r" * 124), ("closed",)),
        ])

    # -- reserved bits -----------------------------------------------------
    def test_reserved_bits(self):
        def with_rsv(rsv):
            c = self.connected()
            c.send(frame(1, "echo bits", rsv=rsv))
            got = observe(c)
            return got[:3]

        self.run_cases("reserved bits", [
            ("RSV%d set: ignored" % bit, lambda rsv=rsv: with_rsv(rsv), ("frame", 1, b"bits"))
            for bit, rsv in ((1, 4), (2, 2), (3, 1), (7, 7))
        ])

    # -- opcodes -----------------------------------------------------------
    def test_opcodes(self):
        def send_and_observe(opcode, payload):
            c = self.connected()
            c.send(frame(opcode, payload))
            return close_then_gone(c)

        def text_throw():
            c = self.connected()
            return c.ask(1, "throw")[2], c.ask(1, "echo after")[2]

        self.run_cases("opcodes", [
            ("reserved data opcode 3", lambda: send_and_observe(3, b"x"), ("closed",)),
            ("reserved data opcode 7", lambda: send_and_observe(7, b"x"), ("closed",)),
            ("reserved control opcode 11", lambda: send_and_observe(11, b"x"), ("closed",)),
            ("reserved control opcode 15", lambda: send_and_observe(15, b""), ("closed",)),
            ("binary with an unknown code", lambda: send_and_observe(2, b"\x09"), ("closed",)),
            ("empty binary", lambda: send_and_observe(2, b""), ("closed",)),
            ("binary handler throws", lambda: send_and_observe(2, b"\x07"), ("closed",)),
            ("text handler throws", text_throw, (b"ERROR: test failure", b"after")),
            ("unknown text command", lambda: self.connected().ask(1, "nothing")[2], b"ERROR: Invalid Command"),
        ])

    # -- fragmentation -----------------------------------------------------
    def test_fragmentation(self):
        def sequence(frames, reads=1):
            c = self.connected()
            c.send(b"".join(frames))
            out = []
            for _ in range(reads):
                got = observe(c)
                out.append(got[1:3] if got[0] == "frame" else got)
            return out

        def then_alive(frames):
            c = self.connected()
            c.send(b"".join(frames))
            return observe(c, 0.5), c.ask(1, "echo alive")[2]

        self.run_cases("fragmentation", [
            ("text in three fragments", lambda: sequence(
                [frame(1, "echo ", fin=False), frame(0, "Hello ", fin=False), frame(0, "world")]),
             [(1, b"Hello world")]),
            ("binary in two fragments", lambda: sequence(
                [frame(2, b"\x06ab", fin=False), frame(0, b"cd")]), [(2, b"\x06abcd")]),
            ("ping between fragments", lambda: sequence(
                [frame(1, "echo a", fin=False), frame(9, "mid"), frame(0, "b")], 2), [(10, b"mid"), (1, b"ab")]),
            ("pong between fragments", lambda: sequence(
                [frame(1, "echo a", fin=False), frame(10, "x"), frame(0, "b")]), [(1, b"ab")]),
            ("close between fragments", lambda: close_then_gone_after(
                self, [frame(1, "echo a", fin=False), frame(8, b"\x03\xe8")]), ("close", b"", True)),
            ("continuation first", lambda: then_alive([frame(0, "orphan")]), (("silent",), b"alive")),
            ("new message inside a fragmented one", lambda: then_alive(
                [frame(1, "echo a", fin=False), frame(1, "echo b")]), (("silent",), b"alive")),
            ("empty fragments", lambda: sequence(
                [frame(1, "echo e", fin=False), frame(0, "", fin=False), frame(0, "")]), [(1, b"e")]),
        ])

    # -- UTF-8 -------------------------------------------------------------
    def test_utf8(self):
        def text(frames):
            c = self.connected()
            c.send(b"".join(frames))
            return close_then_gone(c)

        greek = "κόσμε".encode()
        self.run_cases("UTF-8", [
            ("valid multi-byte text", lambda: text([frame(1, b"echo " + greek)])[:3], ("frame", 1, greek)),
            ("character split over fragments", lambda: text(
                [frame(1, b"echo \xce", fin=False), frame(0, b"\xba")])[:3], ("frame", 1, "κ".encode())),
            ("invalid byte", lambda: text([frame(1, b"echo \xff")]), ("close", b"\x03\xef", True)),
            ("overlong form", lambda: text([frame(1, b"echo \xc0\xaf")]), ("close", b"\x03\xef", True)),
            ("surrogate", lambda: text([frame(1, b"echo \xed\xa0\x80")]), ("close", b"\x03\xef", True)),
            ("past U+10FFFF", lambda: text([frame(1, b"\xf4\x90\x80\x80")]), ("close", b"\x03\xef", True)),
            ("cut off at the end", lambda: text(
                [frame(1, b"echo ok", fin=False), frame(0, b"\xe2\x82")]), ("close", b"\x03\xef", True)),
        ])

    # -- close -------------------------------------------------------------
    def test_close(self):
        def close_with(payload):
            c = self.connected()
            c.send(frame(8, payload))
            return close_then_gone(c)

        def cut_mid_frame():
            c = self.connected()
            c.send(frame(2, b"\x06" + b"q" * 99)[:40])
            c.sock.shutdown(socket.SHUT_WR)
            return c.closed()

        self.run_cases("close", [
            ("close 1000", lambda: close_with(b"\x03\xe8"), ("close", b"", True)),
            ("close without status", lambda: close_with(b""), ("close", b"", True)),
            ("close with a reason", lambda: close_with(b"\x03\xe8bye"), ("close", b"", True)),
            ("frame cut off", cut_mid_frame, True),
        ])


def close_then_gone_after(test, frames):
    c = test.connected()
    c.send(b"".join(frames))
    return close_then_gone(c)


if __name__ == "__main__":
    unittest.main()
