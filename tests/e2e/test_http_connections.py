#!/usr/bin/python3
"""The HTTP server's connections: the cap of 32, ids freed by the sweep,
threads and descriptors back to their baseline, slow and idle peers closed
so they cannot hold every connection, the connection idle longest closed
to make room for a new one; the ports the test host reports."""
import os
import select
import socket
import time
import unittest

import harness

GET = b"GET /ws.config HTTP/1.1\r\n\r\n"


class Connections(harness.HostTestCase):
    def open_served(self):
        c = self.client()
        c.send(GET)
        answer = c.read_response()
        self.assertIsNotNone(answer)
        self.assertTrue(answer[0].startswith(b"HTTP/1.1 200 OK\r\n"))
        return c

    def test_33rd_connection_is_closed_at_once(self):
        clients = [self.open_served() for _ in range(32)]
        try:
            # Every one answered just now: none has been idle for a second,
            # so none makes room for another.
            assert_no_room_while_fresh(self, clients)
            for c in clients:  # all still served
                c.send(GET)
                self.assertIsNotNone(c.read_response())

            # Once a connection has ended, the next accept sweeps it and its
            # id serves a new connection.
            ended = self.runtime.log_text().count("AsyncReadProcess exit=10101")
            clients.pop(0).close()
            self.assertTrue(harness.wait_until(
                lambda: self.runtime.log_text().count("AsyncReadProcess exit=10101") > ended))
            clients.append(self.open_served())
            self.runtime.wait_log("Close client 0\n")
        finally:
            for c in clients:
                c.close()

    def settle(self):
        """One more connection, closed: its accept sweeps every connection
        that has ended, so afterwards only its own record is left."""
        self.open_served().close()
        time.sleep(0.3)

    def counts(self):
        return self.host.thread_count(), self.host.fd_count()

    def test_threads_and_descriptors_return_to_their_baseline(self):
        self.settle()
        self.settle()
        # On a slow machine the last settling connection may still hold its
        # thread here: the counts come back to the baseline or below it.
        baseline = self.counts()
        for _ in range(2000):
            self.open_served().close()
        self.assertTrue(
            harness.wait_until(lambda: self.settle() or all(n <= b for n, b in zip(self.counts(), baseline)),
                               timeout=60),
            "threads and descriptors %r, baseline %r" % (self.counts(), baseline))

    def test_shutdown_with_connected_peers(self):
        clients = [self.open_served() for _ in range(5)]
        try:
            started = time.monotonic()
            self.assertEqual(self.host.stop(), 0)
            # The peers say nothing: a shutdown that waited for them would
            # take their request time-out, 30 s.
            self.assertLess(time.monotonic() - started, 15)
            for c in clients:
                self.assertTrue(c.closed_by_peer())
        finally:
            for c in clients:
                c.close()


def answer_each(clients):
    """A request on each connection, then each answer."""
    for c in clients:
        c.send(GET)
    for c in clients:
        answer = c.read_response()
        assert answer is not None and answer[0].startswith(b"HTTP/1.1 200 OK\r\n"), answer


# How long a connection must have been idle before it can make room.
MAKES_ROOM_AFTER = 1.0


def wait_idle(since):
    """Lets the connections answered last at since (time.monotonic) become
    idle long enough to make room: the server's rule counts time itself."""
    time.sleep(max(0.0, since + MAKES_ROOM_AFTER + 0.5 - time.monotonic()))


def assert_no_room_while_fresh(test, peers):
    """Answers each of the 32 peers once more, then opens one more
    connection: none has been idle for a second, so the new one is closed at
    once. The server decides at its accept, and the round tells only when
    that came within a second of the first of those answers; a slower round
    (a loaded machine) is run again, the new connection in place of a peer
    closed to make room for it."""
    for _ in range(5):
        mark = len(test.runtime.log_text())
        since = lambda: test.runtime.log_text()[mark:]
        started = time.monotonic()
        answer_each(peers)
        extra = test.client()
        test.assertTrue(harness.wait_until(
            lambda: "ERROR: Too many client\n" in since() or "Close idle client" in since(),
            timeout=60, interval=0.005))
        if time.monotonic() - started < MAKES_ROOM_AFTER:
            with extra:
                test.assertTrue(extra.closed_by_peer())
            test.assertNotIn("Close idle client", since())
            return
        if "Close idle client" not in since():
            extra.close()
            continue
        readable, _, _ = select.select([c.sock for c in peers], [], [], 60)
        test.assertEqual(len(readable), 1, "one peer closed to make room")
        closed = next(i for i, c in enumerate(peers) if c.sock is readable[0])
        test.assertTrue(peers[closed].closed_by_peer())
        peers[closed].close()
        peers[closed] = extra
    test.fail("no round of 32 answers and a connection took less than a second")


def assert_served_now(test):
    with test.client() as c:
        c.send(GET)
        answer = c.read_response()
        test.assertIsNotNone(answer, "closed at once: every connection still held")
        test.assertTrue(answer[0].startswith(b"HTTP/1.1 200 OK\r\n"))


class IdlePeers(harness.HostTestCase):
    """The idle time-out, shortened from 60 s."""
    host_args = ("--idle-timeout-ms", "3000")

    def test_idle_connections_are_closed(self):
        # Half are answered once and then say nothing, half never send a byte.
        peers = []
        try:
            for i in range(32):
                peers.append(self.client())
                if i < 16:
                    peers[-1].send(GET)
                    self.assertIsNotNone(peers[-1].read_response())
            for c in peers:
                self.assertTrue(c.closed_by_peer(timeout=60))
            assert_served_now(self)
        finally:
            for c in peers:
                c.close()


