#!/usr/bin/python3
"""Real independent WebSocket clients against the test host's command
server: python3-websockets, python3-websocket, Node's ws package and Node's
built-in WebSocket (which sends its header names in lower case)."""
import asyncio
import json
import os
import shutil
import subprocess
import unittest

import harness
from wsraw import WsHostTestCase

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import websockets
except ImportError:  # pragma: no cover
    websockets = None
try:
    import websocket
except ImportError:  # pragma: no cover
    websocket = None

HELP_START = "echo <text>  answers the text\n"


class Clients(WsHostTestCase):
    def url(self):
        return "ws://127.0.0.1:%d/" % self.ws_port

    @unittest.skipIf(websockets is None, "python3-websockets is not installed")
    def test_python_websockets(self):
        async def session():
            # Replies can exceed the library's default limit of 1 MiB.
            async with websockets.connect(self.url(), max_size=None, compression=None) as ws:
                out = {}
                await ws.send("echo hello python")
                out["echo"] = await ws.recv()
                await ws.send("help")
                out["help"] = await ws.recv()
                await ws.send(b"\x06\x00\xff")
                out["binary"] = await ws.recv()
                await ws.send("size 2000000")
                out["big"] = len(await ws.recv())
                await ws.send(["echo frag", "mented ", "text"])  # sent as fragments
                out["fragments"] = await ws.recv()
                pong = await ws.ping(b"beat")
                await asyncio.wait_for(pong, 5)
                out["pong"] = True
                await ws.send("throw")
                out["throw"] = await ws.recv()
                return out

        out = asyncio.run(asyncio.wait_for(session(), 30))
        self.assertEqual(out["echo"], "hello python")
        self.assertTrue(out["help"].startswith(HELP_START), out["help"])
        self.assertIn("[0x06] echo\n", out["help"])
        self.assertEqual(out["binary"], b"\x06\x00\xff")
        self.assertEqual(out["big"], 2000000)
        self.assertEqual(out["fragments"], "fragmented text")
        self.assertTrue(out["pong"])
        self.assertEqual(out["throw"], "ERROR: test failure")

    @unittest.skipIf(websocket is None, "python3-websocket is not installed")
    def test_python_websocket_crafted_frames(self):
        # Without the Origin line the library would send by default: the
        # server accepts only its own pages' origin from browsers.
        ws = websocket.create_connection(self.url(), timeout=10, suppress_origin=True)
        try:
            ws.send("echo plain")
            self.assertEqual(ws.recv(), "plain")
            # Fragments by hand with a ping in between.
            ABNF = websocket.ABNF
            ws.send_frame(ABNF(0, 0, 0, 0, ABNF.OPCODE_TEXT, 1, b"echo one "))
            ws.send_frame(ABNF(1, 0, 0, 0, ABNF.OPCODE_PING, 1, b"p"))
            ws.send_frame(ABNF(1, 0, 0, 0, ABNF.OPCODE_CONT, 1, b"two"))
            op, data = ws.recv_data(control_frame=True)
            self.assertEqual((op, data), (ABNF.OPCODE_PONG, b"p"))
            self.assertEqual(ws.recv(), "one two")
            # A text that is not UTF-8 is refused with close status 1007.
            ws.send_frame(ABNF(1, 0, 0, 0, ABNF.OPCODE_TEXT, 1, b"echo \xc3\x28"))
            frame = ws.recv_frame()
            self.assertEqual(frame.opcode, ABNF.OPCODE_CLOSE)
            self.assertEqual(frame.data, b"\x03\xef")
        finally:
            ws.close()

    @unittest.skipIf(websocket is None, "python3-websocket is not installed")
    def test_python_websocket_default_origin_is_refused(self):
        with self.assertRaises(websocket.WebSocketBadStatusException) as caught:
            websocket.create_connection(self.url(), timeout=10)
        self.assertEqual(caught.exception.status_code, 403)
        ws = websocket.create_connection(self.url(), timeout=10, origin="http://127.0.0.1:%d" % self.http_port)
        ws.send("echo page origin")
        self.assertEqual(ws.recv(), "page origin")
        ws.close()

    def run_node(self, mode):
        node = shutil.which("node")
        if not node:
            self.skipTest("node is not installed")
        args = [node]
        if mode == "builtin":
            args.append("--experimental-websocket")
        args += [os.path.join(HERE, "ws_node_client.js"), mode, self.url()]
        env = dict(os.environ)
        env["NODE_PATH"] = "/usr/share/nodejs"
        proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=env)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return json.loads(proc.stdout.decode().strip().splitlines()[-1])

    def check_node(self, out):
        results = out["results"]
        self.assertEqual(len(results), 5, out)
        self.assertEqual(results[0]["head"], "hello node")
        self.assertTrue(HELP_START.startswith(results[1]["head"]) or results[1]["head"].startswith(HELP_START),
                        results[1])
        self.assertEqual(results[2], {"type": "binary", "bytes": [6, 1, 2, 250]})
        self.assertEqual(results[3]["length"], 300000)
        self.assertEqual(results[4]["head"], "ERROR: Invalid Command")

    def test_node_ws_package(self):
        if subprocess.run(["node", "-e", "require('ws')"], env=dict(os.environ, NODE_PATH="/usr/share/nodejs"),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("node-ws is not installed")
        self.check_node(self.run_node("ws"))

    def test_node_builtin_websocket(self):
        self.check_node(self.run_node("builtin"))
        # Its upgrade request uses lower-case header names.
        self.runtime.wait_log("new client")


if __name__ == "__main__":
    unittest.main()
