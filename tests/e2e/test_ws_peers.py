#!/usr/bin/python3
"""The WebSocket server beside peers that never send their upgrade request,
and after peers that leave: python3-websockets against the test host."""
import asyncio
import socket
import time
import unittest

import harness
from wsraw import WsHostTestCase

try:
    import websockets
except ImportError:  # pragma: no cover
    websockets = None

HANDSHAKE_DEADLINE = 5.0  # the server's limit for a whole upgrade request


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class Peers(WsHostTestCase):
    def url(self):
        return "ws://127.0.0.1:%d/" % self.ws_port

    def accepted(self):
        return self.runtime.log_text().count("new client ")

    def silent_peers(self, n):
        """n connections that never send a byte, each accepted before the
        next one connects (a burst beyond the listen backlog would wait for
        the kernel's connect retry)."""
        peers = []
        for i in range(n):
            before = self.accepted()
            connecting = time.monotonic()  # the peer's deadline ends after this
            s = socket.create_connection(("127.0.0.1", self.ws_port), timeout=10)
            self.addCleanup(s.close)
            peers.append((s, connecting))
            self.assertTrue(harness.wait_until(lambda: self.accepted() > before, timeout=30, interval=0.002),
                            "silent peer %d was not accepted" % i)
        return peers

    def test_silent_peers_do_not_delay_a_handshake(self):
        peers = self.silent_peers(50)
        silent = [s for s, _ in peers]

        async def session():
            start = time.monotonic()
            async with websockets.connect(self.url(), compression=None, open_timeout=30) as ws:
                opened = time.monotonic() - start
                await ws.send("echo beside silent peers")
                return opened, await ws.recv()

        opened, reply = asyncio.run(asyncio.wait_for(session(), 60))
        self.assertEqual(reply, "beside silent peers")
        self.assertLess(opened, HANDSHAKE_DEADLINE, "before the silent peers' deadline")
        # Every silent peer whose deadline cannot have passed yet is still
        # open (on a slow machine the first ones may have met theirs).
        still_open = []
        for s in silent:
            s.setblocking(False)
            try:
                s.recv(1)
                still_open.append(False)
            except BlockingIOError:
                still_open.append(True)
        seen = time.monotonic()
        due = [i for i, (_, connecting) in enumerate(peers) if seen - connecting < HANDSHAKE_DEADLINE]
        self.assertTrue(due, "the last silent peer was still within its deadline")
        for i in due:
            self.assertTrue(still_open[i], "silent peer %d is still open" % i)
        for s in silent:  # each is closed by its own deadline
            s.settimeout(HANDSHAKE_DEADLINE + 15)
            self.assertEqual(s.recv(1), b"")

    def test_threads_of_departed_peers_are_released_without_another_accept(self):
        baseline = self.host.thread_count()

        async def session():
            peers = []
            for i in range(20):
                ws = await websockets.connect(self.url(), compression=None)
                await ws.send("echo %d" % i)
                self.assertEqual(await ws.recv(), str(i))
                peers.append(ws)
            during = self.host.thread_count()
            for i, ws in enumerate(peers):
                if i % 2:
                    await ws.close()  # with a close frame
                else:
                    ws.transport.abort()  # the connection just drops
            return during

        during = asyncio.run(asyncio.wait_for(session(), 60))
        self.assertGreaterEqual(during, baseline + 20)
        self.assertTrue(harness.wait_until(lambda: self.host.thread_count() <= baseline, timeout=10),
                        "%d threads, %d before the peers came" % (self.host.thread_count(), baseline))


if __name__ == "__main__":
    unittest.main()
