#!/usr/bin/python3
"""The whole program on the simulated crate: its servers, opened from the
configuration, and the commands they answer through real clients
(python3-websockets, raw sockets, curl, headless Chromium); the console
hand-over; the shutdown at the end of input or on SIGINT; ports in use."""
import asyncio
import os
import re
import signal
import socket
import stat
import time
import unittest

import harness
import wsraw
from wsraw import log_mark, logged_since  # noqa: F401 (for the other tests)

try:
    import websockets
except ImportError:  # pragma: no cover
    websockets = None

VERSION = "V3.5-30-ga102182"
HELP = (
    "Start <run number> : Start Run\n"
    "Stop : Stop Run\n"
    "Set <param> <value> : set parameter\n"
    "Save : Save configuration\n"
    "Version : print version app\n"
    "help  [param]: print commands help or param list\n"
    "Log  : Read App Log\n"
    "ConsoleLog <0/1> [<flags> <level>] :Enable Log on console flags (bit0=TRACE_SOCKET, "
    "bit1=TRACE_WEBSOKET, bit2=TRACE_HTTPSERVER, bit3=TRACE_FREETYPE) level: 0=error, 1=warning, 2=info\n"
    "ExportData <id> :Export data\n"
    "Resume  : Resume Link error\n"
    "About  : About Program\n"
    "ReadRegs  : Read all Regs\n"
    "FirmUpdate <board> <filename>: Update STD FPGA Firmware\n"
    "ArmTrigger  : Arm Trigger\n"
    "[0x06] <binjson> : Json Command\n")
INVALID = "ERROR: Invalid Command"
INVALID_ARGUMENT = "ERROR: 100, invalid argument"


def about_source():
    with open(os.path.join(harness.SOURCE_DIR, "app", "copyright.txt"), "rb") as f:
        return f.read()


def ask(port, *messages, replies=1, timeout=20):
    """Sends each message on one new connection and takes that many replies
    to each; the replies."""
    async def session():
        async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, compression=None,
                                      open_timeout=30) as ws:
            texts = []
            for message in messages:
                await ws.send(message)
                for _ in range(replies):
                    texts.append(await asyncio.wait_for(ws.recv(), timeout))
            return texts
    return asyncio.run(asyncio.wait_for(session(), 60))


def get(port, path, source=None):
    """One GET over a connection from the source address: (head, body), or
    None when the server closed the connection unanswered."""
    with harness.RawClient(port, source=source) as client:
        try:
            client.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
        except (BrokenPipeError, ConnectionResetError):
            return None
        return client.read_response()


def upgrade(port, source=None, host=None, origin=None):
    """An upgrade request from the source address: the answer's head, or
    None when the server closed the connection unanswered."""
    raw = wsraw.WsRaw(port, source=source)
    try:
        raw.send(wsraw.upgrade_request(host or "127.0.0.1:%d" % port,
                                       "Origin: %s\r\n" % origin if origin else ""))
        return raw.read_head()
    except (BrokenPipeError, ConnectionResetError):
        return None
    finally:
        raw.close()


def reachable(address, port):
    """Whether a TCP connection to the address and port is accepted."""
    try:
        socket.create_connection((address, port), timeout=10).close()
        return True
    except ConnectionRefusedError:
        return False


def in_order(test, text, parts):
    at = 0
    for part in parts:
        found = text.find(part, at)
        test.assertGreaterEqual(found, 0, "%r not after position %d of %r" % (part, at, text[-4000:]))
        at = found + len(part)


