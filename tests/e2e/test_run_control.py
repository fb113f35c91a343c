#!/usr/bin/python3
"""The commands that reach the boards, against the whole program on the
simulated crate through python3-websockets and the console pipe; the
crate's boards and faults are chosen with TOVRIN_SIM_CRATE."""
import asyncio
import json
import os
import unittest

import harness
from test_servers import TovrinTestCase, ask, websockets

A_POST_TRIGGER = 0x1020


def ask_replies(port, messages, replies, timeout=20):
    """Sends every message on one new connection, then takes the given
    number of replies; the replies."""
    async def session():
        async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, compression=None,
                                      open_timeout=30) as ws:
            for message in messages:
                await ws.send(message)
            return [await asyncio.wait_for(ws.recv(), timeout) for _ in range(replies)]
    return asyncio.run(asyncio.wait_for(session(), 60))


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class BoardCommands(TovrinTestCase):
    def start_on(self, name, crate=None, config=None):
        runtime = self.runtime(name)
        env = {"TOVRIN_SIM_CRATE": crate} if crate else None
        program = self.start(runtime, config or harness.example_config(runtime), env=env)
        return runtime, program

    def test_no_board(self):
        # The crate's board sits on a link the configuration does not open.
        runtime, program = self.start_on("run-control-no-board", "1:7:0=0")
        port = program.ws_port
        # ReadRegs has nothing to say: the next reply is Version's.
        self.assertEqual(ask_replies(port, ["ReadRegs", "Version"], 1), ["V3.5-30-ga102182"])
        self.assertEqual(ask(port, "Resume", "Save"), ["OK", "OK"])
        self.assertEqual(program.stop(), 0)

    def test_read_regs_save_and_resume(self):
        runtime, program = self.start_on("run-control-boards")
        port = program.ws_port
        self.assertEqual(ask(port, "ReadRegs"), ["BRD 0 read OK\nBRD 1 read OK\nBRD 2 read OK\n"])

        # Save writes the configuration back with every board's settings.
        with open(program.config_path, "w") as f:
            f.write("{}")
        self.assertEqual(ask(port, "Save"), ["OK"])
        with open(program.config_path) as f:
            saved = json.load(f)
        self.assertEqual(saved["wsport"], port)
        self.assertEqual([b["test_pulse"] for b in saved["boards"]], ["disabled"] * 3)
        self.assertEqual([len(b["dac"]) for b in saved["boards"]], [4] * 3)

        self.assertEqual(ask(port, "Resume"), ["OK"])
        self.assertEqual(program.stop(), 0)

    def test_boards_that_fail_their_read_back_or_their_settings(self):
        # Slot 1's temperature cannot be read; slot 2 refuses its post trigger.
        runtime, program = self.start_on("run-control-faults",
                                          "1:0:0=0,1:0:1=1,1:0:2=2;tempfail=1;writefail=2:%d" % A_POST_TRIGGER)
        port = program.ws_port
        self.assertEqual(ask(port, "ReadRegs"), ["BRD 0 read OK\nBRD 1 read FAIL\nBRD 2 read OK\n"])
        self.assertEqual(ask(port, "Resume"), ["ERROR: Resume FAIL"])
        log = runtime.log_text()
        self.assertIn("FAIL CAENComm_Read32 A_Temperature link 0 nobe 1\n", log)
        self.assertIn("FAIL CAENComm_Write32 A_PostTrigger link 0 nobe 2\n", log)
        self.assertEqual(program.stop(), 0)


if __name__ == "__main__":
    unittest.main()
