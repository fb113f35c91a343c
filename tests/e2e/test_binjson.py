#!/usr/bin/python3
"""The page's binjson request against tovrin on the simulated crate, through
python3-websockets: the reply to the null document, each menu's members, a
refresh giving display lists, bad documents and bad plot values refused while
the next request is still answered, and the display lists of a noise-view
reply replayed on canvases in headless Chromium."""
import asyncio
import json
import os
import re
import struct
import unittest

import cjson_bin
import harness
import test_servers

try:
    import websockets
except ImportError:  # pragma: no cover
    websockets = None

VERSION = "V3.5-30-ga102182"
TRIGGER_MEMBERS = ["trg", "trg_canvas", "cf", "cf_canvas"]
NOISE_PLOTS = ["n2histog1", "n2histog2", "n2fft", "n2wave", "n2avg", "n2rms"]
NOISE_MEMBERS = [m for p in NOISE_PLOTS for m in (p, p + "_canvas")]
WIDTH, HEIGHT = 600, 250
# Every canvas of the page sized, as the page's first request does.
SIZES = {p + "_canvas": {"size": {"w": WIDTH, "h": HEIGHT}} for p in ["trg", "cf"] + NOISE_PLOTS}
OP_SIZE = 11
STAMP = r"\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] "


def request(doc):
    return b"\x06" + cjson_bin.encode(doc)


def nested(levels):
    """A request of arrays of one element each, levels deep around a null."""
    return b"\x06" + b"\x05\x01\x00\x00\x00" * levels + b"\x00"


class Client:
    def __init__(self, ws):
        self.ws = ws

    async def recv(self):
        return await asyncio.wait_for(self.ws.recv(), 30)

    async def reply(self):
        message = await self.recv()
        assert isinstance(message, bytes), message
        assert message[0] == 0x86, message[:16]
        return cjson_bin.decode_all(message[1:])

    async def ask(self, message):
        """The reply's document to a request (a dict, or the message's bytes)."""
        await self.ws.send(request(message) if isinstance(message, dict) else message)
        return await self.reply()

    async def version(self):
        """What comes back next after a Version command: the version when no
        earlier request is still answered."""
        await self.ws.send("Version")
        return await self.recv()


def session(port, body):
    async def main():
        async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, compression=None,
                                      open_timeout=30) as ws:
            return await body(Client(ws))
    return asyncio.run(asyncio.wait_for(main(), 120))


def drawn(doc, member):
    value = doc.get(member)
    if member.endswith("_canvas"):
        return isinstance(value, bytes) and len(value) > 0 and len(value) % 10 == 0
    return isinstance(value, dict) and "plotarea" in value


def null(doc, member):
    return member in doc and doc[member] is None


def thread_fields(pid, field):
    """{thread id: the given field of its stat line} of every thread of the process."""
    values = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                # The fields after the name, the first of them the third.
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue  # ended meanwhile
        values[int(tid)] = int(fields[field - 3])
    return values


def thread_classes(pid):
    """{thread id: scheduling policy} of every thread of the process."""
    return thread_fields(pid, 41)


def thread_nice(pid):
    """{thread id: nice value} of every thread of the process."""
    return thread_fields(pid, 19)


SCHED_OTHER, SCHED_BATCH, SCHED_IDLE = 0, 3, 5


def canonical(value):
    """Comparable text of a decoded value (NaN equal to NaN)."""
    return json.dumps(value, sort_keys=True, default=bytes.hex)


