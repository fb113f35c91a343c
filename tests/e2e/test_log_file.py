#!/usr/bin/python3
"""tovrin's log when its file does not take what is written: a folder that
stops answering (the frozen file system of test_frozen_disk), a FIFO at the
log's name whose reader never reads, a file-size limit, a name that cannot
be opened; and what the Log command reads at the log's name."""
import fcntl
import os
import re
import shutil
import socket
import stat
import struct
import termios
import unittest

import harness
from test_frozen_disk import FrozenFolder
from test_servers import VERSION, TovrinTestCase, ask, get, log_mark, websockets

STAMP = re.compile(r"\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] ")
CRATE = {"TOVRIN_SIM_CRATE": "1:0:0=0,1:0:1=1;rate=2"}
# A request's tag of 990 characters: its trace line takes about 1 KB.
FILL = "p" * 990
ENDS = harness.ENDS


def cannot_write(runtime, reason):
    return "WARNING: log %s cannot be written: %s\n" % (runtime.log_path, reason)


def written_again(runtime):
    return "Log %s is written again\n" % runtime.log_path


def log_states(test, runtime, out):
    """The console's lines on the log's file, checked to alternate: one when
    it cannot be written, one when it is written again."""
    states = re.findall(r"WARNING: log %s cannot be written: [^\n]*\n|Log %s is written again\n"
                        % (re.escape(runtime.log_path), re.escape(runtime.log_path)), out)
    for i, line in enumerate(states):
        test.assertEqual(line.startswith("WARNING"), i % 2 == 0, states)
    return states


