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
            s = socket.create_connection(("127.0.0.1", self.ws_port), timeout=10)
            self.addCleanup(s.close)
            peers.append(s)
            self.assertTrue(harness.wait_until(lambda: self.accepted() > before, timeout=3, interval=0.002),
                            "silent peer %d was not accepted" % i)
        return peers

    def test_silent_peers_do_not_delay_a_handshake(self):
        silent = self.silent_peers(50)

        async def session():
            start = time.monotonic()
            async with websockets.connect(self.url(), compression=None, open_timeout=30) as ws:
                opened = time.monotonic() - start
                await ws.send("echo beside silent peers")
                return opened, await ws.recv()

        opened, reply = asyncio.run(asyncio.wait_for(session(), 60))
        self.assertEqual(reply, "beside silent peers")
        self.assertLess(opened, 2.0, "well before the silent peers' deadline")
        for i, s in enumerate(silent):
            s.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="silent peer %d is still open" % i):
                s.recv(1)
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