class MakingRoom(harness.HostTestCase):
    """With every connection taken, the one idle longest is closed for a new
    one. An answer that the peer does not read stays in progress (the send
    time-out made long)."""
    host_args = ("--send-timeout-ms", "600000")

    def add_idle_peers(self, peers, count):
        """count more connections, each answered once in turn."""
        for _ in range(count):
            peers.append(self.client())
            answer_each(peers[-1:])

    def make_first_idle_longest(self, peers):
        """Answers every peer but the first again once the first has been
        idle a while. The server counts idleness from when a connection's
        callback returns, after its answer went out: on a loaded machine the
        first peer's may return after the next peer's answer, and only this
        margin makes the first the one idle longest."""
        wait_idle(time.monotonic())
        answer_each(peers[1:])

    def assert_room_made_by(self, oldest):
        """Once the connections are idle long enough, a new request is
        answered at once and the oldest idle connection is closed."""
        wait_idle(time.monotonic())
        code, body = harness.curl(self.url("/ws.config"))
        self.assertEqual((code, body), (0, b"{\"wsport\":0}"))
        self.assertTrue(oldest.closed_by_peer())

    def test_the_connection_idle_longest_is_closed_for_a_new_one(self):
        peers = []
        try:
            self.add_idle_peers(peers, 32)
            self.make_first_idle_longest(peers)
            self.assert_room_made_by(peers[0])
            self.assertTrue(harness.wait_until(lambda: "Close idle client" in self.runtime.log_text()))
            answer_each(peers[1:])
        finally:
            for c in peers:
                c.close()

    def test_a_connection_inside_a_request_or_an_answer_is_not_chosen(self):
        big = 16 << 20
        with open(os.path.join(self.runtime.webroot, "big.bin"), "wb") as f:
            f.write(bytes(big))
        # The three oldest: one has sent half a head, one a request and half
        # of the next (answered, its reader idle), one is being answered a
        # file it does not read yet.
        halfway = self.client()
        halfway.send(b"GET /ws.config HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        pipelined = self.client()
        pipelined.send(GET + b"GET /ws.config HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        self.assertIsNotNone(pipelined.read_response())
        answering = self.client()
        answering.send(b"GET /big.bin HTTP/1.1\r\n\r\n")
        peers = []
        try:
            self.add_idle_peers(peers, 29)
            self.make_first_idle_longest(peers)
            # The oldest of the idle ones makes room; the other three go on.
            self.assert_room_made_by(peers[0])
            for c in (halfway, pipelined):
                c.send(b"\r\n")
                answer = c.read_response()
                self.assertIsNotNone(answer)
                self.assertEqual(answer[1], b"{\"wsport\":0}")
            answer = answering.read_response(timeout=60)
            self.assertIsNotNone(answer)
            self.assertEqual(len(answer[1]), big)
        finally:
            for c in [halfway, pipelined, answering] + peers:
                c.close()

    def test_connections_idle_less_than_a_second_make_no_room(self):
        peers = [self.client() for _ in range(32)]
        try:
            answer_each(peers)
            wait_idle(time.monotonic())
            # Answered again just now: the new connection is closed at once.
            assert_no_room_while_fresh(self, peers)
            answer_each(peers)
        finally:
            for c in peers:
                c.close()


class TricklingPeers(harness.HostTestCase):
    """The request time-out, shortened from 30 s (the idle one made long,
    so that only the request's deadline can close these peers)."""
    host_args = ("--request-timeout-ms", "1000", "--idle-timeout-ms", "600000")

    def test_heads_trickled_past_their_deadline_are_closed(self):
        peers = [self.client() for _ in range(32)]
        try:
            head = b"GET /ws.config HTTP/1.1\r\nX-Slow: " + b"a" * 10000
            open_peers = {c.sock: c for c in peers}
            sent = 0
            deadline = time.monotonic() + 60
            # One byte to each peer every 100 ms, so no wait for a byte ever
            # lasts long, until the server has closed them all.
            while open_peers and time.monotonic() < deadline and sent < len(head):
                for sock in list(open_peers):
                    try:
                        sock.sendall(head[sent:sent + 1])
                    except OSError:
                        del open_peers[sock]
                readable, _, _ = select.select(list(open_peers), [], [], 0.1)
                for sock in readable:
                    if open_peers[sock].closed_by_peer(timeout=1):
                        del open_peers[sock]
                sent += 1
            self.assertEqual(len(open_peers), 0, "%d trickling peers still open" % len(open_peers))
            assert_served_now(self)
        finally:
            for c in peers:
                c.close()


class HostPorts(harness.HostTestCase):
    use_ws = True

    def test_ready_line_names_the_ports_the_servers_got(self):
        self.assertNotEqual(self.http_port, self.ws_port)
        code, body = harness.curl(self.url("/ws.config"))
        self.assertEqual((code, body), (0, b"{\"wsport\":%d}" % self.ws_port))
        with socket.create_connection(("127.0.0.1", self.ws_port), timeout=10):
            pass

    def test_a_port_taken_by_another_process_is_never_mistaken_for_the_host(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with self.assertRaises(AssertionError):
                harness.start_test_host(self.runtime, http_port=port)


if __name__ == "__main__":
    unittest.main()
