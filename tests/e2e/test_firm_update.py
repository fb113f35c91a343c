#!/usr/bin/python3
"""FirmUpdate through the whole program on the simulated crate, with
python3-websockets clients: the progress texts in order and the reply, the
refusals, the programmer's failures (short or unreadable image, wrong
identification, a flash that stays busy, a failing page write), and what
other connections get while an update runs."""
import asyncio
import os
import random
import re
import socket
import unittest

import harness
import test_binjson
import wsraw
from test_servers import log_mark

try:
    import websockets
except ImportError:  # pragma: no cover
    websockets = None

IMAGE_SIZE = 4321299
VERSION = "V3.5-30-ga102182"
PROGRAM_ERROR = "ERROR: 100, Program Firmware ERROR"
# Refused while an update holds the app-wide lock.
BOARD_COMMANDS = ("Start 9", "Stop", "Set run_number 9", "Save", "Resume", "ReadRegs")
# Slot 0 and 5 answer; 1 has another flash controller, 2 a flash that never
# gets idle, 3 refuses the 17th word of a page, 4 erases slowly (about 10 s
# for the image) so that an update lasts while other connections are served.
# No trigger: the runs the tests start read no event, so a Stop finds the
# boards stopped within its waits however slow the machine.
CRATE = ("1:0:0=0,1:0:1=1,1:0:2=2,1:0:3=3,1:0:4=4,1:0:5=5;"
         "flashid=1:0x12345678;flashbusy=2;writefail=3:0x8944;flashlatency=4:150000:50;rate=0")
CONFIG_LINKS = [{"type": "PCI", "arg": 0}]


def is_reply(text):
    return text == "OK" or text.startswith("ERROR")


def connect(port):
    """Awaited for a connection, or used as an async context manager."""
    return websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, compression=None,
                                    open_timeout=30)


async def until_reply(ws, texts, timeout=120):
    """Appends every text to texts up to and including the reply."""
    while not texts or not is_reply(texts[-1]):
        texts.append(await asyncio.wait_for(ws.recv(), timeout))
    return texts


def ask(port, command):
    """The first text one connection receives for the command."""
    async def session():
        async with connect(port) as ws:
            await ws.send(command)
            return await asyncio.wait_for(ws.recv(), 60)
    return asyncio.run(session())


