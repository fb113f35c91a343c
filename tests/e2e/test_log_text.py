#!/usr/bin/python3
"""Text from outside in tovrin's log: command words, Set arguments, request
paths and Origin lines holding line feeds, a forged stamp and terminal codes
stay inside their own line, their control characters escaped, in the file,
in the Log command's reply and on the console echo."""
import os
import re
import unittest

import harness
import wsraw
from test_servers import INVALID, ask, logged_since, websockets

STAMP = re.compile(r"\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] ")
FAKE_STAMP = "[17/12/2026 09:21:52.123456]"
NBSP = "\u00a0"
# Commands are split at blanks: no-break spaces stand in for them where a
# forged line needs them inside one word.
FORGED_WORD = "Bogus\n" + FAKE_STAMP.replace(" ", NBSP) + NBSP + "FATAL" + NBSP + "forged\x1b[2J\x07"
# Set logs its two arguments with a blank between them.
FORGED_SET = "Set one_plot\n" + FAKE_STAMP + NBSP + "FATAL" + NBSP + "forged\x1b]0;owned\x07\r"


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class LogText(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rt = harness.Runtime("logtext")
        cls.program = harness.start_tovrin_servers(cls.rt)

    @classmethod
    def tearDownClass(cls):
        harness.stop_shared(cls.program, cls.rt)

    def assertWholeLines(self, text, expected):
        """Each expected text is the end of one line that starts with a
        stamp; nothing in the text starts a line with the forged stamp or
        holds an escape or bell byte."""
        lines = text.split("\n")
        for part in expected:
            holding = [line for line in lines if part in line]
            self.assertEqual(len(holding), 1, (part, text[-3000:]))
            self.assertTrue(STAMP.match(holding[0]), holding[0])
            self.assertTrue(holding[0].endswith(part), holding[0])
        self.assertFalse([line for line in lines if line.startswith(FAKE_STAMP)], text[-3000:])
        for byte in ("\x1b", "\x07", "\r"):
            self.assertNotIn(byte, text)

    def test_command_words_and_set_arguments_stay_on_their_line(self):
        port = self.program.ws_port
        replies = ask(port, FORGED_WORD, FORGED_SET)
        self.assertEqual(replies[0], INVALID)
        self.assertTrue(replies[1].startswith("ERROR: 101,"), replies[1])
        expected = [
            "command not found Bogus\\x0A[17/12/2026" + NBSP + "09:21:52.123456]" + NBSP + "FATAL" + NBSP
            + "forged\\x1B[2J\\x07",
            "one_plot\\x0A[17/12/2026 09:21:52.123456]" + NBSP + "FATAL" + NBSP + "forged\\x1B]0;owned\\x07\\x0D",
        ]
        self.assertWholeLines(logged_since(self.rt, port), expected)
        self.assertWholeLines(ask(port, "Log")[0], expected)

    def test_console_echo_carries_no_terminal_code_from_outside(self):
        port = self.program.ws_port
        self.addCleanup(ask, port, "ConsoleLog 0")
        self.assertEqual(ask(port, "ConsoleLog 1", "Echo\x1b[31mword\x1b[0m\n" + FAKE_STAMP.replace(" ", NBSP)),
                         ["OK", INVALID])
        escaped = "command not found Echo\\x1B[31mword\\x1B[0m\\x0A" + FAKE_STAMP.replace(" ", NBSP) + "\n"
        harness.wait_for_output(self.program, re.escape(escaped.encode()), timeout=30)
        out = self.program.output()[0]
        self.assertNotIn("Echo\x1b", out)
        self.assertNotIn("\n" + FAKE_STAMP.replace(" ", NBSP), out)

    def test_request_path_and_origin_stay_on_their_line(self):
        http, ws = self.program.http_port, self.program.ws_port
        with harness.RawClient(http) as client:
            client.send(("GET /ws.config?\x1b[2J\rtraced\x07\x7f HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                         % http).encode())
            self.assertIsNotNone(client.read_response())
        raw = wsraw.WsRaw(ws)
        try:
            raw.send(wsraw.upgrade_request("127.0.0.1:%d" % ws, "Origin: http://evil\x1b[2J\x07\x08x\r\n"))
            head = raw.read_head()
        finally:
            raw.close()
        self.assertTrue(head is None or not head.startswith("HTTP/1.1 101 "), head)
        log = logged_since(self.rt, ws)
        self.assertWholeLines(log, ["GET /ws.config?\\x1B[2J\\x0Dtraced\\x07\\x7F",
                                    "Origin refused: http://evil\\x1B[2J\\x07\\x08x"])
        self.assertNotIn("\x7f", log)

    def test_a_file_name_from_a_command_stays_on_its_line(self):
        # Commands are split at blanks only: a file name may hold line feeds
        # and escape codes.
        name = "fw\x1b[2J\nFATAL" + NBSP + "forged\x07.bin"
        with open(os.path.join(self.rt.dir, name), "wb") as f:
            f.write(b"too short for an image")
        replies = ask(self.program.ws_port, "FirmUpdate 0 " + name, replies=2)
        self.assertEqual(replies[1], "ERROR: 100, Program Firmware ERROR", replies)
        self.assertWholeLines(logged_since(self.rt, self.program.ws_port), [
            "ERROR flash image fw\\x1B[2J\\x0AFATAL" + NBSP + "forged\\x07.bin: shorter than the image (4321299 bytes)"])


class BadConfiguration(unittest.TestCase):
    def test_the_error_report_keeps_its_lines_and_escapes_the_rest(self):
        runtime = harness.Runtime("logtext-config")
        if not os.environ.get("TOVRIN_E2E_KEEP"):
            self.addCleanup(runtime.cleanup)
        harness.write_config(runtime, '{"a" \x1b[2J\x07}')
        # Named from its folder: the message holds no path of the checkout.
        program = harness.start_tovrin(runtime, "tovrin.config")
        self.assertEqual(program.stop(), 1, program.output())
        log = runtime.log_text()
        # The reader's own lines: the excerpt, the caret under the error, where it is.
        self.assertIn("File tovrin.config Error:\n{\"a\" \\x1B[2J\\x07}\n     ^\nLine 1 Col 5\n", log)
        self.assertNotIn("\x1b", log)
        self.assertNotIn("\x07", log)


if __name__ == "__main__":
    unittest.main()
