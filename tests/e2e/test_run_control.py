#!/usr/bin/python3
"""The commands that reach the boards, against the whole program on the
simulated crate through python3-websockets and the console pipe; the
crate's boards and faults are chosen with TOVRIN_SIM_CRATE."""
import asyncio
import json
import os
import re
import shutil
import stat
import time
import unittest

import harness
import test_binjson
from test_servers import INVALID_ARGUMENT, VERSION, TovrinTestCase, ask, log_mark, logged_since, websockets

A_POST_TRIGGER = 0x1020
A_SIGNALS = 0x1028


def shown_run_number(port):
    """The run number of the page state document."""
    doc = test_binjson.session(port, lambda client: client.ask(b"\x06\x00"))
    return doc["display"]["run_number"]["val"]


def shown_runs(port):
    """Each board's RUN light of the page state document: True when green."""
    doc = test_binjson.session(port, lambda client: client.ask(b"\x06\x00"))
    return [b["status"]["run"]["css"]["background-color"] == "green" for b in doc["display"]["boards"]]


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
        self.assertEqual(ask(port, "Start 5", "Stop", "Set selch.0 3", "Set selch.0", "Start"),
                         ["ERROR: 101, Hadware Daq not working : Start 5", "ERROR: 101, Is Not Running",
                          "ERROR: 101, Hadware Daq not working : SetReg selch.0 3", INVALID_ARGUMENT,
                          INVALID_ARGUMENT])
        self.assertEqual(program.stop(), 0)

    def start_after_a_run_end(self, port, run):
        """Start just after the acquisition itself ended a run: until its poll
        has seen the boards' RUN go down, Start takes them for boards in
        force run and refuses. The replies of the first Start that is not
        refused so."""
        replies = []

        def started():
            replies[:] = ask(port, "Start %d" % run)
            return replies != ["ERROR: 100, Can't run Board in force run"]
        harness.wait_until(started, 30)
        return replies

    def run_files(self, runtime, run):
        return sorted(n for n in os.listdir(runtime.data) if n.startswith("Run%06d_" % run))

    def plant(self, runtime, run, make, count=300):
        """make(path) at the names of the run's next files, after the last
        one written, where nothing is yet."""
        last = max(int(name.split("_")[1]) for name in self.run_files(runtime, run))
        for index in range(last + 1, last + count):
            try:
                make(os.path.join(runtime.data, "Run%06d_%06d" % (run, index)))
            except FileExistsError:
                pass

    def test_a_run_writes_its_files(self):
        runtime, program = self.start_on("run-control-run")
        port = program.ws_port
        self.assertEqual(ask(port, "Set write_file true", "Start 3"), ["Done write_file true", "OK"])
        # One file per event, named by run and event.
        self.assertTrue(harness.wait_until(lambda: self.run_files(runtime, 3), 30), os.listdir(runtime.data))
        self.assertEqual(self.run_files(runtime, 3)[0], "Run000003_000000")
        self.assertEqual(ask(port, "Start 4", "Set run_number 9", "Set boards.2.post_trigger 25"),
                         ["ERROR: 100, Aleady Running", "ERROR: 101, Daq is Running : SetReg run_number 9",
                          "Done boards.2.post_trigger 25"])
        self.assertEqual(ask(port, "stop"), ["OK"])
        written = self.run_files(runtime, 3)
        # The run number was counted up; a number with files is refused.
        self.assertEqual(ask(port, "Stop", "Start 3"),
                         ["ERROR: 101, Is Not Running", "ERROR: 101, Run number 3 already exist : Start 3"])
        self.assertEqual(self.run_files(runtime, 3), written)
        self.assertEqual(self.run_files(runtime, 4), [])
        self.assertEqual(program.stop(), 0)

    def test_every_file_is_whole_when_stop_is_answered(self):
        # Files are written beside the next reads: Stop answers once the
        # last one is whole, and no file comes after it.
        runtime, program = self.start_on("run-control-stop-whole", "1:0:0=0,1:0:1=1,1:0:2=2;rate=100")
        port = program.ws_port
        self.assertEqual(ask(port, "Set write_file true", "Start 5"), ["Done write_file true", "OK"])
        self.assertTrue(harness.wait_until(lambda: len(self.run_files(runtime, 5)) >= 20, 60))
        self.assertEqual(ask(port, "Stop"), ["OK"])
        written = self.run_files(runtime, 5)
        sizes = {n: os.path.getsize(os.path.join(runtime.data, n)) for n in written}
        self.assertEqual(set(sizes.values()), {4719044}, sizes)
        self.assertEqual(program.stop(), 0)
        self.assertEqual(self.run_files(runtime, 5), written)
        # One file per event, in the order of the events.
        self.assertEqual(written, ["Run000005_%06d" % i for i in range(len(written))])

    def test_start_and_stop_time_out(self):
        # Boards that never report RUN, then a board whose READY stays set.
        # A Start that timed out leaves no run on.
        runtime, program = self.start_on("run-control-norun", "1:0:0=0,1:0:1=1;norun=0;norun=1")
        self.assertEqual(ask(program.ws_port, "Start 1", "Stop", "Start 2", "Set run_number 5"),
                         ["ERROR: 101, timeout Can't Start", "ERROR: 101, Is Not Running",
                          "ERROR: 101, timeout Can't Start", "Done run_number 5"])
        self.assertEqual(shown_run_number(program.ws_port), 5)
        self.assertEqual(program.stop(), 0)
        runtime, program = self.start_on("run-control-ready", "1:0:0=0,1:0:1=1;readystuck=1")
        self.assertEqual(ask(program.ws_port, "Start 1", "Stop", "Stop", "Start 1"),
                         ["OK", "ERROR: 101, timeout Can't stop", "ERROR: 101, Is Not Running", "OK"])
        self.assertEqual(program.stop(), 0)

    def test_a_start_that_fails_part_way_leaves_no_run_on(self):
        # Slot 0 refuses the start word; slot 1 refuses its arm word. The
        # fault stays: every Start fails the same way, none is taken for a
        # run that is on.
        for fault in ("0:%d:%d" % (A_SIGNALS, 0x10000), "1:%d:2" % A_SIGNALS):
            with self.subTest(fault):
                runtime, program = self.start_on("run-control-start-fails", "1:0:0=0,1:0:1=1;writefail=" + fault)
                port = program.ws_port
                self.assertEqual(ask(port, "Set write_file true", "Start 1", "Start 2", "Set run_number 4", "Stop"),
                                 ["Done write_file true", "ERROR: 101, Hardware ERROR -1 : Start 1",
                                  "ERROR: 101, Hardware ERROR -1 : Start 2", "Done run_number 4",
                                  "ERROR: 101, Is Not Running"])
                # Not counted on, and no run file.
                self.assertEqual(shown_run_number(port), 4)
                self.assertEqual(ask(port, "Set write_file false"), ["Done write_file false"])
                self.assertEqual(os.listdir(runtime.data), [])
                if fault.startswith("1:"):
                    # Slot 0, armed before slot 1 failed, was disarmed: a
                    # start word to the crate does not start it. Slot 1 in
                    # force run shows the poll that came after the word.
                    self.assertEqual(ask(port, "Set singleshot.0 65536", "Set boards.1.control.force_run true"),
                                     ["Done singleshot.0 65536", "Done boards.1.control.force_run true"])
                    self.assertTrue(harness.wait_until(lambda: shown_runs(port)[1], 30))
                    self.assertEqual(shown_runs(port)[0], False)
                self.assertEqual(program.stop(), 0)

    def test_the_console_runs_an_acquisition(self):
        runtime, program = self.start_on("run-control-console")
        before = program.output()[0]
        green = lambda text: "\033[32m%s\n\033[39;49m" % text
        printed = lambda: program.output()[0][len(before):]
        program.send_line("Set write_file true")
        program.send_line("Start 12")
        self.assertTrue(harness.wait_until(lambda: green("OK") in printed(), 20), printed())
        self.assertTrue(harness.wait_until(lambda: self.run_files(runtime, 12), 30), os.listdir(runtime.data))
        program.send_line("Set trigger_mode 1")
        program.send_line("Stop")
        self.assertTrue(harness.wait_until(lambda: printed().count(green("OK")) == 2, 20), printed())
        self.assertEqual(printed(), green("Done write_file true") + green("OK")
                         + "\033[91mERROR: 101, Daq is Running : SetReg trigger_mode 1\n\033[39;49m" + green("OK"))
        self.assertEqual(program.stop(), 0)
        self.assertEqual(os.listdir(os.path.join(runtime.webroot, "out")), [])

    def test_read_regs_save_and_resume(self):
        runtime, program = self.start_on("run-control-boards")
        port = program.ws_port
        self.assertEqual(ask(port, "ReadRegs"), ["BRD 0 read OK\nBRD 1 read OK\nBRD 2 read OK\n"])

        # Save writes the configuration back with every board's settings,
        # those set since the start included.
        with open(program.config_path, "w") as f:
            f.write("{}")
        self.assertEqual(ask(port, "Set boards.1.post_trigger 77", "Set boards.2.control.buffer 3", "Save"),
                         ["Done boards.1.post_trigger 77", "Done boards.2.control.buffer 3", "OK"])
        with open(program.config_path) as f:
            saved = json.load(f)
        self.assertEqual(saved["wsport"], port)
        self.assertEqual([b["test_pulse"] for b in saved["boards"]], ["disabled"] * 3)
        self.assertEqual([len(b["dac"]) for b in saved["boards"]], [4] * 3)
        self.assertEqual(saved["boards"][1]["post_trigger"], 77)
        self.assertEqual(saved["boards"][2]["control"]["buffer"], 512)  # code 3: 4096 >> 3 samples
        # Read back from the boards, the settings stay.
        self.assertEqual(ask(port, "ReadRegs", "Save"), ["BRD 0 read OK\nBRD 1 read OK\nBRD 2 read OK\n", "OK"])
        with open(program.config_path) as f:
            self.assertEqual(json.load(f)["boards"], saved["boards"])

        self.assertEqual(ask(port, "Resume"), ["OK"])
        self.assertEqual(program.stop(), 0)

    def test_boards_that_fail_their_read_back_or_their_settings(self):
        # Slot 1's temperature cannot be read; slot 2 refuses its post trigger.
        runtime, program = self.start_on("run-control-faults",
                                          "1:0:0=0,1:0:1=1,1:0:2=2;tempfail=1;writefail=2:%d" % A_POST_TRIGGER)
        port = program.ws_port
        self.assertEqual(ask(port, "ReadRegs"), ["BRD 0 read OK\nBRD 1 read FAIL\nBRD 2 read OK\n"])
        self.assertEqual(ask(port, "Resume"), ["ERROR: Resume FAIL"])
        log = logged_since(runtime, port)
        self.assertIn("FAIL CAENComm_Read32 A_Temperature link 0 nobe 1\n", log)
        self.assertIn("FAIL CAENComm_Write32 A_PostTrigger link 0 nobe 2\n", log)
        self.assertEqual(program.stop(), 0)

    def test_a_run_file_past_the_file_size_limit(self):
        """Under a file-size limit of 1 MiB, which every run file (4,719,044
        bytes) passes and the log stays below, the first file's write fails:
        the cut file is removed and logged, and the program goes on
        answering."""
        runtime = self.runtime("run-control-file-limit")
        program = harness.start_tovrin_servers(runtime, file_size_limit=1 << 20)
        self.addCleanup(lambda: program.running() and program.kill())
        port = program.ws_port
        self.assertEqual(ask(port, "Set write_file true", "Start 1"), ["Done write_file true", "OK"])
        failed = re.compile(r"FATAL Write file (.+) ERROR: file removed\n")
        harness.wait_until(lambda: failed.search(runtime.log_text()) or not program.running(), 60)
        self.assertTrue(program.running(), "ended with %s" % program.proc.poll())
        self.assertIsNotNone(failed.search(runtime.log_text()), runtime.log_text()[-2000:])
        path = failed.search(runtime.log_text()).group(1)
        self.assertEqual(os.path.dirname(path), runtime.data)
        self.assertTrue(os.path.basename(path).startswith("Run000001_"), path)
        self.assertFalse(os.path.exists(path))
        self.assertEqual(ask(port, "Version"), [VERSION])
        # The failure ended the run, not the acquisition: the run number
        # counted on and the next run can be started.
        ended = "ERROR Run 1 ended: its data file could not be written\n"
        self.assertTrue(harness.wait_until(lambda: ended in runtime.log_text(), 30), runtime.log_text()[-2000:])
        self.assertEqual(ask(port, "Stop"), ["ERROR: 101, Is Not Running"])
        self.assertEqual(self.start_after_a_run_end(port, 2), ["OK"])
        self.assertEqual(program.stop(), 0)

    def test_resume_during_a_healthy_run_is_refused(self):
        runtime, program = self.start_on("run-control-resume-run")
        port = program.ws_port
        self.assertEqual(ask(port, "Set write_file true", "Start 3"), ["Done write_file true", "OK"])
        self.assertTrue(harness.wait_until(lambda: self.run_files(runtime, 3), 30), os.listdir(runtime.data))
        self.assertEqual(ask(port, "Resume"), ["ERROR: 100, Daq is Running"])
        # The run goes on: files come after the refusal, and Stop ends it.
        written = len(self.run_files(runtime, 3))
        self.assertTrue(harness.wait_until(lambda: len(self.run_files(runtime, 3)) > written, 30))
        self.assertEqual(ask(port, "Stop", "Start 3", "Resume"),
                         ["OK", "ERROR: 101, Run number 3 already exist : Start 3", "OK"])
        self.assertEqual(program.stop(), 0)

    def test_a_disk_failure_ends_the_run_and_the_next_start_works(self):
        runtime, program = self.start_on("run-control-disk")
        port = program.ws_port
        data = runtime.data

        def folder_removed(run):
            shutil.rmtree(data)
            return "FATAL Create file %s/Run%06d_" % (data, run)

        def folder_replaced_by_a_file(run):
            shutil.rmtree(data)
            open(data, "w").close()
            return "FATAL Create file %s/Run%06d_" % (data, run)

        def devices(run):
            # The run's next files are links to a device (one that takes no
            # byte): no regular file, so none is written to.
            self.plant(runtime, run, lambda path: os.symlink("/dev/full", path), 500)
            return "FATAL Create file %s/Run%06d_" % (data, run)

        def mend():
            if os.path.isdir(data):
                for name in os.listdir(data):
                    if os.path.islink(os.path.join(data, name)):
                        os.remove(os.path.join(data, name))
            else:
                if os.path.exists(data):
                    os.remove(data)
                os.makedirs(data)

        self.assertEqual(ask(port, "Set write_file true"), ["Done write_file true"])
        for run, fault in ((3, folder_removed), (5, folder_replaced_by_a_file), (7, devices)):
            with self.subTest(fault.__name__):
                logged = len(runtime.log_text())
                self.assertEqual(self.start_after_a_run_end(port, run), ["OK"])
                self.assertTrue(harness.wait_until(lambda: self.run_files(runtime, run), 30),
                                os.listdir(data))
                failure = fault(run)
                self.assertTrue(harness.wait_until(lambda: failure in runtime.log_text()[logged:], 30),
                                runtime.log_text()[logged:][-3000:])
                ended = "ERROR Run %d ended: its data file could not be written\n" % run
                self.assertTrue(harness.wait_until(lambda: ended in runtime.log_text()[logged:], 30),
                                runtime.log_text()[logged:][-3000:])
                # The run is over, counted as after a Stop; the acquisition goes on.
                replies = ask(port, "Stop", "ExportData rms", "Resume")
                self.assertEqual(replies[0], "ERROR: 101, Is Not Running")
                self.assertTrue(replies[1].startswith("Done out/rms_"), replies[1])
                self.assertEqual(replies[2], "OK")
                self.assertEqual(shown_run_number(port), run + 1)
                mend()
        self.assertEqual(self.start_after_a_run_end(port, 9), ["OK"])
        self.assertTrue(harness.wait_until(lambda: self.run_files(runtime, 9), 30), os.listdir(data))
        self.assertEqual(ask(port, "Stop"), ["OK"])
        self.assertEqual(shown_run_number(port), 10)
        self.assertEqual(program.stop(), 0)

    def test_fifos_at_the_next_run_file_names_end_the_run(self):
        """The run's next file names are FIFOs that the test holds open for
        reading and never reads, as a stuck consumer does: none is written
        to, the run ends as for a full disk, Stop answers, the next run
        writes its files once they are gone, and the program ends when its
        input does."""
        runtime, program = self.start_on("run-control-fifo")
        port = program.ws_port
        data = runtime.data
        self.assertEqual(ask(port, "Set write_file true", "Start 3"), ["Done write_file true", "OK"])
        self.assertTrue(harness.wait_until(lambda: self.run_files(runtime, 3), 30), os.listdir(data))
        readers = []

        def close_readers():
            while readers:
                os.close(readers.pop())
        self.addCleanup(close_readers)

        def fifo(path):
            os.mkfifo(path)
            readers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        self.plant(runtime, 3, fifo)
        ended = "ERROR Run 3 ended: its data file could not be written\n"
        self.assertTrue(harness.wait_until(lambda: ended in runtime.log_text(), 30), runtime.log_text()[-3000:])
        failed = re.search(r"FATAL Create file (.+) ERROR\n", runtime.log_text())
        self.assertIsNotNone(failed, runtime.log_text()[-3000:])
        self.assertTrue(stat.S_ISFIFO(os.stat(failed.group(1)).st_mode), failed.group(1))
        self.assertEqual(ask(port, "Stop"), ["ERROR: 101, Is Not Running"])
        self.assertEqual(shown_run_number(port), 4)

        close_readers()
        for name in os.listdir(data):
            if stat.S_ISFIFO(os.stat(os.path.join(data, name)).st_mode):
                os.remove(os.path.join(data, name))
        self.assertEqual(self.start_after_a_run_end(port, 4), ["OK"])
        self.assertTrue(harness.wait_until(lambda: self.run_files(runtime, 4), 30), os.listdir(data))
        self.assertEqual(ask(port, "Stop"), ["OK"])
        self.assertEqual(program.stop(), 0)
        sizes = {os.path.getsize(os.path.join(data, n)) for n in self.run_files(runtime, 4)}
        self.assertEqual(sizes, {4719044})

    def test_links_at_the_next_run_file_names_are_never_followed(self):
        """Links planted at the run's next file names, as a hostile user of
        the machine would: to a file elsewhere, to a name that nothing holds
        yet, to the program's own /proc/self/comm. None is followed: each
        target stays as it was (nothing made, the process keeps its name),
        the run ends as for a full disk with the path logged, and Stop
        answers as for an ended run."""
        runtime, program = self.start_on("run-control-links")
        port = program.ws_port
        data = runtime.data
        victim = os.path.join(runtime.dir, "victim")
        with open(victim, "wb") as f:
            f.write(b"kept")
        made = os.path.join(runtime.dir, "made")
        comm = "/proc/%d/comm" % program.pid
        with open(comm) as f:
            name = f.read()
        self.assertEqual(ask(port, "Set write_file true"), ["Done write_file true"])
        targets = (("a file elsewhere", victim), ("a name nothing holds", made),
                   ("the program's name", "/proc/self/comm"))
        for run, (what, target) in zip((3, 5, 7), targets):
            with self.subTest(what):
                logged = len(runtime.log_text())
                self.assertEqual(self.start_after_a_run_end(port, run), ["OK"])
                self.assertTrue(harness.wait_until(lambda: self.run_files(runtime, run), 30), os.listdir(data))
                self.plant(runtime, run, lambda path: os.symlink(target, path))
                ended = "ERROR Run %d ended: its data file could not be written\n" % run
                self.assertTrue(harness.wait_until(lambda: ended in runtime.log_text()[logged:], 30),
                                runtime.log_text()[logged:][-3000:])
                failed = re.search(r"FATAL Create file (.+) ERROR\n", runtime.log_text()[logged:])
                self.assertIsNotNone(failed, runtime.log_text()[logged:][-3000:])
                self.assertEqual(os.path.dirname(failed.group(1)), data)
                self.assertEqual(os.readlink(failed.group(1)), target)
                self.assertEqual(ask(port, "Stop"), ["ERROR: 101, Is Not Running"])
                for entry in os.listdir(data):
                    if os.path.islink(os.path.join(data, entry)):
                        os.remove(os.path.join(data, entry))
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"kept")
        self.assertFalse(os.path.lexists(made))
        with open(comm) as f:
            self.assertEqual(f.read(), name)
        self.assertEqual(program.stop(), 0)
        # What is left are whole run files.
        sizes = {os.path.getsize(os.path.join(data, n)) for n in os.listdir(data)}
        self.assertEqual(sizes, {4719044})

    def test_without_a_board_in_slot_zero_start_changes_nothing(self):
        runtime, program = self.start_on("run-control-no-slot0", "1:0:0=3")
        self.assertEqual(ask(program.ws_port, "Start 1", "Stop", "Set boards.3.control.buffer 2", "Set run_number 4"),
                         ["ERROR: 101, No board in slot 0 : Start 1", "ERROR: 101, Is Not Running",
                          "Done boards.3.control.buffer 2", "Done run_number 4"])
        self.assertEqual(program.stop(), 0)

    def test_events_of_different_triggers_in_one_record_are_warned(self):
        # Slot 1's READY comes 400 ms after each trigger: at 5 Hz its event
        # is read with the other boards' of two triggers later.
        runtime, program = self.start_on("run-control-mixed", "1:0:0=0,1:0:1=1,1:0:2=2;readylag=1:400")
        port = program.ws_port
        warning = re.compile(r"WARNING event counters differ, board:event((?: \d:\d+)+)"
                             r"(?: \((\d+) more left out since the last one\))?\n")
        warnings = lambda: warning.findall(runtime.log_text())
        start = time.monotonic()
        self.assertEqual(ask(port, "Start 2"), ["OK"])
        self.assertTrue(harness.wait_until(lambda: len(warnings()) >= 2, 60), runtime.log_text()[-3000:])
        self.assertEqual(ask(port, "Stop"), ["OK"])
        elapsed = time.monotonic() - start
        found = warnings()
        # The first of the run at once, then at most one line a second.
        self.assertLessEqual(len(found), 1 + elapsed)
        counters, left_out = found[0]
        self.assertEqual(left_out, "")
        counters = dict(pair.split(":") for pair in counters.split())
        self.assertIn("1", counters)
        self.assertGreater(len(set(counters.values())), 1, counters)
        self.assertEqual(program.stop(), 0)

    def test_a_ready_that_stays_up_writes_no_empty_files(self):
        # No trigger: slot 1's READY is the only one up, and it brings no event.
        runtime, program = self.start_on("run-control-stuck", "1:0:0=0,1:0:1=1,1:0:2=2;readystuck=1;rate=0")
        port = program.ws_port
        incomplete = "CAENComm_BLTRead board 1 not read all data, request 131075 read 0\n"
        left_out = re.compile(r"WARNING board 1: (\d+) more like it left out since the last one\n")
        # Counted from here on: how many came before depends on how long
        # the start-up took.
        logged = log_mark(runtime, port)
        start = time.monotonic()
        self.assertEqual(ask(port, "Set write_file true", "Start 4"), ["Done write_file true", "OK"])
        # Read alone turn after turn for over a second; a file would come at once.
        self.assertTrue(harness.wait_until(
            lambda: self.run_files(runtime, 4) or left_out.search(runtime.log_text()), 60),
            runtime.log_text()[-3000:])
        self.assertEqual(self.run_files(runtime, 4), [])
        # Slot 1 keeps READY up: the stop times out, the run ends all the same.
        self.assertIn(ask(port, "Stop")[0], ["OK", "ERROR: 101, timeout Can't stop"])
        self.assertEqual(program.stop(), 0)
        elapsed = time.monotonic() - start
        self.assertEqual(os.listdir(runtime.data), [])
        self.assertLessEqual(runtime.log_text()[logged:].count(incomplete), 1 + elapsed)
        self.assertIn(incomplete, runtime.log_text())

    def test_resume_writes_both_signals_when_the_first_fails(self):
        # Slot 0 refuses every word of its signals register.
        runtime, program = self.start_on("run-control-resume-signals", "1:0:0=0,1:0:1=1;writefail=0:%d" % A_SIGNALS)
        logged = log_mark(runtime, program.ws_port)
        self.assertEqual(ask(program.ws_port, "Resume"), ["ERROR: Resume FAIL"])
        self.assertEqual(logged_since(runtime, program.ws_port, logged).count(
            "FAIL CAENComm_Write32 A_Signals link 0 nobe 0\n"), 2)
        self.assertEqual(program.stop(), 0)


if __name__ == "__main__":
    unittest.main()