def update(port, command):
    """The texts one connection receives for the command, the reply last."""
    async def session():
        async with connect(port) as ws:
            await ws.send(command)
            return await until_reply(ws, [])
    return asyncio.run(asyncio.wait_for(session(), 180))


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class FirmUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rt = harness.Runtime("firm-update")
        config = harness.example_config(cls.rt)
        config["links"] = CONFIG_LINKS
        cls.program = harness.start_tovrin_servers(cls.rt, config, env={"TOVRIN_SIM_CRATE": CRATE})
        cls.port = cls.program.ws_port
        # Commands are split at blanks, and the runtime folder's own path may
        # hold some: files are named relative to it, tovrin's working folder.
        cls.image = "fw.bin"
        with open(os.path.join(cls.rt.dir, cls.image), "wb") as f:
            f.write(random.Random(21).randbytes(IMAGE_SIZE))

    @classmethod
    def tearDownClass(cls):
        harness.stop_shared(cls.program, cls.rt)

    def setUp(self):
        self.log_start = log_mark(self.rt, self.port)

    def log(self):
        """What the test has logged so far."""
        end = log_mark(self.rt, self.port)
        return self.rt.log_text()[self.log_start:end]

    def file(self, name, length):
        """A file of length zero bytes in the runtime folder; its name there."""
        with open(os.path.join(self.rt.dir, name), "wb") as f:
            f.write(bytes(length))
        return name

    def assert_phase(self, texts, at, phase, up):
        """The progress texts of one phase from texts[at]: the first and last
        always, the counts moving the phase's way. The index after them."""
        first, last = ("%s 1/66" % phase, "%s 66/66" % phase)
        if not up:
            first, last = last, first
        self.assertEqual(texts[at], first, texts)
        counts = []
        while at < len(texts) and texts[at].startswith(phase + " "):
            match = re.fullmatch(r"%s (\d+)/66" % phase, texts[at])
            self.assertTrue(match, texts[at])
            counts.append(int(match.group(1)))
            at += 1
        self.assertEqual(texts[at - 1], last, texts)
        self.assertEqual(counts, sorted(counts, reverse=not up))
        self.assertEqual(len(set(counts)), len(counts))
        return at

    def assert_full_update(self, texts, slot, path):
        self.assertEqual(texts[0], "Board %d Updating with file %s" % (slot, path))
        at = self.assert_phase(texts, 1, "erase", True)
        at = self.assert_phase(texts, at, "write", False)
        self.assertEqual(texts[at:], ["OK"])

    def test_two_full_updates_in_a_row(self):
        for slot in (0, 5):
            texts = update(self.port, "FirmUpdate %d %s" % (slot, self.image))
            self.assert_full_update(texts, slot, self.image)
        log = self.log()
        self.assertEqual(log.count("Suspend Daq\n"), 2)
        self.assertEqual(log.count("Resumed Daq\n"), 2)
        order = [m.group(0) for m in re.finditer(r"Suspend Daq\n|Start Update\n|Resumed Daq\n", log)]
        self.assertEqual(order, ["Suspend Daq\n", "Start Update\n", "Resumed Daq\n"] * 2)
        # A run starts only once the acquisition thread has read the boards'
        # run state, and once the update has let go of the lock: its reply
        # can come a moment before.
        replies = []

        def started():
            replies[:] = update(self.port, "Start 3")
            return replies != ["ERROR: 110, Firmware Updating"]
        harness.wait_until(started, 30)
        self.assertEqual(replies, ["OK"])
        try:
            self.assertEqual(update(self.port, "FirmUpdate 0 %s" % self.image), ["ERROR: 100, Daq Running"])
        finally:
            self.assertEqual(update(self.port, "Stop"), ["OK"])

    def test_refusals(self):
        missing = "missing.bin"
        cases = [
            ("FirmUpdate", "ERROR: 100, Invalid argument"),
            ("firmupdate 2", "ERROR: 100, Invalid argument"),
            ("FirmUpdate 0 %s" % missing, "ERROR: 100, File not Found"),
            ("FirmUpdate 0 %s/below" % self.image, "ERROR: 100, File not Found"),
            ("FirmUpdate 7 %s" % self.image, "ERROR: 100, Board not found"),
            ("FirmUpdate -1 %s" % self.image, "ERROR: 100, Board not found"),
            ("FirmUpdate 4294967296 %s" % self.image, "ERROR: 100, Board not found"),
        ]
        for command, reply in cases:
            with self.subTest(command):
                self.assertEqual(update(self.port, command), [reply])
        self.assertNotIn("Suspend Daq", self.log())

    def test_images_that_cannot_be_loaded(self):
        fifo = "fw.fifo"
        os.mkfifo(os.path.join(self.rt.dir, fifo))
        folder = "folder"
        os.makedirs(os.path.join(self.rt.dir, folder))
        # Nothing blocks on the FIFO and nothing is flashed from the device.
        for path in (self.file("short.bin", IMAGE_SIZE - 1), fifo, folder, "/dev/zero"):
            with self.subTest(path):
                texts = update(self.port, "FirmUpdate 0 %s" % path)
                self.assertEqual(texts, ["Board 0 Updating with file %s" % path, PROGRAM_ERROR])
        self.assertEqual(self.log().count("ERROR flash image "), 4)

    def test_board_failures(self):
        cases = [
            (1, False, "ERROR flash controller identification 0x12345678"),
            (2, False, "ERROR flash still busy after 10000 ms at 0xC20000"),
            (3, True, "CAENComm_MultiWrite32 flash page 0x103F000"),
        ]
        for slot, erased, logged in cases:
            with self.subTest(slot=slot):
                texts = update(self.port, "FirmUpdate %d %s" % (slot, self.image))
                self.assertEqual(texts[0], "Board %d Updating with file %s" % (slot, self.image))
                at = self.assert_phase(texts, 1, "erase", True) if erased else 1
                self.assertEqual(texts[at:], [PROGRAM_ERROR])
                self.assertIn(logged, self.log())
        self.assertNotIn("Resumed Daq", self.log())
        # The acquisition was let go each time: another update parks it again.
        self.assert_full_update(update(self.port, "FirmUpdate 0 %s" % self.image), 0, self.image)

    def test_a_requester_that_never_reads(self):
        peer = wsraw.WsRaw(self.port, timeout=30, sockopts=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
        try:
            peer.handshake()
            # Its buffers full, as if it had asked for answers and read none.
            harness.fill_send_buffer(self.program.pid, self.port, peer.sock.getsockname()[1])
            peer.send(wsraw.frame(1, "FirmUpdate 0 " + self.image))

            # The update runs to its end while the requester still reads
            # nothing, and the app-wide lock is let go with it.
            self.assertIn("Start Update\n", self.rt.wait_log("Resumed Daq\n", self.log_start))
            for command in ("Start 3", "Stop", "Save"):
                self.assertEqual(update(self.port, command), ["OK"], command)

            # Its connection is closed once a send to it has waited for room
            # in vain (the reply, behind the texts): what it reads then ends.
            log = self.rt.wait_log("Send timed out", self.log_start)
            # No text of the update waited for it.
            self.assertLess(log.index("Resumed Daq\n"), log.index("Send timed out"))
            self.assertTrue(peer.drained_to_end())
        finally:
            peer.close()

    def test_an_update_waiting_for_the_lock_and_refused_refuses_no_other_command(self):
        """A Stop holds the app-wide lock shared for a second; an update of
        a file that is not there, asked for meanwhile, waits for it and is
        refused; a third connection's Sets are answered all the while."""
        set_reply = "Done boards.0.dac.A 5"

        async def running(page):
            doc = await test_binjson.Client(page).ask(b"\x06\x00")
            return any(board["status"]["run"]["css"]["background-color"] == "green"
                       for board in doc["display"]["boards"])

        async def round_trip():
            async with connect(self.port) as a, connect(self.port) as b, connect(self.port) as c, \
                    connect(self.port) as page:
                await a.send("Start 7")
                self.assertEqual(await asyncio.wait_for(a.recv(), 60), "OK")
                await a.send("Stop")
                # The Stop sends the end of the run first and then holds the
                # lock while the boards settle: once none shows RUN any more.
                stop = asyncio.ensure_future(asyncio.wait_for(a.recv(), 60))
                while await running(page):
                    pass
                await b.send("FirmUpdate 0 /no/such/file")
                # The update came while the Stop held the lock.
                stop_held = not stop.done()
                refused = asyncio.ensure_future(asyncio.wait_for(b.recv(), 120))
                answers = []
                while not refused.done():
                    await c.send("Set boards.0.dac.A 5")
                    answers.append(await asyncio.wait_for(c.recv(), 60))
                return await stop, stop_held, await refused, answers

        # A machine slow enough to see the Stop end before the update came,
        # or the update refused before a Set, tries again.
        for _ in range(3):
            stopped, stop_held, refused, answers = asyncio.run(asyncio.wait_for(round_trip(), 180))
            self.assertEqual(stopped, "OK")
            self.assertEqual(refused, "ERROR: 100, File not Found")
            others = [text for text in answers if text != set_reply]
            self.assertEqual(len(others), 0, "%d of %d Sets answered %r" % (len(others), len(answers), others[:1]))
            if stop_held and answers:
                break
        else:
            self.fail("no Set was answered while the update waited for the Stop")

    def test_other_connections_during_an_update(self):
        async def session():
            updating = await connect(self.port)
            other = await connect(self.port)
            try:
                await updating.send("FirmUpdate 4 %s" % self.image)
                texts = [await asyncio.wait_for(updating.recv(), 60)]
                texts.append(await asyncio.wait_for(updating.recv(), 60))
                self.assertEqual(texts[1], "erase 1/66")
                answers = {}
                # The update connection's texts keep arriving meanwhile.
                collector = asyncio.ensure_future(until_reply(updating, texts))
                for command in ("Version", "ArmTrigger", "Log") + BOARD_COMMANDS:
                    await other.send(command)
                    answers[command] = await asyncio.wait_for(other.recv(), 30)
                self.assertFalse(collector.done(), "the update ended before the other commands were answered")
                # A second update is not refused: it waits for the first.
                await other.send("FirmUpdate 0 %s" % self.image)
                second = await until_reply(other, [])
                await collector
                return texts, answers, second
            finally:
                await updating.close()
                await other.close()

        texts, answers, second = asyncio.run(asyncio.wait_for(session(), 180))
        self.assert_full_update(texts, 4, self.image)
        self.assertEqual(answers["Version"], VERSION)
        self.assertEqual(answers["ArmTrigger"], "OK")
        self.assertIn("Start Update\n", answers["Log"])
        for command in BOARD_COMMANDS:
            self.assertEqual(answers[command], "ERROR: 110, Firmware Updating", command)
        self.assert_full_update(second, 0, self.image)


if __name__ == "__main__":
    unittest.main()
