#!/usr/bin/python3
"""ExportData through the whole program on the simulated crate: the six
reports written into the web root's "out" folder, served by the HTTP server
and read back by openpyxl (tests/export/xlsx_check.py); the refusals; a
missing template and a missing "out" folder; a report that cannot be written
whole; reports taken while force-run boards deliver events; during a run,
the frozen wave alone; the folder emptied at shutdown; "out" a link, written
and emptied only where it leads strictly inside the web root and not to the
template folder."""
import asyncio
import json
import os
import re
import shutil
import sys
import unittest
import zipfile

import openpyxl

import harness
import test_servers

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "export"))
import xlsx_check  # noqa: E402

ask = test_servers.ask
INVALID_ARGUMENT = "ERROR: 100, invalid argument"
KINDS = ("rms", "rmsA", "media", "wave", "fft", "histog")
DONE = re.compile(r"Done (out/(\w+)_(\d+)\.xlsx)\Z")


def config_with_boards(runtime, boards):
    """The example configuration with the "boards" entries given."""
    config = harness.example_config(runtime)
    config["boards"] = boards
    return config


def expected_empty(kind, samples):
    """The cells of a report of a crate that has seen no event: the blocks'
    zeros, empty rings and histograms, the last event's zeros of the board's
    buffer; traces brd0 ch0 and brd0 ch1."""
    if kind in ("rms", "media"):
        return {"%s%d" % (chr(65 + s), ch + 1): 0 for s in range(9) for ch in range(64)}
    if kind == "rmsA":
        return {"A%d" % (row + 1): 0 for row in range(576)}
    titles = {"A1": "brd0 ch0", "B1": "brd0 ch1"}
    if kind == "wave":
        cells = dict(titles)
        cells.update({"%s%d" % (c, i + 2): 0 for c in "AB" for i in range(samples)})
        return cells
    head = "freq" if kind == "fft" else "adc val"
    return {"A1": head, "B1": "brd0 ch0", "C1": head, "D1": "brd0 ch1"}


class ExportTestCase(test_servers.TovrinTestCase):
    def check_report(self, runtime, program, name, kind, cells):
        """The report as the HTTP server hands it out, checked against its
        template and the expected cells."""
        path = os.path.join(runtime.webroot, name)
        code, body = harness.curl("http://127.0.0.1:%d/%s" % (program.http_port, name))
        self.assertEqual(code, 0)
        with open(path, "rb") as f:
            self.assertEqual(body, f.read())
        # Never kept by the browser: the next report of the kind has the
        # same name.
        head, _ = test_servers.get(program.http_port, "/" + name)
        self.assertIn(b"\r\nContent-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n",
                      head)
        self.assertNotIn(b"Cache-Control", head)
        expected = os.path.join(runtime.dir, kind + ".expected.json")
        with open(expected, "w") as f:
            json.dump({"cells": cells}, f)
        failures = xlsx_check.check(path, os.path.join(runtime.webroot, "template", kind + ".xlsx"), expected)
        self.assertEqual(failures, [], name)


