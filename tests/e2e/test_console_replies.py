#!/usr/bin/python3
"""The console terminal's replies to its operator on outputs that do not
take everything at once: a slow reader when the program ends, a reader that
pauses, a pipe set non-blocking by the parent, a terminal paused before the
start, and outputs that fail. Replies wait while the output moves; what is
lost is counted."""
import os
import pty
import re
import select
import termios
import threading
import time
import unittest

import harness
from test_console_output import LOG_NOT_WRITTEN, start_on_pipe
from test_log_file import FILL, requests, traced
from test_servers import VERSION, TovrinTestCase, about_source, ask, get, websockets

# 64 kB/s: a slow terminal, a remote session.
SLOW_PIECE = 4096
SLOW_PAUSE = SLOW_PIECE / 65536
# The log of some 480 KB that a Log reply carries: below its rotation.
FILL_REQUESTS = 460
# About replies of 26 KB each: twice what the console's writer holds.
ABOUTS = 40
CANNOT_WRITE = "WARNING: console output cannot be written: %s\n"


def green(text):
    return "\033[32m%s\n\033[39;49m" % text


def read_to_end(fd, slowly=False, timeout=180):
    """Everything the pipe gives until its writers have gone; slowly: at
    64 kB/s."""
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("the output did not end within %d s: %d bytes read, ending in %r"
                                 % (timeout, len(data), data[-300:]))
        chunk = os.read(fd, SLOW_PIECE if slowly else 65536)
        if not chunk:
            return data
        data += chunk
        if slowly:
            time.sleep(SLOW_PAUSE)


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class Replies(TovrinTestCase):
    def launch(self, runtime, stdout):
        """tovrin on ports of its own with its standard output on the
        descriptor."""
        config = harness.example_config(runtime)
        path = harness.write_config(runtime, config)
        program = harness.Program([harness.TOVRIN_BIN, path], runtime, name="tovrin", stdout=stdout)
        self.addCleanup(lambda: program.running() and program.kill())
        program.http_port, program.ws_port = config["httpport"], config["wsport"]
        return program

    def start_on(self, runtime, stdout, ready):
        """tovrin with its standard output on the descriptor, once ready()
        is true; another start on other ports when one picked free was
        taken first."""
        for _ in range(6):
            program = self.launch(runtime, stdout)
            harness.wait_until(lambda: ready() or not program.running(), 60)
            if ready():
                return program
            if program.running():
                program.kill()
                raise AssertionError("tovrin not ready within 60 s: %r" % runtime.log_text()[-3000:])
            if not harness.PORT_TAKEN.search(runtime.log_text().encode("utf-8")):
                raise AssertionError("tovrin not ready: %r" % runtime.log_text()[-3000:])
            # The next one's log of its own.
            os.remove(runtime.log_path)
        raise AssertionError("no free ports for tovrin")

    def test_a_slow_reader_gets_the_whole_log_at_the_end(self):
        if not harness.TOVRIN_BIN:
            self.skipTest("TOVRIN_BIN is not set")
        for how in harness.ENDS:
            with self.subTest(how):
                runtime = self.runtime("console-slow-end")
                program, pipe = start_on_pipe(self, runtime)
                requests(program.http_port, FILL_REQUESTS, FILL)
                runtime.wait_log(traced(FILL, FILL_REQUESTS - 1))
                before = len(pipe.text)
                program.send_line("Log")
                # The reply is given whole: once it begins it is all queued.
                self.assertTrue(pipe.read_until(rb"\033\[32m\[", 60), pipe.text[before:][-2000:])
                harness.ask_for_the_end(program, how)
                out = (pipe.text + read_to_end(pipe.read_end, slowly=True)).decode("utf-8", "replace")
                self.assertEqual(program.stop(), 0)
                start = out.index("\033[32m[", before) + len("\033[32m")
                end = out.find("\n\033[39;49m", start)
                self.assertGreater(end, 0, "the reply was cut after %d bytes: %r" % (len(out) - start, out[-300:]))
                reply = out[start:end]
                log = runtime.log_text()
                self.assertIn(traced(FILL, FILL_REQUESTS - 1), reply)
                self.assertEqual(reply, log[:len(reply)])
                self.assertGreater(len(reply), 450000)
                self.assertNotIn("not written", out + log)

    def pause_then_read(self, nonblocking):
        """About replies and a Version, the output read only after a pause:
        every reply arrives whole and in order, nothing is said to be lost.
        The replies are more than the console's writer holds (what it
        writes and what it has queued), so most wait for the output."""
        runtime = self.runtime("console-pause")
        program, pipe = start_on_pipe(self, runtime, nonblocking)
        before = len(pipe.text)
        program.proc.stdin.write(b"About\n" * ABOUTS + b"Version\n")
        program.proc.stdin.flush()
        # The reader away for a moment: well within the console's stall bound.
        time.sleep(2)
        self.assertTrue(pipe.read_until(re.escape(green(VERSION).encode()), 120), pipe.text[before:][-2000:])
        self.assertEqual(program.stop(), 0)
        out = (pipe.text[before:] + read_to_end(pipe.read_end)).decode("utf-8")
        about = green(about_source().decode("utf-8"))
        self.assertEqual(out, about * ABOUTS + green(VERSION))
        self.assertNotIn("not written", runtime.log_text())

    def test_a_reader_that_pauses_gets_every_reply(self):
        if not harness.TOVRIN_BIN:
            self.skipTest("TOVRIN_BIN is not set")
        self.pause_then_read(nonblocking=False)

    def test_a_nonblocking_output_loses_nothing(self):
        if not harness.TOVRIN_BIN:
            self.skipTest("TOVRIN_BIN is not set")
        self.pause_then_read(nonblocking=True)

    def test_a_terminal_paused_before_the_start_holds_nothing(self):
        if not harness.TOVRIN_BIN:
            self.skipTest("TOVRIN_BIN is not set")
        runtime = self.runtime("console-paused-terminal")
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        slave_open = [True]

        def close_slave():
            if slave_open[0]:
                os.close(slave)
                slave_open[0] = False
        self.addCleanup(close_slave)
        # The terminal takes no byte until it is resumed (as after Ctrl-S).
        termios.tcflow(slave, termios.TCOOFF)
        program = self.start_on(runtime, slave,
                                lambda: "Open HTTP Server success\n" in runtime.log_text())
        head = get(program.http_port, "/ws.config")[0]
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        self.assertEqual(ask(program.ws_port, "Version"), [VERSION])
        printed = []

        def drain():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's last writer has gone
                    return
                if not chunk:
                    return
                printed.append(chunk)
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        termios.tcflow(slave, termios.TCOON)
        # The terminal turns each line feed into CR LF.
        ready = harness.TOVRIN_READY.replace(b"\n", b"\r\n")
        self.assertTrue(harness.wait_until(lambda: ready in b"".join(printed), 60), b"".join(printed))
        self.assertEqual(program.stop(), 0)
        close_slave()
        reader.join(30)
        self.assertTrue(b"".join(printed).startswith(b"\x1b]0;Tovrin\x07"), b"".join(printed)[:200])

    def test_an_output_that_fails_is_said_and_counted_in_the_log(self):
        if not harness.TOVRIN_BIN:
            self.skipTest("TOVRIN_BIN is not set")

        def no_reader():
            read_end, write_end = os.pipe()
            os.close(read_end)
            return write_end
        for name, output, reason in (("a full disk", lambda: os.open("/dev/full", os.O_WRONLY),
                                      "No space left on device"),
                                     ("a pipe without a reader", no_reader, "Broken pipe")):
            with self.subTest(name):
                runtime = self.runtime("console-fails")
                fd = output()
                try:
                    program = self.start_on(runtime, fd,
                                            lambda: "Open HTTP Server success\n" in runtime.log_text())
                finally:
                    os.close(fd)
                self.assertEqual(ask(program.ws_port, "Version"), [VERSION])
                self.assertEqual(program.stop(), 0)
                log = runtime.wait_log(LOG_NOT_WRITTEN.search)
                said = log.find(CANNOT_WRITE % reason)
                self.assertGreaterEqual(said, 0, log[-3000:])
                self.assertEqual(log.count("WARNING: console output cannot be written"), 1, log[-3000:])
                counted = LOG_NOT_WRITTEN.search(log, said)
                self.assertIsNotNone(counted, log[-3000:])
                # At least the start-up's lines, echoed from the log (but the
                # warning, which is not), and the console's own two.
                startup = log[:log.index("Open HTTP Server success\n")]
                echoed = startup.count("\n") + 1 - startup.count(CANNOT_WRITE % reason)
                self.assertGreaterEqual(int(counted.group(1)), echoed + 2, log[-3000:])


if __name__ == "__main__":
    unittest.main()