class TovrinTestCase(unittest.TestCase):
    def runtime(self, name):
        runtime = harness.Runtime(name)
        if not os.environ.get("TOVRIN_E2E_KEEP"):
            self.addCleanup(runtime.cleanup)
        return runtime

    def start(self, runtime, config=None, env=None, **options):
        program = harness.start_tovrin_servers(runtime, config, env=env, **options)
        self.addCleanup(lambda: program.running() and program.kill())
        return program


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class Commands(TovrinTestCase):
    """One tovrin for the commands that leave its log settings alone."""

    @classmethod
    def setUpClass(cls):
        cls.rt = harness.Runtime("servers-commands")
        cls.program = harness.start_tovrin_servers(cls.rt)

    @classmethod
    def tearDownClass(cls):
        harness.stop_shared(cls.program, cls.rt)

    def test_help_listing_byte_for_byte(self):
        self.assertEqual(ask(self.program.ws_port, "help", "  HeLp "), [HELP, HELP])

    def test_version_and_unknown_words(self):
        self.assertEqual(ask(self.program.ws_port, "Version", "version 1 2", "Nothing 5", "help foo"),
                         [VERSION, VERSION, INVALID, INVALID_ARGUMENT])

    def test_help_param_lists_the_settings(self):
        params = ask(self.program.ws_port, "help param", "HELP Set x", "help PARAM")
        self.assertEqual(params[1:], params[:1] * 2)
        lines = params[0].split("\n")
        self.assertEqual(lines[:3], ["", "Parameter of Set command:", "%-40s%s" % ("write_file", "<bool> , true/false")])
        self.assertIn("%-40s%s" % ("boards.<0/8>.post_trigger", "<number>"), lines)
        self.assertEqual(lines[-2:], ["%-40s%s" % ("singleshot.<0/8>", "<number>"), ""])

    def test_log_shows_del_escaped_and_keeps_utf8(self):
        port = self.program.ws_port
        self.assertEqual(ask(port, "probe\x7fword", "probe-\u00e9\u20ac"), [INVALID, INVALID])
        log = ask(port, "Log")[0]
        self.assertIn("command not found probe\\x7Fword\n", log)
        self.assertIn("command not found probe-\u00e9\u20ac\n", log)
        self.assertNotIn("\x7f", log)
        self.assertIn("Open HTTP Server success\n", log)

    def test_a_long_command_word_keeps_its_log_line_end(self):
        # The log keeps 8192 characters of a message: "command not found "
        # and 8174 of the word's 9000.
        self.assertEqual(ask(self.program.ws_port, "w" * 9000, "after-the-long-word"), [INVALID, INVALID])
        log = self.rt.wait_log("command not found after-the-long-word\n")
        self.assertRegex(log, r"\] command not found w{8174}\n\[\d\d/\d\d/\d{4} ")
        self.assertNotIn("w" * 8175, log)
        self.assertRegex(log, r"(^|\n)\[[^\n\]]*\] command not found after-the-long-word\n")

    def test_about_is_the_copyright_file(self):
        about = ask(self.program.ws_port, "About", "ABOUT extra")
        source = about_source()
        self.assertEqual([a.encode() for a in about], [source, source])
        code, body = harness.curl("http://127.0.0.1:%d/copyright.txt" % self.program.http_port)
        self.assertEqual((code, body), (0, source))
        head, _ = get(self.program.http_port, "/copyright.txt")
        self.assertIn(b"\r\nContent-Type: text/plain\r\n", head)

    def test_ws_config_names_the_websocket_port(self):
        head, body = get(self.program.http_port, "/ws.config")
        self.assertEqual(body, b'{"wsport":%d}' % self.program.ws_port)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"\r\nContent-Type: application/octet-stream\r\n", head)
        # The web root is served as well.
        code, page = harness.curl("http://127.0.0.1:%d/" % self.program.http_port)
        with open(os.path.join(self.rt.webroot, "index.html"), "rb") as f:
            self.assertEqual((code, page), (0, f.read()))

    def test_arm_trigger(self):
        self.assertEqual(ask(self.program.ws_port, "ArmTrigger", "armtrigger now"), ["OK", "OK"])

    def test_binary_message_of_no_command_closes_the_connection(self):
        # 0x06 is binjson, the one binary command.
        raw = wsraw.WsRaw(self.program.ws_port)
        try:
            raw.handshake()
            raw.send(wsraw.frame(2, b"\x07\x00"))
            with self.assertRaises(wsraw.Closed):
                raw.read_frame()
        finally:
            raw.close()
        self.rt.wait_log("BIN Command=7 not found\n")

    def test_console_through_the_pipe(self):
        before = self.program.output()[0]
        self.program.send_line("Version")
        self.program.send_line("Nothing")
        green = "\033[32m%s\n\033[39;49m" % VERSION
        red = "\033[91m%s\n\033[39;49m" % INVALID
        self.assertTrue(harness.wait_until(lambda: red in self.program.output()[0][len(before):], 20),
                        self.program.output())
        self.assertEqual(self.program.output()[0][len(before):], green + red)

    def test_console_refuses_a_line_that_is_not_utf8(self):
        before = self.program.output()[0]
        log_before = len(self.rt.log_text())
        # A lone continuation byte, an overlong '/', an encoded surrogate.
        bad = [b"Version \x80", b"Set x \xc0\xaf", b"\xed\xa0\x80"]
        self.program.proc.stdin.write(b"".join(line + b"\n" for line in bad) + b"Version\nNothing\n")
        self.program.proc.stdin.flush()
        refused = "\033[95mTextCmd ERROR: not UTF-8, not sent\n\033[39;49m"
        green = "\033[32m%s\n\033[39;49m" % VERSION
        red = "\033[91m%s\n\033[39;49m" % INVALID
        new = lambda: self.program.output()[0][len(before):]
        self.assertTrue(harness.wait_until(lambda: red in new() or "reconnect" in new(), 20), new())
        # The connection stayed: the next lines were answered in order.
        self.assertEqual(new(), refused * len(bad) + green + red)
        # Logged after the refusals would have been.
        self.assertNotIn("Invalid UTF-8", self.rt.wait_log("command not found Nothing\n", log_before))

    def test_page_of_the_web_root_connects_in_chromium(self):
        # The page finds the WebSocket port through /ws.config.
        url = "http://127.0.0.1:%d/e2e/ws.html?cmd=Version" % self.program.http_port
        result = "GET /e2e/ws-result?message%%3A%s\n" % VERSION
        self.assertTrue(harness.chromium_open_until(url, self.rt, lambda: result in self.rt.log_text()),
                        self.rt.log_text()[-3000:])
        self.assertIn("GET /ws.config\n", self.rt.log_text())


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class HttpConnections(TovrinTestCase):
    def test_idle_keep_alive_connections_make_room_for_a_new_one(self):
        # A few browsers with several tabs each: every connection held, idle.
        program = self.start(self.runtime("servers-http-connections"))
        request = b"GET /ws.config HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % program.http_port
        peers = []
        try:
            for _ in range(32):
                peers.append(harness.RawClient(program.http_port))
                peers[-1].send(request)
                self.assertIsNotNone(peers[-1].read_response())
            # Idle for more than the second a connection must have waited.
            time.sleep(1.5)
            code, body = harness.curl("http://127.0.0.1:%d/ws.config" % program.http_port)
            self.assertEqual((code, body), (0, b'{"wsport":%d}' % program.ws_port))
            self.assertTrue(peers[0].closed_by_peer())
            for c in peers[1:]:
                c.send(request)
                self.assertIsNotNone(c.read_response())
        finally:
            for c in peers:
                c.close()
        self.assertEqual(program.stop(), 0)