@unittest.skipIf(test_servers.websockets is None, "python3-websockets is not installed")
class Export(ExportTestCase):
    """One tovrin on the default crate, board 0 with a buffer of 512."""

    @classmethod
    def setUpClass(cls):
        cls.rt = harness.Runtime("export")
        cls.program = harness.start_tovrin_servers(cls.rt, config_with_boards(cls.rt, [{"control": {"buffer": 512}}]))

    @classmethod
    def tearDownClass(cls):
        harness.stop_shared(cls.program, cls.rt)

    def test_every_kind_is_written_and_served(self):
        replies = ask(self.program.ws_port, *["ExportData %s" % k for k in KINDS])
        ids = set()
        for kind, reply in zip(KINDS, replies):
            match = DONE.match(reply)
            self.assertIsNotNone(match, reply)
            self.assertEqual(match.group(2), kind)
            ids.add(match.group(3))
            self.check_report(self.rt, self.program, match.group(1), kind, expected_empty(kind, 512))
        # One connection, one id.
        self.assertEqual(len(ids), 1)

    def test_each_connection_has_its_own_file(self):
        first = DONE.match(ask(self.program.ws_port, "ExportData rmsA")[0])
        second = DONE.match(ask(self.program.ws_port, "exportdata rmsA extra words")[0])
        self.assertIsNotNone(first)
        self.assertIsNotNone(second)
        self.assertNotEqual(first.group(3), second.group(3))
        for match in (first, second):
            self.assertTrue(os.path.isfile(os.path.join(self.rt.webroot, match.group(1))))

    def test_refusals(self):
        self.assertEqual(ask(self.program.ws_port, "ExportData", "ExportData RMS", "ExportData Wave",
                             "ExportData nonsense", "ExportData  "),
                         [INVALID_ARGUMENT] * 5)
        self.assertFalse([n for n in os.listdir(os.path.join(self.rt.webroot, "out"))
                          if n.startswith(("RMS_", "Wave_", "nonsense_"))])

    def test_missing_template_and_missing_out_folder(self):
        template = os.path.join(self.rt.webroot, "template", "fft.xlsx")
        kept = os.path.join(self.rt.dir, "fft.xlsx")
        shutil.move(template, kept)
        try:
            self.assertEqual(ask(self.program.ws_port, "ExportData fft"),
                             ["ERROR: 104,Template file template/fft.xlsx not found"])
        finally:
            shutil.move(kept, template)
        out = os.path.join(self.rt.webroot, "out")
        aside = os.path.join(self.rt.dir, "out-aside")
        os.rename(out, aside)
        try:
            reply = ask(self.program.ws_port, "ExportData histog")[0]
            self.assertTrue(reply.startswith("ERROR: 104,OpenXLSX: "), reply)
            # Not made by the program.
            self.assertFalse(os.path.exists(out))
        finally:
            os.rename(aside, out)


def padded_workbook(source, target, size):
    """The workbook at source with a part of size random bytes added, stored
    as they are: a template at least that large."""
    with zipfile.ZipFile(source) as original, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as padded:
        for item in original.infolist():
            padded.writestr(item, original.read(item.filename))
        padded.writestr(zipfile.ZipInfo("padding.bin"), os.urandom(size), compress_type=zipfile.ZIP_STORED)


def folder_bytes(folder):
    """Every file of a folder by name, with its bytes."""
    entries = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            entries[name] = f.read()
    return entries


@unittest.skipIf(test_servers.websockets is None, "python3-websockets is not installed")
class ExportOnAFullDisk(ExportTestCase):
    def test_a_report_that_cannot_be_written_leaves_the_older_one(self):
        """Under a file-size limit, as on a full disk, a report from a template
        larger than the limit cannot be written: the reply is the error, the
        older report of its name stays byte for byte and is what the HTTP
        server hands out, and no temporary file is left in "out"."""
        rt = self.runtime("export-full")
        limit = 256 * 1024
        program = harness.start_tovrin_servers(rt, file_size_limit=limit)
        self.addCleanup(lambda: program.running() and program.kill())
        template = os.path.join(rt.webroot, "template", "rms.xlsx")
        small = os.path.join(rt.dir, "rms.xlsx")
        shutil.copyfile(template, small)
        large = os.path.join(rt.dir, "large.xlsx")
        padded_workbook(template, large, 2 * limit)
        out = os.path.join(rt.webroot, "out")

        async def session():
            # One connection, so every report has the same name.
            async with test_servers.websockets.connect("ws://127.0.0.1:%d/" % program.ws_port, max_size=None,
                                                       compression=None, open_timeout=30) as ws:
                async def export():
                    await ws.send("ExportData rms")
                    return await asyncio.wait_for(ws.recv(), 60)
                done = DONE.match(await export())
                self.assertIsNotNone(done)
                before = folder_bytes(out)
                self.assertIn(os.path.basename(done.group(1)), before)
                shutil.copyfile(large, template)
                failed = await export()
                after = folder_bytes(out)
                self.assertTrue(after == before, ({n: len(b) for n, b in after.items()}, failed))
                self.assertTrue(failed.startswith("ERROR: 104,OpenXLSX: "), failed)
                self.assertIn("File too large", failed)
                code, body = harness.curl("http://127.0.0.1:%d/%s" % (program.http_port, done.group(1)))
                self.assertEqual((code, body), (0, before[os.path.basename(done.group(1))]))
                # With the template whole again, the report is written anew.
                shutil.copyfile(small, template)
                self.assertEqual(await export(), done.group(0))
        asyncio.run(asyncio.wait_for(session(), 120))
        self.assertTrue(program.running())
        self.assertEqual(program.stop(), 0)