def ops(display_list):
    return [struct.unpack_from("<H", display_list, o)[0] for o in range(0, len(display_list), 10)]


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class BinJson(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rt = harness.Runtime("binjson")
        # The boards in force-run take the crate's external triggers: the
        # acquisition thread reads events and the plots have curves.
        config = harness.example_config(cls.rt)
        config["boards"] = [{"control": {"force_run": True}} for _ in range(3)]
        # Slow triggers: the series are refreshed only on turns without an
        # event, and a slow build (the thread sanitizer's) reads an event of
        # the three boards in about as long as the default crate takes to
        # trigger the next one.
        crate = {"TOVRIN_SIM_CRATE": "1:0:0=0,1:0:1=1,1:0:2=2;rate=1"}
        cls.program = harness.start_tovrin_servers(cls.rt, config, env=crate)

    @classmethod
    def tearDownClass(cls):
        harness.stop_shared(cls.program, cls.rt)

    def session(self, body):
        return session(self.program.ws_port, body)

    def test_null_document_gets_the_display_and_null_plots(self):
        doc = self.session(lambda c: c.ask(b"\x06\x00"))
        boards = doc["display"]["boards"]
        self.assertEqual(len(boards), 9)
        # The default crate's boards in slots 0 to 2, with what they report.
        for slot, board in enumerate(boards):
            self.assertEqual(board["status"]["label"]["hidden"], slot > 2, slot)
            self.assertEqual(board["status"]["label"]["html"], slot)
        self.assertEqual(boards[1]["status"]["temperature"]["html"], "39 42")
        self.assertEqual(doc["display"]["Resume"]["hidden"], True)
        for member in TRIGGER_MEMBERS + NOISE_MEMBERS:
            self.assertTrue(null(doc, member), member)

    def test_each_menu_answers_with_its_plots_and_null_for_the_others(self):
        cases = [
            # (menusel, or no member when None; trigger view drawn, noise view drawn)
            ("menuTrigger", True, False),
            ("menu_noise2", False, True),
            ("print", True, True),
            ("MenuTrigger", False, False),
            ("menu_noise", False, False),
            (2, False, False),
            (None, False, False),
        ]

        async def body(client):
            replies = []
            for menu, _, _ in cases:
                doc = dict(SIZES)
                if menu is not None:
                    doc["menusel"] = menu
                replies.append(await client.ask(doc))
            return replies
        for (menu, trigger, noise), doc in zip(cases, self.session(body)):
            with self.subTest(menu):
                for member in TRIGGER_MEMBERS:
                    self.assertTrue(drawn(doc, member) if trigger else null(doc, member), member)
                for member in NOISE_MEMBERS:
                    self.assertTrue(drawn(doc, member) if noise else null(doc, member), member)
                self.assertEqual(len(doc["display"]["boards"]), 9)

    def test_refresh_gives_display_lists(self):
        async def body(client):
            first = await client.ask(dict(SIZES, menusel="menu_noise2"))
            same = await client.ask({"menusel": "menu_noise2"})
            fresh = await client.ask({"menusel": "menu_noise2", "refresh": True})
            return first, same, fresh
        first, same, fresh = self.session(body)
        for member in NOISE_MEMBERS:
            self.assertTrue(drawn(first, member), member)
            # Nothing asked of the plots: their last members again.
            self.assertEqual(canonical(same[member]), canonical(first[member]), member)
            self.assertTrue(drawn(fresh, member), member)
        # A resize rebuilds the whole canvas, its size first.
        self.assertEqual(ops(first["n2fft_canvas"])[0], OP_SIZE)
        self.assertEqual(first["n2avg"]["plotname"], ["AVG0", "AVG1", "AVG2"])
        self.assertEqual(first["n2rms"]["plotname"], ["RMS0", "RMS1", "RMS2"])
        self.assertEqual(first["n2fft"]["axisy"]["log"], True)
        area = first["n2wave"]["plotarea"]
        self.assertTrue(0 < area["x"] and area["x"] + area["w"] <= WIDTH and area["y"] + area["h"] <= HEIGHT, area)

    def set(self, path, value):
        """The Set command's reply."""
        async def body(client):
            await client.ws.send("Set %s %s" % (path, value))
            return await client.recv()
        return self.session(body)

    def test_one_plot_picks_the_rms_view_that_answers(self):
        self.addCleanup(self.set, "one_plot", "false")
        seen = []
        for flag in ("true", "false"):
            self.assertEqual(self.set("one_plot", flag), "Done one_plot %s" % flag)
            doc = self.session(lambda c: c.ask(dict(SIZES, menusel="menu_noise2")))
            seen.append((doc["display"]["one_plot"]["checked"], doc["n2rms"]["plotname"]))
        self.assertEqual(seen, [(True, ["RMS"]), (False, ["RMS0", "RMS1", "RMS2"])])

    def test_bad_documents_and_plot_values_are_refused_the_next_is_answered(self):
        before = test_servers.log_mark(self.rt, self.program.ws_port)
        bad_documents = [
            b"\x06",                          # the code alone
            b"\x06\x04\x02\x00\x00\x00",      # an object without its two members
            b"\x06\x01\xff\xff\xff\x7fabc",   # a text longer than the message
            b"\x06\x06",                      # the end object's type code
            b"\x06\x09\x00",                  # no such type
            nested(201),                      # deeper than the reader goes
            # An array of 100000 nulls: one value more than a request may hold.
            b"\x06\x05" + struct.pack("<I", 100000) + bytes(100000),
        ]
        bad_plot_values = [
            {"menusel": "menu_noise2", "n2fft": {"zoom": {"x": {}, "y": 0, "w": 10, "h": 10}}},
            {"menusel": "menuTrigger", "trg": {"axisy": {"min": [1], "max": 5, "autoscale": False}}},
            {"menusel": "menu_noise2", "n2wave_canvas": {"size": {"w": 100000, "h": 200}}},
            {"menusel": "print", "n2histog1_canvas": {"size": {"w": -5, "h": 200}}},
            {"menusel": "print", "cf": {"marker_prt": [{"data": 0, "x": None, "y": 1}]}},
        ]
        good = dict(SIZES, menusel="print", refresh=True)

        async def body(client):
            answered = [await client.ask(good)]
            for message in bad_documents + [request(d) for d in bad_plot_values]:
                await client.ws.send(message)
                answered.append(await client.ask(good))
            # 200 levels are still read.
            answered.append(await client.ask(nested(200)))
            return answered, await client.version()
        answered, version = self.session(body)
        self.assertEqual(version, VERSION, "a refused request was answered after all")
        self.assertEqual(len(answered), 2 + len(bad_documents) + len(bad_plot_values))
        for doc in answered[:-1]:
            for member in TRIGGER_MEMBERS + NOISE_MEMBERS:
                self.assertTrue(drawn(doc, member), member)
        log = test_servers.logged_since(self.rt, self.program.ws_port, before)
        self.assertEqual(log.count("CmdJson parser ERROR:\n"), len(bad_documents), log)
        for plot in ("n2fft", "trg", "n2wave", "n2histog1", "cf"):
            self.assertIn("ERROR plot %s: " % plot, log)
        # The program goes on: a new connection is answered.
        self.assertTrue(null(self.session(lambda c: c.ask({})), "n2fft"))

    def test_a_document_cut_short_logs_a_whole_line(self):
        before = test_servers.log_mark(self.rt, self.program.ws_port)

        async def body(client):
            # A number whose eight bytes are not all there.
            await client.ws.send(b"\x06\x02\x00\x00")
            return await client.version()
        self.assertEqual(self.session(body), VERSION)
        lines = test_servers.logged_since(self.rt, self.program.ws_port, before).split("\n")
        at = [i for i, line in enumerate(lines) if "CDataView::getFloat64: offset out of size" in line]
        self.assertEqual(len(at), 1, lines)
        self.assertRegex(lines[at[0]], r"^%sCDataView::getFloat64: offset out of size$" % STAMP)
        # The next message starts a line of its own, with its stamp.
        self.assertRegex(lines[at[0] + 1], "^" + STAMP)

    def test_pages_files_and_commands_are_served_at_the_programs_priority(self):
        pid = self.program.pid
        # A first page starts what lives as long as the program (the
        # drawing threads); the threads that come after are the next
        # page's reader.
        self.session(lambda c: c.ask(dict(SIZES, menusel="print", refresh=True)))
        before = set(thread_classes(pid))

        async def body(client):
            await client.ask(dict(SIZES, menusel="print", refresh=True))
            for _ in range(5):
                await client.ask({"menusel": "print", "refresh": True})
            # While the page's reader is there, between its requests.
            return await client.version(), thread_classes(pid)
        version, paging = self.session(body)
        self.assertEqual(version, VERSION)
        readers = {t: c for t, c in paging.items() if t not in before}
        self.assertNotEqual(readers, {})
        with harness.RawClient(self.program.http_port) as http:
            http.send(b"GET /ws.config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head, _ = http.read_response()
            self.assertIn(b" 200 ", head.split(b"\r\n")[0])
            served = thread_classes(pid)
        # Every thread at the program's own priority: the drawing threads
        # in the batch policy (woken without taking a processor from a
        # running thread, with the same share), a page's reader where the
        # program started, as its connection's commands run on it. None in
        # the idle class.
        self.assertEqual(served[pid], SCHED_OTHER)
        self.assertEqual({t for t, c in served.items() if c not in (SCHED_OTHER, SCHED_BATCH)}, set(), served)
        self.assertEqual(set(readers.values()), {SCHED_OTHER}, readers)
        if len(os.sched_getaffinity(pid)) >= 8:
            # With processors enough for drawing threads beside the reader.
            self.assertIn(SCHED_BATCH, served.values(), served)
        self.assertNotIn(SCHED_IDLE, paging.values())
        nice = thread_nice(pid)
        self.assertEqual({t for t, n in nice.items() if n != nice[pid]}, set(), nice)

    def test_threads_of_a_burst_of_clients_end_with_them(self):
        port = self.program.ws_port
        threads = lambda: len(os.listdir("/proc/%d/task" % self.program.pid))

        async def one():
            async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, compression=None,
                                          open_timeout=30) as ws:
                client = Client(ws)
                await client.ask({"menusel": "print", "refresh": True})
                return await client.version()

        async def burst():
            return await asyncio.gather(*(one() for _ in range(16)))
        # What lives as long as the program is started first: the drawing
        # threads by a draw, the boards' workers by an event read. A first
        # client's reader has gone once the count stops falling.
        async def first():
            async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, compression=None,
                                          open_timeout=30) as ws:
                client = Client(ws)
                while True:
                    doc = await client.ask({"menusel": "print", "refresh": True})
                    if doc["display"]["boards"][0]["status"]["event_num"]["html"] > 1:
                        return
                    await asyncio.sleep(0.1)
        asyncio.run(asyncio.wait_for(first(), 120))
        at_rest = threads()
        while harness.wait_until(lambda: threads() < at_rest, timeout=2):
            at_rest = threads()
        self.assertEqual(asyncio.run(asyncio.wait_for(burst(), 120)), [VERSION] * 16)
        # Each client's reader ends with its connection; no thread is kept
        # for the commands it asked.
        self.assertTrue(harness.wait_until(lambda: threads() <= at_rest, timeout=30),
                        "%d threads, %d before the clients came" % (threads(), at_rest))

    def test_noise_view_display_lists_replayed_in_the_browser(self):
        async def body(client):
            # Until every board's means are in: their curves off the axis.
            doc = await client.ask(dict(SIZES, menusel="menu_noise2"))
            deadline = asyncio.get_running_loop().time() + 60
            while min(doc["n2avg"]["axisy"]["min"], doc["n2rms"]["axisy"]["min"]) <= 0:
                if asyncio.get_running_loop().time() > deadline:
                    raise AssertionError("no means after 60 s: %r" % doc["n2avg"])
                await asyncio.sleep(0.1)
                doc = await client.ask({"menusel": "menu_noise2", "refresh": True})
            return await client.ask(dict(SIZES, menusel="menu_noise2"))
        doc = self.session(body)
        lists = [doc[p + "_canvas"] for p in NOISE_PLOTS]
        blank = struct.pack("<5H", OP_SIZE, WIDTH, HEIGHT, 0, 0)
        # Inside every plot area: the canvases have the same size.
        areas = [doc[p]["plotarea"] for p in NOISE_PLOTS]
        cx = max(a["x"] for a in areas) + 2
        cy = max(a["y"] for a in areas) + 2
        # And the column through the middle, top to bottom.
        column = [[WIDTH // 2, y] for y in range(HEIGHT)]
        data = {"fonts": ["10px sans-serif", "15px Arial"], "probes": [[cx, cy]] + column,
                "canvases": [{"lists": [l.hex()]} for l in lists + [blank]]}
        fixture = os.path.join(harness.SOURCE_DIR, "tests", "plot", "fixtures", "replay.html")
        with open(fixture, encoding="utf-8") as f:
            page = f.read()
        marker = "const DATA = null; /*@DATA@*/"
        self.assertIn(marker, page)
        path = os.path.join(self.rt.dir, "replay.html")
        with open(path, "w", encoding="utf-8") as f:
            f.write(page.replace(marker, "const DATA = %s;" % json.dumps(data)))
        code, dom, err = harness.chromium_dump_dom("file://" + path, self.rt)
        self.assertEqual(code, 0, err[-2000:])
        match = re.search(r"RESULT (.*) END", dom)
        self.assertTrue(match, dom[-2000:])
        result = json.loads(match.group(1))
        self.assertNotIn("error", result[0] if result else {}, result)
        canvases, blank_canvas = result[:len(lists)], result[len(lists)]
        for plot, canvas in zip(NOISE_PLOTS, canvases):
            with self.subTest(plot):
                self.assertEqual((canvas["w"], canvas["h"]), (WIDTH, HEIGHT))
                self.assertNotEqual(canvas["hash"], blank_canvas["hash"])
                # The plot area is painted, opaque (its background or a grid line).
                self.assertEqual(canvas["pixels"][0][3], 255)
                self.assertEqual(canvas["pixels"][1 + HEIGHT // 2][3], 255)
        # The last board's curve, drawn over the others, crosses the middle
        # in its colour: 0xFF0000FF, opaque red.
        for plot in ("n2avg", "n2rms"):
            self.assertIn([255, 0, 0, 255], canvases[NOISE_PLOTS.index(plot)]["pixels"], plot)
        self.assertEqual(blank_canvas["pixels"][0][3], 0)


if __name__ == "__main__":
    unittest.main()