class ConsoleLog(TovrinTestCase):
    def test_echo_trace_flags_and_level(self):
        runtime = self.runtime("servers-consolelog")
        program = self.start(runtime)
        port = program.ws_port
        out = lambda: program.output()[0]

        # After the hand-over the log goes to its file only.
        self.assertEqual(ask(port, "first-word"), [INVALID])
        runtime.wait_log("command not found first-word\n")
        self.assertNotIn("first-word", out())

        self.assertEqual(ask(port, "ConsoleLog 1", "second-word"), ["OK", INVALID])
        # The console's writer prints what is echoed a moment after it is
        # logged, in the order it was logged.
        shown = lambda text: harness.wait_until(lambda: text in out(), 30)
        self.assertTrue(shown("command not found second-word\n"), out())
        self.assertNotIn("first-word", out())

        # Level 0: the accept of a new client is no longer logged; with the
        # echo on the refusal still reaches the console.
        self.assertEqual(ask(port, "ConsoleLog 1 0 0"), ["OK"])
        # Counted once the log holds every line logged before: the accept of
        # the client that asked among them.
        clients = logged_since(runtime, port).count("new client ")
        self.assertEqual(ask(port, "third-word"), [INVALID])
        self.assertEqual(runtime.wait_log("command not found third-word\n").count("new client "), clients)
        self.assertTrue(shown("command not found third-word\n"), out())

        # Echo off, only the HTTP server's trace, level 2.
        self.assertEqual(ask(port, "ConsoleLog 0 4 2"), ["OK"])
        self.assertIsNotNone(get(program.http_port, "/ws.config?traced"))
        runtime.wait_log("GET /ws.config?traced\n")
        self.assertNotIn("traced", out())
        self.assertEqual(ask(port, "ConsoleLog 0 3"), ["OK"])
        self.assertIsNotNone(get(program.http_port, "/ws.config?untraced"))
        self.assertEqual(ask(port, "after-untraced"), [INVALID])
        self.assertNotIn("?untraced", runtime.wait_log("command not found after-untraced\n"))
        self.assertEqual(program.stop(), 0)


