#!/usr/bin/python3
"""The trigger view of tovrin on the simulated crate at its highest trigger
rate, through python3-websockets: with both trigger channels on the same
board and channel the two traces are one curve, so every display list of the
"trg" plot, drawn while the trigger board's task writes event after event
into the view, draws the same segments for both."""
import asyncio
import struct
import time
import unittest

import harness
import test_binjson

try:
    import websockets
except ImportError:  # pragma: no cover
    websockets = None

# The series colours of the two traces (0xAABBGGRR).
TRACE_COLOURS = (0xFF004D80, 0xFF0000FF)
OP_STROKECOLOR, OP_LINE = 0, 3
SIZES = {"trg_canvas": {"size": {"w": 600, "h": 250}}, "cf_canvas": {"size": {"w": 600, "h": 250}}}
POLL = {"menusel": "menuTrigger", "refresh": True}
CLIENTS = 4
# How long the pages poll: a bound on the test's time, not a goal.
POLL_SECONDS = 8


def trace_lines(doc):
    """The lines of each trace inside the plot area of the "trg" display
    list (the legend's samples lie outside it), by trace."""
    display_list, area = doc["trg_canvas"], doc["trg"]["plotarea"]
    lines = {colour: [] for colour in TRACE_COLOURS}
    stroke = None
    for at in range(0, len(display_list), 10):
        op, a, b, c, d = struct.unpack_from("<5H", display_list, at)
        if op == OP_STROKECOLOR:
            stroke = a | (b << 16)
        elif op == OP_LINE and stroke in lines and area["x"] <= a < area["x"] + area["w"]:
            lines[stroke].append((a, b, c, d))
    return [lines[colour] for colour in TRACE_COLOURS]


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class TriggerView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rt = harness.Runtime("trigger-view")
        # One board in force-run with the internal test pulse on every
        # channel: the model fires on every event, whose noise is its own.
        config = harness.example_config(cls.rt)
        config["boards"] = [{"control": {"force_run": True}, "test_pulse": "internal"}]
        crate = {"TOVRIN_SIM_CRATE": "1:0:0=0;rate=100000"}
        cls.program = harness.start_tovrin_servers(cls.rt, config, env=crate)

    @classmethod
    def tearDownClass(cls):
        harness.stop_shared(cls.program, cls.rt)

    def test_both_traces_of_every_draw_are_of_one_event(self):
        port = self.program.ws_port

        async def page(client, deadline):
            """(replies, distinct views, the first reply whose traces differ)."""
            await client.ask(dict(SIZES, **POLL))
            replies, views = 0, set()
            while time.monotonic() < deadline:
                doc = await client.ask(POLL)
                first, second = trace_lines(doc)
                replies += 1
                views.add(tuple(first))
                if first != second:
                    return replies, len(views), (doc["trg"]["plotname"], first, second)
            return replies, len(views), None

        async def body(client):
            await client.ws.send("Set seltrgch.1 0")
            self.assertEqual(await client.recv(), "Done seltrgch.1 0")
            # Until an event has been written with both on channel 0: the
            # second trace showed channel 1 before.
            start = time.monotonic()
            while True:
                first, second = trace_lines(await client.ask(dict(SIZES, **POLL)))
                if first and first == second:
                    break
                self.assertLess(time.monotonic() - start, 60, "no event drawn on channel 0")
            deadline = time.monotonic() + POLL_SECONDS

            async def other():
                async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, compression=None,
                                              open_timeout=30) as ws:
                    return await page(test_binjson.Client(ws), deadline)
            return await asyncio.gather(page(client, deadline), *(other() for _ in range(CLIENTS - 1)))
        results = test_binjson.session(port, body)
        for replies, views, torn in results:
            self.assertIsNone(torn, "after %d replies" % replies)
        # The view changed under the pages: events were written while they drew.
        self.assertGreater(max(views for _, views, _ in results), 1, results)


if __name__ == "__main__":
    unittest.main()
