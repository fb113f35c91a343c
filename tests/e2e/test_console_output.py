#!/usr/bin/python3
"""tovrin's standard output on a pipe that nobody reads, as when the log is
shown on the console (ConsoleLog 1) and the terminal is paused or the output
goes to a program that stopped reading: only the console's own writer waits
on it, and the console terminal's replies, which wait for room while the
output moves, no longer once it has stopped. Clients are answered, what
finds no room is counted once the output moves again, and the end comes
within its bound and counts in the log what it leaves unwritten."""
import fcntl
import os
import re
import select
import time
import unittest

import harness
from test_log_file import FILL, requests, traced
from test_servers import VERSION, TovrinTestCase, ask, websockets

F_SETPIPE_SZ = 1031
NOT_WRITTEN = re.compile(rb"WARNING: (\d+) console lines were not written\n")
LOG_NOT_WRITTEN = re.compile(NOT_WRITTEN.pattern.decode())


class Pipe:
    """A pipe for the program's standard output, as small as the kernel
    makes one; the test reads it only when it says so."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        fcntl.fcntl(self.write_end, F_SETPIPE_SZ, 4096)
        self.text = b""

    def close(self):
        for fd in (self.read_end, self.write_end):
            if fd is not None:
                os.close(fd)
        self.read_end = self.write_end = None

    def give_away_write_end(self):
        os.close(self.write_end)
        self.write_end = None

    def read_until(self, found, timeout=60):
        """Reads until what was read holds found (a bytes regex); the match,
        or None when the time is up or the writer has gone."""
        pattern = re.compile(found)
        deadline = time.monotonic() + timeout
        while True:
            match = pattern.search(self.text)
            if match:
                return match
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.read_end], [], [], left)[0]:
                return None
            chunk = os.read(self.read_end, 65536)
            if not chunk:
                return None
            self.text += chunk


def start_on_pipe(testcase, runtime, nonblocking=False):
    """tovrin with its standard output on a pipe that the test reads, once
    its console is connected (what came before is read); nonblocking: the
    pipe set so by the parent."""
    for _ in range(6):
        pipe = Pipe()
        testcase.addCleanup(pipe.close)
        if nonblocking:
            flags = fcntl.fcntl(pipe.write_end, fcntl.F_GETFL)
            fcntl.fcntl(pipe.write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        config = harness.example_config(runtime)
        path = harness.write_config(runtime, config)
        program = harness.Program([harness.TOVRIN_BIN, path], runtime, name="tovrin", stdout=pipe.write_end)
        testcase.addCleanup(lambda: program.running() and program.kill())
        program.http_port, program.ws_port = config["httpport"], config["wsport"]
        pipe.give_away_write_end()
        if pipe.read_until(re.escape(harness.TOVRIN_READY)):
            return program, pipe
        program.proc.wait(60)
        # Another process took a port picked free: again, on others.
        if not harness.PORT_TAKEN.search(pipe.text):
            raise AssertionError("tovrin ended before it was ready: %r" % pipe.text)
    raise AssertionError("no free ports for tovrin")


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class ConsoleThatIsNotRead(TovrinTestCase):
    def fill_and_ask(self, program, tag):
        """Some 300 KB of log lines echoed on the console, more than the
        pipe and the console's queue take, and commands on new connections
        and on one: each is answered."""
        requests(program.http_port, 300, tag)
        for _ in range(20):
            self.assertEqual(ask(program.ws_port, "Version"), [VERSION])
        self.assertEqual(ask(program.ws_port, *["Version"] * 200), [VERSION] * 200)

    def test_clients_are_answered_and_the_end_comes(self):
        if not harness.TOVRIN_BIN:
            self.skipTest("TOVRIN_BIN is not set")
        for how in harness.ENDS:
            with self.subTest(how):
                bound = harness.end_bound(self, "console-baseline", how)
                runtime = self.runtime("console-not-read")
                program, pipe = start_on_pipe(self, runtime)
                self.assertEqual(ask(program.ws_port, "ConsoleLog 1"), ["OK"])
                self.fill_and_ask(program, FILL)
                # Read again, the console goes on with the lines that come
                # once there is room for them, after it has said how many it
                # dropped.
                self.assertTrue(harness.wait_until(
                    lambda: requests(program.http_port, 1, "read")
                    or pipe.read_until(re.escape(traced("read").encode()), 0.2), 60), pipe.text[-3000:])
                self.assertGreater(sum(int(n) for n in NOT_WRITTEN.findall(pipe.text)), 0, pipe.text[-3000:])
                # Not read any more: the console's own replies wait no
                # more than the bound, and the end comes all the same.
                program.proc.stdin.write(b"About\n" * 20)
                program.proc.stdin.flush()
                self.fill_and_ask(program, FILL)
                self.assertIsNotNone(harness.seconds_to_end(program, how, bound),
                                     "tovrin did not end within %.1f s" % bound)
                self.assertEqual(program.stop(), 0)
                log = runtime.wait_log(traced(FILL, 299))
                # What the output holds no room for, at least.
                counted = LOG_NOT_WRITTEN.findall(runtime.wait_log(LOG_NOT_WRITTEN.search))
                self.assertEqual(len(counted), 1, log[-3000:])
                self.assertGreater(int(counted[0]), 0)


if __name__ == "__main__":
    unittest.main()