class Shutdown(TovrinTestCase):
    def test_end_of_input_and_sigint_empty_the_report_folder(self):
        for how in ("end of input", "SIGINT"):
            with self.subTest(how):
                runtime = self.runtime("servers-shutdown")
                out = os.path.join(runtime.webroot, "out")
                for name in ("rms_0.xlsx", "old.txt"):
                    with open(os.path.join(out, name), "w") as f:
                        f.write("report")
                os.makedirs(os.path.join(out, "empty folder"))
                program = self.start(runtime)
                # A report written while it runs.
                with open(os.path.join(out, "wave_1.xlsx"), "w") as f:
                    f.write("report")
                self.assertIsNotNone(get(program.http_port, "/ws.config"))
                if how == "SIGINT":
                    # Its input stays open: the signal alone ends it.
                    os.killpg(program.pid, signal.SIGINT)
                    program.proc.wait(30)
                code = program.stop()
                self.assertEqual(code, 0, program.output())
                self.assertEqual(os.listdir(out), [])
                log = runtime.log_text()
                # The HTTP server closes, then the WebSocket server, then the engine.
                http_end = re.search(r"AsyncReadProcess exit=\d+ 0x[0-9A-F]+ Server:%d " % program.http_port, log)
                ws_end = re.search(r"AsyncReadProcess exit=\d+ 0x[0-9A-F]+ %d:server " % program.ws_port, log)
                self.assertTrue(http_end and ws_end, log[-3000:])
                engine_end = log.find("Close: send Stop Run\n")
                self.assertLess(http_end.start(), ws_end.start())
                self.assertLess(ws_end.start(), engine_end)
                in_order(self, log, ["Open Websoket...\n", "Open Websoket success\n", "Open HTTP Server...\n",
                                     "Open HTTP Server success\n"])
                # Both ports are free again.
                for port in (program.http_port, program.ws_port):
                    with socket.socket() as s:
                        s.bind(("127.0.0.1", port))


class PortsInUse(TovrinTestCase):
    def hold_port(self):
        """A port this test listens on itself, so tovrin cannot have it."""
        for _ in range(50):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", harness.free_port()))
            except OSError:
                s.close()
                continue
            s.listen(1)
            self.addCleanup(s.close)
            return s.getsockname()[1]
        raise AssertionError("no port to hold")

    def run_with_one_port_held(self, held):
        """tovrin with the held port as "wsport" or "httpport" and a free
        other one (again with another when some process takes that one):
        its exit code, output, log and configuration."""
        for _ in range(6):
            runtime = self.runtime("servers-ports")
            config = harness.example_config(runtime)
            other = "httpport" if held == "wsport" else "wsport"
            config[held], config[other] = self.hold_port(), harness.free_port()
            program = harness.start_tovrin(runtime, harness.write_config(runtime, config))
            code = program.stop(60)
            out = program.output()[0]
            if held == "httpport" and "Open WebSoket error" in out:
                continue  # the free one was taken
            return code, out, runtime.log_text(), config
        raise AssertionError("no free port in 6 attempts")

    def test_websocket_port_in_use(self):
        code, out, log, _ = self.run_with_one_port_held("wsport")
        self.assertEqual(code, 1, out)
        in_order(self, out, ["Found Board 2\n", "Open Websoket...\n", "Open WebSoket error\n",
                             "Close: send Stop Run\n", "Daq App result true\n"])
        self.assertNotIn("Open HTTP Server", out)
        self.assertNotIn("CTRL-C", out)
        self.assertIn("Open WebSoket error\n", log)

    def test_http_port_in_use(self):
        code, out, log, config = self.run_with_one_port_held("httpport")
        self.assertEqual(code, 1, out)
        in_order(self, out, ["Open Websoket success\n", "Open HTTP Server...\n", "Open HTTP Server error\n",
                             "Close: send Stop Run\n", "Daq App result true\n"])
        self.assertNotIn("CTRL-C", out)
        # The WebSocket server that was open is closed before the engine.
        ws_end = re.search(r"AsyncReadProcess exit=\d+ 0x[0-9A-F]+ %d:server " % config["wsport"], log)
        self.assertTrue(ws_end, log[-3000:])
        self.assertLess(ws_end.start(), log.find("Close: send Stop Run\n"))


    def test_web_root_missing_after_the_websocket_server_opened(self):
        for _ in range(6):
            runtime = self.runtime("servers-webroot")
            config = harness.example_config(runtime)
            config["WebRootDir"] = os.path.join(runtime.dir, "no web root")
            program = harness.start_tovrin(runtime, harness.write_config(runtime, config))
            code = program.stop(60)
            out = program.output()[0]
            if "Open WebSoket error" not in out:
                break
        self.assertEqual(code, 1, out)
        in_order(self, out, ["Open Websoket success\n", "ERROR: %s Folder not exist\n" % config["WebRootDir"],
                             "Close: send Stop Run\n", "Daq App result true\n"])
        self.assertNotIn("Open HTTP Server", out)
        ws_end = re.search(r"AsyncReadProcess exit=\d+ 0x[0-9A-F]+ %d:server " % config["wsport"], runtime.log_text())
        self.assertTrue(ws_end)
        self.assertLess(ws_end.start(), runtime.log_text().find("Close: send Stop Run\n"))