@unittest.skipIf(test_servers.websockets is None, "python3-websockets is not installed")
class ExportWhileBoardsDeliver(ExportTestCase):
    def test_reports_of_force_run_boards_are_whole(self):
        """Board 0 in force-run takes the crate's triggers outside a run
        while reports are written: every histog report holds whole events,
        both of its channels (which every event feeds alike) counting the
        same multiple of the buffer."""
        rt = self.runtime("export-forcerun")
        program = self.start(rt, config_with_boards(rt, [{"control": {"buffer": 256, "force_run": True}}]),
                             env={"TOVRIN_SIM_CRATE": "1:0:0=0;rate=200"})
        events = 0
        reports = 0
        while reports < 20 or (events < 5 and reports < 500):
            reply = ask(program.ws_port, "ExportData histog")[0]
            match = DONE.match(reply)
            self.assertIsNotNone(match, reply)
            reports += 1
            ws = openpyxl.load_workbook(os.path.join(rt.webroot, match.group(1)))["Sheet1"]
            totals = [sum(c.value for c in ws[column][1:] if c.value is not None) for column in ("B", "D")]
            self.assertEqual(totals[0], totals[1], "report %d" % reports)
            self.assertEqual(totals[0] % 256, 0, "report %d" % reports)
            events = totals[0] // 256
        self.assertGreaterEqual(events, 5)
        # The means of those events are those of a 12-bit signal.
        match = DONE.match(ask(program.ws_port, "ExportData media")[0])
        ws = openpyxl.load_workbook(os.path.join(rt.webroot, match.group(1)))["Sheet1"]
        self.assertTrue(0 < ws["A1"].value < 4096, ws["A1"].value)
        self.assertEqual(program.stop(), 0)


def sheet_cells(path):
    """The non-empty cells of "Sheet1", by reference."""
    ws = openpyxl.load_workbook(path)["Sheet1"]
    return {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}