def requests(port, count, tag=FILL):
    """count GETs of /ws.config?TAG-N (N from 0) on one connection, each
    answered; each is a trace line in the log."""
    with harness.RawClient(port) as client:
        for i in range(count):
            client.send(("GET /ws.config?%s-%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (tag, i, port)).encode())
            answer = client.read_response()
            if answer is None or not answer[0].startswith(b"HTTP/1.1 200 "):
                raise AssertionError("request %d: %r" % (i, answer))


def traced(tag, n=0):
    return "GET /ws.config?%s-%d\n" % (tag, n)


def queued_bytes(fd):
    """What a FIFO holds that its reader has not read."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def leak_check_at_exit(pid):
    """An AddressSanitizer build: its leak check at the end stops every
    thread, and waits for one inside a frozen file system until it is
    thawed."""
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def assert_whole_lines(test, log):
    test.assertTrue(log.endswith("\n"), log[-300:])
    last = log[log.rfind("\n", 0, len(log) - 1) + 1:]
    test.assertTrue(STAMP.match(last), last)


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class FrozenLogFolder(TovrinTestCase):
    """The log's folder on a file system that stops answering: what waits
    for the file is the log's own writer, never a client, a command or the
    end of the program."""

    def start_on_frozen_tmp(self, name):
        runtime = self.runtime(name)
        disk = FrozenFolder(runtime.tmp, os.path.join(runtime.dir, "tmp.ext4"))
        reason = disk.mount()
        if reason:
            self.skipTest(reason)
        self.addCleanup(disk.release)
        program = self.start(runtime, env=CRATE)
        # Thawed before the program is killed: a process whose write waits
        # on a frozen file system cannot end.
        self.addCleanup(disk.thaw)
        return runtime, disk, program

    def freeze(self, disk):
        reason = disk.freeze()
        if reason:
            self.skipTest("fsfreeze failed: " + reason)

    def test_clients_commands_and_the_end_go_on(self):
        for how in ENDS:
            with self.subTest(how):
                bound = harness.end_bound(self, "frozen-log-baseline", how)
                runtime, disk, program = self.start_on_frozen_tmp("frozen-log-" + how.replace(" ", "-"))
                port = program.ws_port
                self.assertEqual(ask(port, "Start 3"), ["OK"])
                self.freeze(disk)
                # The log's writer waits in the frozen file system from its
                # next line on; each request is answered all the same.
                self.assertEqual(ask(port, "Version"), [VERSION])
                stuck = cannot_write(runtime, "a write has not returned within 500 ms")
                self.assertTrue(harness.wait_until(
                    lambda: requests(program.http_port, 1, "probe") or stuck in program.output()[0], 30),
                    program.output())
                # A new connection is accepted and answered; the run stops.
                self.assertEqual(ask(port, "Version", "Stop"), [VERSION, "OK"])
                requests(program.http_port, 20)

                # The leak check's end waits for the thaw: the log's lines
                # may then all be written by the end.
                leak_check = leak_check_at_exit(program.pid)
                if leak_check:
                    harness.ask_for_the_end(program, how)
                else:
                    self.assertIsNotNone(harness.seconds_to_end(program, how, bound),
                                         "the program's main thread did not end within %.1f s" % bound)
                # Its servers are closed.
                for server in (program.http_port, port):
                    self.assertTrue(harness.wait_until(lambda: not reachable(server), 60), server)
                self.assertIsNone(disk.thaw())
                self.assertEqual(program.stop(60), 0)
                self.assertEqual(program.output()[0].count(stuck), 1)
                # The lines given since the freeze are counted as it ends.
                if not leak_check:
                    self.assertRegex(program.output()[0], r"\nWARNING: [1-9]\d* log lines were not written\n")

    def test_lines_given_while_frozen_are_written_once_it_thaws(self):
        """What the queue holds is written in order once the file system
        answers again, and a note counts the lines it could not hold, where
        they are missing."""
        runtime, disk, program = self.start_on_frozen_tmp("frozen-log-thawed")
        http = program.http_port
        self.freeze(disk)
        # 2,500 lines of about 1 KB: more than the queue holds beside what
        # the writer took before its write stopped (half the queue at most).
        requests(http, 2500)
        stuck = cannot_write(runtime, "a write has not returned within 500 ms")
        self.assertTrue(harness.wait_until(
            lambda: requests(http, 1, "probe") or stuck in program.output()[0], 30), program.output())
        self.assertIsNone(disk.thaw())
        # A line given before the writer has taken the queue again finds no
        # room either.
        self.assertTrue(harness.wait_until(
            lambda: requests(http, 1, "after-the-thaw") or traced("after-the-thaw") in runtime.log_text(), 30))
        # The queued lines took the log past its limit: the first ones have
        # gone with a rotated file.
        with open(runtime.log_path + ".1", encoding="utf-8", errors="replace") as f:
            log = f.read() + runtime.log_text()
        assert_whole_lines(self, log)
        numbered = r"\] GET /ws\.config\?%s-(\d+)\n" % FILL
        numbers = [int(n) for n in re.findall(numbered, log)]
        self.assertEqual(numbers, sorted(numbers))
        note = re.search(r"\] WARNING: (\d+) log lines were not written\n", log)
        self.assertIsNotNone(note, log[-3000:])
        # The request lines up to the gap, then the note, then what came
        # after it: the note counts at least the requests missing.
        before_note = [int(n) for n in re.findall(numbered, log[:note.start()])]
        self.assertTrue(before_note)
        self.assertEqual(before_note, list(range(before_note[0], before_note[0] + len(before_note))))
        after = numbers[len(before_note)] if len(numbers) > len(before_note) else 2500
        missing = after - (before_note[-1] + 1)
        self.assertGreater(missing, 0)
        self.assertGreaterEqual(int(note.group(1)), missing)
        # A write of the thawed file system may again take longer than the
        # bound: the console says so each time, and then that it is written
        # again.
        self.assertTrue(harness.wait_until(
            lambda: requests(http, 1, "probe") or log_states(self, runtime, program.output()[0])[-1]
            == written_again(runtime), 30), program.output())
        self.assertEqual(log_states(self, runtime, program.output()[0])[0], stuck)
        self.assertEqual(program.stop(), 0)


def reachable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        return True
    except ConnectionRefusedError:
        return False


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class FifoAtTheLogsName(TovrinTestCase):
    """A FIFO at the log's name whose reader never reads would take the
    log's lines until its pipe is full (64 KiB), and then hold every thread
    that logs. It is no file of the log: not opened, nothing written to it."""

    def test_the_log_writes_nothing_into_it(self):
        for how in ENDS:
            with self.subTest(how):
                runtime = self.runtime("log-fifo-" + how.replace(" ", "-"))
                os.mkfifo(runtime.log_path)
                reader = os.open(runtime.log_path, os.O_RDONLY | os.O_NONBLOCK)
                self.addCleanup(os.close, reader)
                program = self.start(runtime, env=CRATE, wait_for_log=False)
                self.assertIn("WARNING: log %s cannot be opened: it is not a regular file\n" % runtime.log_path,
                              program.output()[0])
                # Some 200 KB of lines, more than the pipe takes.
                requests(program.http_port, 200)
                self.assertEqual(ask(program.ws_port, "Start 3", "Version", "Stop"), ["OK", VERSION, "OK"])
                self.assertEqual(queued_bytes(reader), 0)
                harness.ask_for_the_end(program, how)
                self.assertEqual(program.stop(), 0)

    def test_once_the_fifo_is_gone_the_log_is_written_again(self):
        runtime = self.runtime("log-fifo-gone")
        os.mkfifo(runtime.log_path)
        program = self.start(runtime, wait_for_log=False)
        os.remove(runtime.log_path)
        # Tried again at most once a second, as lines come.
        self.assertTrue(harness.wait_until(
            lambda: requests(program.http_port, 1, "again") or written_again(runtime) in program.output()[0], 30),
            program.output())
        log = runtime.wait_log(traced("again"))
        self.assertRegex(log, r"^%sWARNING: \d+ log lines were not written\n" % STAMP.pattern)
        self.assertEqual(program.stop(), 0)


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class LogThatCannotBeWritten(TovrinTestCase):
    def test_a_file_size_limit_rotates_the_log(self):
        """Under a file-size limit below the rotation's, the log rotates at
        the limit: no line is lost, each file ends in a whole line, and the
        console has nothing to say about the log."""
        runtime = self.runtime("log-full")
        limit = 64 * 1024
        program = self.start(runtime, env=CRATE, file_size_limit=limit)
        # Some 200 KB of lines: the log reaches the limit three times.
        requests(program.http_port, 200)
        runtime.wait_log(traced(FILL, 199))
        for path in (runtime.log_path, runtime.log_path + ".1"):
            self.assertLessEqual(os.path.getsize(path), limit, path)
        with open(runtime.log_path + ".1", encoding="utf-8", errors="replace") as f:
            log = f.read() + runtime.log_text()
        assert_whole_lines(self, log)
        numbers = [int(n) for n in re.findall(r"\] GET /ws\.config\?%s-(\d+)\n" % FILL, log)]
        self.assertTrue(numbers)
        self.assertEqual(numbers, list(range(numbers[0], 200)))
        self.assertNotIn("log lines were not written", log)
        self.assertEqual(ask(program.ws_port, "Version"), [VERSION])
        self.assertEqual(program.stop(), 0)
        self.assertNotIn("WARNING: log", program.output()[0])

    def test_a_folder_at_the_rotated_name_keeps_the_log_within_its_bound(self):
        """The log cannot be moved to its rotated name: it starts again,
        and the console says so once; Log shows the newest lines."""
        runtime = self.runtime("log-unrotated")
        os.makedirs(os.path.join(runtime.log_path + ".1", "busy"))
        program = self.start(runtime, env=CRATE)
        # Some 1.6 MB of lines: three times what the log holds.
        requests(program.http_port, 1600)
        runtime.wait_log(traced(FILL, 1599))
        self.assertLess(os.path.getsize(runtime.log_path), 600000)
        self.assertIn(traced(FILL, 1599), ask(program.ws_port, "Log")[0])
        self.assertEqual(program.stop(), 0)
        self.assertEqual(program.output()[0].count(
            "WARNING: log %s cannot be rotated to %s.1: it is a folder; it starts again empty\n"
            % (runtime.log_path, runtime.log_path)), 1)

    def test_a_log_that_cannot_be_opened_says_so(self):
        cases = (("folder", "it is a folder"), ("no TMP", "No such file or directory"),
                 ("hard link", "other names link to it"))
        for name, reason in cases:
            with self.subTest(name):
                runtime = self.runtime("log-unopened")
                tmp = runtime.tmp
                shared = os.path.join(runtime.dir, "shared.txt")
                if name == "folder":
                    os.makedirs(runtime.log_path)
                elif name == "hard link":
                    # Another file the log would append into.
                    with open(shared, "w") as f:
                        f.write("another file")
                    os.link(shared, runtime.log_path)
                else:
                    tmp = os.path.join(runtime.dir, "missing")
                log_path = os.path.join(tmp, "Tovrin.log")
                program = self.start(runtime, env=dict(CRATE, TMP=tmp), wait_for_log=False)
                cannot = "WARNING: log %s cannot be opened: %s\n" % (log_path, reason)
                self.assertEqual(ask(program.ws_port, "Version"), [VERSION])
                self.assertEqual(program.output()[0].count(cannot), 1)
                # Log reads only what the log would write.
                self.assertEqual(ask(program.ws_port, "Log"), ["ERROR: File not found"])
                # Mended, the log is written again once lines come.
                if name == "folder":
                    os.rmdir(log_path)
                elif name == "hard link":
                    os.remove(log_path)
                else:
                    os.makedirs(tmp)
                again = "Log %s is written again\n" % log_path
                self.assertTrue(harness.wait_until(
                    lambda: requests(program.http_port, 1, "mended") or again in program.output()[0], 30),
                    program.output())
                self.assertEqual(program.stop(), 0)
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    self.assertRegex(f.read(), r"^%sWARNING: \d+ log lines were not written\n" % STAMP.pattern)
                self.assertEqual(program.output()[0].count(cannot), 1)
                if name == "hard link":
                    with open(shared) as f:
                        self.assertEqual(f.read(), "another file")


def put_at(path, make):
    """What make(name) makes at a name beside path, moved to path in one
    step: the log, which writes on meanwhile, never finds the name empty."""
    beside = path + ".new"
    make(beside)
    os.rename(beside, path)


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class LogCommand(TovrinTestCase):
    def test_log_reads_only_a_regular_file_of_its_own_and_no_more_than_the_log_holds(self):
        runtime = self.runtime("log-command")
        program = self.start(runtime)
        port = program.ws_port
        # Nothing is logged from here on (no accept, no trace): the log
        # writes nothing while the cases are read, so it takes none of the
        # files put at its name.
        self.assertEqual(ask(port, "ConsoleLog 0 0 0"), ["OK"])
        log_mark(runtime, port)
        os.rename(runtime.log_path, runtime.log_path + ".moved")
        other = os.path.join(runtime.dir, "other.txt")
        with open(other, "w") as f:
            f.write("another file")
        large = os.path.join(runtime.dir, "large.log")
        with open(large, "wb") as f:
            f.write(b"z" * (4 << 20))
        cases = [
            ("a link to another file", lambda p: os.symlink(other, p), "ERROR: File not found"),
            # The log would refuse to write it.
            ("a hard link to another file", lambda p: os.link(other, p), "ERROR: File not found"),
            ("a FIFO without a writer", os.mkfifo, "ERROR: File not found"),
            # About what the log holds at most: its limit and a line.
            ("a file longer than a log", lambda p: shutil.copyfile(large, p), None),
            # Last: read wrongly, it would take memory without end.
            ("a link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "ERROR: File not found"),
        ]
        # No subtests: the first case read wrongly ends the test.
        for name, make, reply in cases:
            put_at(runtime.log_path, make)
            try:
                got = ask(port, "Log")[0]
            finally:
                os.remove(runtime.log_path)
            if reply is None:
                self.assertTrue(524000 < len(got) < 600000, (name, len(got)))
                self.assertEqual(got, "z" * len(got), name)
            else:
                self.assertEqual(got, reply, name)
        with open(other) as f:
            self.assertEqual(f.read(), "another file")
        os.rename(runtime.log_path + ".moved", runtime.log_path)
        self.assertIn("Open HTTP Server success\n", ask(port, "Log")[0])
        self.assertEqual(program.stop(), 0)

    def test_a_file_that_loses_its_name_is_made_again_at_the_next_line(self):
        """Removed, or moved away as a log rotator does: the next line goes
        into a new file at the log's name, which Log reads."""
        runtime = self.runtime("log-lost-name")
        program = self.start(runtime)
        port = program.ws_port
        moved = runtime.log_path + ".old"
        cases = [("removed", lambda: os.remove(runtime.log_path)),
                 ("moved away", lambda: os.rename(runtime.log_path, moved))]
        for name, lose in cases:
            with self.subTest(name):
                lose()
                word = "after-%s" % name.replace(" ", "-")
                self.assertEqual(ask(port, word), ["ERROR: Invalid Command"])
                log = ask(port, "Log")[0]
                self.assertIn("command not found %s\n" % word, log)
                self.assertNotIn("Open HTTP Server success\n", log)
                self.assertEqual(stat.S_IMODE(os.lstat(runtime.log_path).st_mode), 0o600)
        # The moved file got nothing after it was moved.
        with open(moved, encoding="utf-8", errors="replace") as f:
            self.assertNotIn("after-moved-away", f.read())
        self.assertEqual(program.stop(), 0)


if __name__ == "__main__":
    unittest.main()
