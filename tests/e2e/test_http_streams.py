#!/usr/bin/python3
"""Raw sockets against the HTTP server: pipelined requests, bodies, heads
that are too long or malformed, readers that never read."""
import socket
import time
import unittest

import harness

GET_INDEX = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


class Streams(harness.HostTestCase):
    def setUp(self):
        super().setUp()
        with open(self.runtime.webroot + "/one.txt", "wb") as f:
            f.write(b"one")
        with open(self.runtime.webroot + "/two.txt", "wb") as f:
            f.write(b"two")

    def assert_ok(self, answer, body):
        self.assertIsNotNone(answer, "no answer")
        self.assertTrue(answer[0].startswith(b"HTTP/1.1 200 OK\r\n"), answer[0])
        self.assertEqual(answer[1], body)

    def test_pipelined_requests_are_all_answered_in_order(self):
        with self.client() as c:
            c.send(b"GET /one.txt HTTP/1.1\r\n\r\nGET /two.txt HTTP/1.1\r\n\r\n"
                   b"GET /one.txt HTTP/1.1\r\n\r\n")
            self.assert_ok(c.read_response(), b"one")
            self.assert_ok(c.read_response(), b"two")
            self.assert_ok(c.read_response(), b"one")
            # A request split across packets, the next one starting in the same
            # packet; each piece is read by the server before the next comes.
            c.send(b"GET /two.txt HT")
            self.assertTrue(c.wait_read_by_peer())
            c.send(b"TP/1.1\r\n\r\nGET /one")
            self.assert_ok(c.read_response(), b"two")
            self.assertTrue(c.wait_read_by_peer())
            c.send(b".txt HTTP/1.1\r\n\r\n")
            self.assert_ok(c.read_response(), b"one")

    def test_body_is_read_and_dropped(self):
        body = b"GET /two.txt HTTP/1.1\r\n\r\n"
        with self.client() as c:
            c.send(b"GET /one.txt HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body +
                   b"GET /one.txt HTTP/1.1\r\n\r\n")
            self.assert_ok(c.read_response(), b"one")
            self.assert_ok(c.read_response(), b"one")
            self.assertTrue(c.nothing_within(0.5))

    def test_body_arriving_later_and_in_pieces(self):
        big = b"x" * 100000
        with self.client() as c:
            c.send(b"GET /one.txt HTTP/1.1\r\ncontent-length: %d\r\n\r\n" % len(big))
            self.assertTrue(c.wait_read_by_peer())
            for i in range(0, len(big), 7000):
                c.send(big[i:i + 7000])
            c.send(GET_INDEX.replace(b"/", b"/two.txt", 1))
            self.assert_ok(c.read_response(), b"one")
            self.assert_ok(c.read_response(), b"two")

    def test_post_with_a_body_gets_400_and_is_closed(self):
        with self.client() as c:
            body = b"GET /one.txt HTTP/1.1\r\n\r\n"
            c.send(b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            head, body = c.read_response()
            self.assertTrue(head.startswith(b"HTTP/1.1 400 ERROR\r\n"))
            self.assertIn(b"Metod Not Supported", body)
            self.assertTrue(c.closed_by_peer())

    def test_over_long_head_is_dropped_unanswered(self):
        with self.client() as c:
            c.send(b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n")
            self.assertTrue(c.nothing_within(1.0))
            # The stream is back in step after the long head's blank line.
            c.send(b"GET /one.txt HTTP/1.1\r\n\r\n")
            self.assert_ok(c.read_response(), b"one")

    def test_over_long_head_with_a_body_closes_the_connection(self):
        body = b"GET /two.txt HTTP/1.1\r\n\r\n"
        with self.client() as c:
            c.send(b"POST / HTTP/1.1\r\nX-Long: " + b"a" * 20000 +
                   b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            self.assertTrue(c.closed_by_peer())

    def test_head_of_16383_bytes_is_read(self):
        start = b"GET /one.txt HTTP/1.1\r\nX: "
        end = b"\r\n\r\n"
        head = start + b"a" * (16383 - len(start) - len(end)) + end
        with self.client() as c:
            c.send(head)
            self.assert_ok(c.read_response(), b"one")
            c.send(head[:-1] + b"a\r\n\r\n")  # 16384 bytes
            self.assertTrue(c.nothing_within(1.0))

    def test_malformed_heads_are_dropped_and_the_connection_stays(self):
        for head in (b"GET /\r\n\r\n", b"GET / HTTP/1.1\r\nNoColon\r\n\r\n",
                     b"GET / HTTP/1.1\r\n: x\r\n\r\n"):
            with self.subTest(head=head):
                with self.client() as c:
                    c.send(head)
                    self.assertTrue(c.nothing_within(0.5))
                    c.send(b"GET /one.txt HTTP/1.1\r\n\r\n")
                    self.assert_ok(c.read_response(), b"one")

    def test_requests_behind_a_malformed_head_in_the_same_packet_are_answered(self):
        for malformed in (b"GET / HTTP/1.1\r\nNoColon\r\n\r\n", b"GET /\r\n\r\n", b"\r\n\r\n",
                          b"GET\t/\tHTTP/1.1\r\n\r\n"):
            with self.subTest(head=malformed):
                with self.client() as c:
                    c.send(malformed + b"GET /one.txt HTTP/1.1\r\n\r\n")
                    self.assert_ok(c.read_response(), b"one")

    def test_readers_that_never_read_a_large_file_hold_little_memory(self):
        size = 32 << 20
        with open(self.runtime.webroot + "/large.bin", "wb") as f:
            f.truncate(size)
        before = self.host.rss_bytes()
        clients = [self.client() for _ in range(8)]
        try:
            for c in clients:
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.send(b"GET /large.bin HTTP/1.1\r\n\r\n")
            # Once every request is being answered, for a while: a server that
            # read the whole file first holds 8 times its size.
            self.assertTrue(harness.wait_until(
                lambda: self.runtime.log_text().count("GET /large.bin\n") == 8))
            deadline = time.monotonic() + 2
            grown = 0
            while time.monotonic() < deadline:
                grown = max(grown, self.host.rss_bytes() - before)
                time.sleep(0.05)
            self.assertLess(grown, size, "resident memory grew by %d bytes" % grown)
        finally:
            for c in clients:
                c.close()

    def test_header_without_value_and_repeated_headers_are_accepted(self):
        with self.client() as c:
            c.send(b"GET /one.txt HTTP/1.1\r\nX-Empty:\r\nA: 1\r\nA: 2\r\n\r\n")
            self.assert_ok(c.read_response(), b"one")

    def test_unreadable_framing_closes_the_connection(self):
        for head in (b"GET /one.txt HTTP/1.1\r\nContent-Length: ten\r\n\r\n",
                     b"GET /one.txt HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                     b"GET /one.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"1a\r\nGET /two.txt HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
                     b"GET /one.txt\x00.png HTTP/1.1\r\n\r\n",
                     b"GET /one.txt HTTP/1.1\r\nX: a\x00b\r\n\r\n"):
            with self.subTest(head=head):
                with self.client() as c:
                    c.send(head)
                    self.assertTrue(c.closed_by_peer())

    def test_peer_closing_inside_a_head_leaves_the_server_serving(self):
        with self.client() as c:
            c.send(b"GET /one.txt HTTP/1.1\r\nHost:")
        with self.client() as c:
            c.send(b"GET /two.txt HTTP/1.1\r\n\r\n")
            self.assert_ok(c.read_response(), b"two")


if __name__ == "__main__":
    unittest.main()