@unittest.skipIf(test_servers.websockets is None, "python3-websockets is not installed")
class ExportDuringARun(ExportTestCase):
    def test_only_the_frozen_wave(self):
        """During a run every report is refused but the wave with stop_live
        set, which holds the waves frozen by the Set and nothing later."""
        rt = self.runtime("export-run")
        program = self.start(rt, config_with_boards(rt, [{"control": {"buffer": 256}}]))
        port = program.ws_port
        self.assertEqual(ask(port, "Set write_file true", "Start 1"), ["Done write_file true", "OK"])
        # An event was read: the frozen copy is of a 256-sample buffer.
        self.assertTrue(harness.wait_until(
            lambda: any(n.startswith("Run000001_") for n in os.listdir(rt.data)), 30), os.listdir(rt.data))
        running = "ERROR: 103, Daq is Running"
        self.assertEqual(ask(port, "ExportData rms", "ExportData wave", "ExportData nonsense", "ExportData RMS",
                             "ExportData"),
                         [running] * 4 + [INVALID_ARGUMENT])
        self.assertEqual(ask(port, "Set stop_live true"), ["Done stop_live true"])
        first = ask(port, "ExportData wave")[0]
        match = DONE.match(first)
        self.assertIsNotNone(match, first)
        frozen = sheet_cells(os.path.join(rt.webroot, match.group(1)))
        self.assertEqual(set(frozen), {"%s%d" % (c, r) for c in "AB" for r in range(1, 258)})
        self.assertEqual((frozen["A1"], frozen["B1"]), ("brd0 ch0", "brd0 ch1"))
        self.assertTrue(all(0 <= frozen["%s%d" % (c, r)] < 4096 for c in "AB" for r in range(2, 258)))
        # Later events leave the frozen copy alone.
        events = len(os.listdir(rt.data))
        self.assertTrue(harness.wait_until(lambda: len(os.listdir(rt.data)) > events + 2, 30))
        match = DONE.match(ask(port, "ExportData wave")[0])
        self.check_report(rt, program, match.group(1), "wave", frozen)
        self.assertEqual(ask(port, "ExportData rms", "Set stop_live false", "ExportData wave"),
                         [running, "Done stop_live false", running])
        self.assertEqual(ask(port, "Stop"), ["OK"])
        self.assertIsNotNone(DONE.match(ask(port, "ExportData rms")[0]))
        self.assertEqual(program.stop(), 0)


@unittest.skipIf(test_servers.websockets is None, "python3-websockets is not installed")
class ExportFolderAtShutdown(ExportTestCase):
    def test_reports_are_removed_at_shutdown(self):
        rt = self.runtime("export-shutdown")
        program = self.start(rt)
        self.assertIsNotNone(DONE.match(ask(program.ws_port, "ExportData rms")[0]))
        self.assertTrue(os.listdir(os.path.join(rt.webroot, "out")))
        self.assertEqual(program.stop(), 0)
        self.assertEqual(os.listdir(os.path.join(rt.webroot, "out")), [])

    def test_an_out_link_that_leads_out_of_the_web_root_is_left(self):
        """"out" a link to a folder outside the web root: the HTTP server
        hands out nothing of it, and the shutdown removes nothing there; a
        warning says why."""
        rt = self.runtime("export-shutdown-outside")
        elsewhere = os.path.join(rt.dir, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "keep.txt"), "w") as f:
            f.write("keep")
        out = os.path.join(rt.webroot, "out")
        shutil.rmtree(out)
        os.symlink(elsewhere, out)
        program = self.start(rt)
        head, _ = test_servers.get(program.http_port, "/out/keep.txt")
        self.assertTrue(head.startswith(b"HTTP/1.1 404 "), head)
        self.assertEqual(program.stop(), 0)
        self.assertEqual(os.listdir(elsewhere), ["keep.txt"])
        self.assertIn("WARNING: report folder %s/out/ leads to %s, not inside the web root: nothing removed\n"
                      % (rt.webroot, os.path.realpath(elsewhere)), rt.log_text())

    def test_an_out_link_to_the_template_folder_is_left(self):
        """"out" a link to the template folder: the shutdown removes no
        template; a warning says why."""
        rt = self.runtime("export-shutdown-template")
        out = os.path.join(rt.webroot, "out")
        shutil.rmtree(out)
        os.symlink("template", out)
        templates = os.path.join(rt.webroot, "template")
        before = folder_bytes(templates)
        self.assertEqual(sorted(before), sorted(k + ".xlsx" for k in KINDS))
        program = self.start(rt)
        self.assertEqual(program.stop(), 0)
        self.assertTrue(folder_bytes(templates) == before, sorted(folder_bytes(templates)))
        self.assertIn("WARNING: report folder %s/out/ leads to %s, the template folder: nothing removed\n"
                      % (rt.webroot, os.path.realpath(templates)), rt.log_text())

    def test_links_that_stay_inside_the_web_root(self):
        """The web root reached through a link, its "out" a link to a folder
        inside it: the reports written there are removed at shutdown, and a
        link among them goes while what it names stays."""
        rt = self.runtime("export-shutdown-inside")
        real = rt.webroot + "-real"
        os.rename(rt.webroot, real)
        os.symlink(real, rt.webroot)
        shutil.rmtree(os.path.join(real, "out"))
        reports = os.path.join(real, "reports")
        os.makedirs(reports)
        os.symlink("reports", os.path.join(real, "out"))
        outside = os.path.join(rt.dir, "outside.txt")
        with open(outside, "w") as f:
            f.write("outside")
        os.symlink(outside, os.path.join(reports, "link.txt"))
        program = self.start(rt)
        match = DONE.match(ask(program.ws_port, "ExportData rms")[0])
        self.assertIsNotNone(match)
        self.assertTrue(os.path.isfile(os.path.join(reports, os.path.basename(match.group(1)))))
        self.assertEqual(program.stop(), 0)
        self.assertEqual(os.listdir(reports), [])
        with open(outside) as f:
            self.assertEqual(f.read(), "outside")