class Configuration(TovrinTestCase):
    def test_accept_hosts_skip_elements_without_a_text(self):
        runtime = self.runtime("servers-accept")
        config = harness.example_config(runtime)
        config["AcceptHosts"] = ["127.0.0.3", {"host": "127.0.0.2"}, ["127.0.0.2"], None]
        program = self.start(runtime, config)
        log = runtime.wait_log("WARNING: AcceptHosts element 3 is not a host name: skipped\n")
        for index in (1, 2, 3):
            self.assertIn("WARNING: AcceptHosts element %d is not a host name: skipped\n" % index, log)
        # Both servers take the list; the local host is always accepted.
        for source in ("127.0.0.1", "127.0.0.3"):
            with self.subTest(source):
                self.assertIsNotNone(get(program.http_port, "/ws.config", source))
                head = upgrade(program.ws_port, source)
                self.assertTrue(head and head.startswith("HTTP/1.1 101 "), head)
        self.assertIsNone(get(program.http_port, "/ws.config", "127.0.0.2"))
        self.assertIsNone(upgrade(program.ws_port, "127.0.0.2"))
        self.assertEqual(program.stop(), 0)

    def test_listen_address_and_origin_policy_from_http_port_and_localhost_only(self):
        for localhost_only in (True, False):
            with self.subTest(localhostonly=localhost_only):
                runtime = self.runtime("servers-origin")
                config = harness.example_config(runtime)
                config["localhostonly"] = localhost_only
                program = self.start(runtime, config)
                http, ws = program.http_port, program.ws_port
                # Both servers listen on 127.0.0.1 alone, or on every
                # address: 127.0.0.2 is one of this host's other ones.
                for port in (http, ws):
                    self.assertEqual(reachable("127.0.0.2", port), not localhost_only, port)
                cases = [
                    # (Host header, Origin, accepted)
                    ("127.0.0.1:%d" % ws, "http://127.0.0.1:%d" % http, True),
                    ("localhost:%d" % ws, "http://localhost:%d" % http, True),
                    ("127.0.0.1:%d" % ws, "http://127.0.0.1:%d" % (http + 1), False),
                    ("127.0.0.1:%d" % ws, "http://localhost:%d" % http, False),
                    ("pc7.lab:%d" % ws, "http://pc7.lab:%d" % http, not localhost_only),
                    # A client that is no browser page sends no Origin.
                    ("127.0.0.1:%d" % ws, None, True),
                ]
                for host, origin, accepted in cases:
                    head = upgrade(ws, host=host, origin=origin)
                    self.assertIsNotNone(head, (host, origin))
                    self.assertEqual(head.startswith("HTTP/1.1 101 "), accepted, (host, origin, head))
                self.assertEqual(program.stop(), 0)

    def test_open_browser_through_xdg_open(self):
        runtime = self.runtime("servers-browser")
        bindir = os.path.join(runtime.dir, "bin")
        os.makedirs(bindir)
        opened = os.path.join(runtime.dir, "opened")
        script = os.path.join(bindir, "xdg-open")
        with open(script, "w") as f:
            f.write('#!/bin/sh\ns=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n'
                    'printf "%%s\\n%%s\\n" "$*" "$s" > "%s.tmp" && mv "%s.tmp" "%s"\n' % (opened, opened, opened))
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        config = harness.example_config(runtime)
        config["OpenBrowser"] = True
        env = {"PATH": bindir + os.pathsep + os.environ.get("PATH", ""), "DISPLAY": ":97", "WAYLAND_DISPLAY": ""}
        program = self.start(runtime, config, env=env)
        self.assertTrue(harness.wait_until(lambda: os.path.exists(opened), 20))
        with open(opened) as f:
            self.assertEqual(f.read(), "http://localhost:%d\n/dev/null\n/dev/null\n/dev/null\n" % program.http_port)
        self.assertEqual(program.stop(), 0)


if __name__ == "__main__":
    unittest.main()