def tree(folder):
    """Every entry below a folder (links not followed) by its path relative
    to it, with a file's bytes or a link's target."""
    entries = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                entries[relative] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    entries[relative] = f.read()
            else:
                entries[relative] = "<folder>"
    return entries


@unittest.skipIf(test_servers.websockets is None, "python3-websockets is not installed")
class ExportWhereOutLeads(ExportTestCase):
    """"out" a link: a report is written only when it leads to a folder
    strictly inside the web root that is neither the template folder nor the
    data folder nor the log's folder; elsewhere
    the export is refused and writes nothing, and the shutdown empties
    nothing."""

    def start_with_out(self, name, target):
        """A program whose web root's "out" is a link with the target text."""
        rt = self.runtime(name)
        self.link_out(rt, target)
        return rt, self.start(rt)

    def link_out(self, rt, target):
        out = os.path.join(rt.webroot, "out")
        shutil.rmtree(out)
        os.symlink(target, out)

    def refused(self, reply, real, reason):
        self.assertEqual(reply, "ERROR: 104,Report folder out leads to %s, %s" % (real, reason))

    def left_at_shutdown(self, rt, program, real, reason):
        self.assertEqual(program.stop(), 0)
        self.assertIn("WARNING: report folder %s/out/ leads to %s, %s: nothing removed\n"
                      % (rt.webroot, real, reason), rt.log_text())

    def test_a_link_out_of_the_web_root(self):
        rt = self.runtime("export-out-elsewhere")
        elsewhere = os.path.join(rt.dir, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "keep.txt"), "w") as f:
            f.write("keep")
        self.link_out(rt, elsewhere)
        program = self.start(rt)
        real = os.path.realpath(elsewhere)
        self.refused(ask(program.ws_port, "ExportData rms")[0], real, "not inside the web root")
        self.assertEqual(os.listdir(elsewhere), ["keep.txt"])
        self.left_at_shutdown(rt, program, real, "not inside the web root")
        self.assertEqual(os.listdir(elsewhere), ["keep.txt"])

    def test_a_link_to_the_file_system_root(self):
        report = re.compile(r"(%s)_\d+\.xlsx" % "|".join(KINDS))

        def reports_in_root():
            return {n for n in os.listdir("/") if report.match(n)}

        before = reports_in_root()
        # Whatever a faulty export put into "/" goes again.
        self.addCleanup(lambda: [os.remove(os.path.join("/", n)) for n in reports_in_root() - before])
        rt, program = self.start_with_out("export-out-slash", "/")
        self.refused(ask(program.ws_port, "ExportData rms")[0], "/", "not inside the web root")
        self.assertEqual(reports_in_root(), before)
        self.left_at_shutdown(rt, program, "/", "not inside the web root")

    def test_a_link_to_the_web_root_itself(self):
        rt, program = self.start_with_out("export-out-root", ".")
        before = tree(rt.webroot)
        real = os.path.realpath(rt.webroot)
        self.refused(ask(program.ws_port, "ExportData media")[0], real, "not inside the web root")
        self.assertEqual(tree(rt.webroot), before)
        self.left_at_shutdown(rt, program, real, "not inside the web root")
        self.assertEqual(tree(rt.webroot), before)

    def test_a_link_to_the_template_folder(self):
        """A report would sit among the templates, and the shutdown would
        take them with the reports: refused, and the templates stay."""
        rt, program = self.start_with_out("export-out-template", "template")
        templates = os.path.join(rt.webroot, "template")
        before = tree(templates)
        self.assertEqual(sorted(before), sorted(k + ".xlsx" for k in KINDS))
        real = os.path.realpath(templates)
        self.refused(ask(program.ws_port, "ExportData wave")[0], real, "the template folder")
        self.assertEqual(tree(templates), before)
        self.left_at_shutdown(rt, program, real, "the template folder")
        self.assertEqual(tree(templates), before)

    def test_a_link_to_the_data_folder(self):
        """A data folder inside the web root with "out" a link to it: the
        shutdown would take the run files with the reports: refused, and
        the run files stay."""
        rt = self.runtime("export-out-data")
        runs = os.path.join(rt.webroot, "runs")
        os.makedirs(runs)
        with open(os.path.join(runs, "Run000001_000000"), "wb") as f:
            f.write(b"EVEN")
        self.link_out(rt, "runs")
        config = harness.example_config(rt)
        config["DataFolder"] = runs
        program = self.start(rt, config)
        real = os.path.realpath(runs)
        self.refused(ask(program.ws_port, "ExportData rms")[0], real, "the data folder")
        self.assertEqual(os.listdir(runs), ["Run000001_000000"])
        self.left_at_shutdown(rt, program, real, "the data folder")
        self.assertEqual(os.listdir(runs), ["Run000001_000000"])

    def test_a_link_to_the_log_folder_or_a_folder_holding_it(self):
        """The log's folder inside the web root, "out" a link to it or to a
        folder that holds it: the shutdown would take the log with the
        reports: refused, and the log stays."""
        for target, reason in (("logs", "the log folder"), ("keep", "a folder holding the log folder")):
            with self.subTest(target):
                rt = self.runtime("export-out-log")
                tmp = os.path.join(rt.webroot, *(("logs",) if target == "logs" else ("keep", "tmp")))
                os.makedirs(tmp)
                self.link_out(rt, target)
                # This program's TMP, and so its log, is in the web root.
                rt.tmp = tmp
                program = self.start(rt)
                real = os.path.realpath(os.path.join(rt.webroot, target))
                self.refused(ask(program.ws_port, "ExportData rms")[0], real, reason)
                self.assertEqual(os.listdir(tmp), ["Tovrin.log"])
                self.left_at_shutdown(rt, program, real, reason)
                self.assertEqual(os.listdir(tmp), ["Tovrin.log"])

    def test_a_link_to_a_folder_inside_the_web_root(self):
        """The normal case through a link: written there, served at the name
        the reply gives, removed at shutdown."""
        rt = self.runtime("export-out-inside")
        reports = os.path.join(rt.webroot, "reports")
        os.makedirs(reports)
        self.link_out(rt, "reports")
        program = self.start(rt)
        match = DONE.match(ask(program.ws_port, "ExportData rms")[0])
        self.assertIsNotNone(match)
        self.assertEqual(os.listdir(reports), [os.path.basename(match.group(1))])
        self.check_report(rt, program, match.group(1), "rms", expected_empty("rms", 0))
        self.assertEqual(program.stop(), 0)
        self.assertEqual(os.listdir(reports), [])
        self.assertEqual(sorted(os.listdir(os.path.join(rt.webroot, "template"))),
                         sorted(k + ".xlsx" for k in KINDS))


if __name__ == "__main__":
    unittest.main()
