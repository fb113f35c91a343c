#!/usr/bin/python3
"""The console terminal (tovrin_console_client) through a pipe and under
tmux, against the test host's command server and against small WebSocket
servers of the test's own (a 401 Digest challenge, an auth exchange, a
server that closes the connection)."""
import hashlib
import json
import os
import queue
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

import harness
import wsraw

CLIENT = os.environ.get("TOVRIN_CONSOLE_CLIENT", "")

HELP = (
    "Terminal commands:\n"
    "clear                        Clear terminal screen\n"
    "auth                         Autentication WS\n"
    "bin[<number>,<number>,....]  WebSocket Binary array message\n"
    "                             <number> example:         10 = 8bit  integer;\n"
    "                                                  (int)10 = 32bit integer;\n"
    "                                                (short)10 = 16bit integer;\n"
    "                                                     0x0A = 8bit  integer;\n"
    "                                                   0x000A = 16bit integer;\n"
    "                                               0x0000000A = 32bit integer;\n"
    "                                                     10.0 = 64bit float;\n"
    "                                                    10.0f = 32bit float;\n"
    "                                                  \"prova\" = string data;\n")
CLEAR = "\033[2J\033[3J\033[H"


def status(text):
    return "\033[95m%s\n\033[39;49m" % text


def green(text):
    return "\033[32m%s\n\033[39;49m" % text


def red(text):
    return "\033[91m%s\n\033[39;49m" % text


def dump(data):
    out = "\033[93mBINDATA %d\n\033[39;49m" % len(data)
    for i, b in enumerate(data):
        if i and i % 16 == 0:
            out += "\n"
        out += "\033[32m0x%02X \033[39;49m" % b
    return out + "\n"


def echo_line(data):
    return "".join("%02X " % b for b in data) + "\n"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Terminal:
    """The console client with standard input on a pipe; its output and its
    log (a TMP of its own) in the runtime folder."""

    def __init__(self, runtime, port, name="console"):
        if not CLIENT:
            raise unittest.SkipTest("TOVRIN_CONSOLE_CLIENT is not set")
        self.tmp = tempfile.mkdtemp(prefix=name + "-tmp-", dir=runtime.dir)
        self.program = harness.Program([CLIENT, port], runtime, env={"TMP": self.tmp}, name=name)

    def out(self):
        return self.program.output()[0]

    def log(self):
        try:
            with open(os.path.join(self.tmp, "Tovrin.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_for(self, text, count=1, timeout=20):
        if not harness.wait_until(lambda: self.out().count(text) >= count, timeout):
            raise AssertionError("%r (x%d) not printed; output %r" % (text, count, self.out()))

    def send(self, line):
        self.program.send_line(line)

    def ask(self, line, answer):
        """Sends the line and waits until the answer has been printed once more."""
        count = self.out().count(answer) + 1
        self.send(line)
        self.wait_for(answer, count)

    def connected(self):
        self.wait_for(status("Success") + "CTRL-C to exit!\n")

    def end(self):
        if self.program.running():
            self.program.kill()
        if not self.program.proc.stdin.closed:
            self.program.proc.stdin.close()


class WithHost(harness.HostTestCase):
    """The terminal against the test host's command server."""

    use_ws = True

    def terminal(self):
        t = Terminal(self.runtime, self.ws_port)
        self.addCleanup(t.end)
        t.connected()
        return t

    def test_text_commands_and_their_colours(self):
        t = self.terminal()
        t.ask("echo Start 5", green("Start 5"))
        t.ask("Start 5", red("ERROR: Invalid Command"))
        t.ask("echo some ERROR inside", red("some ERROR inside"))
        t.ask("echo error in lower case", green("error in lower case"))
        # Only the exact words are the terminal's own.
        t.ask("clear ", red("ERROR: Invalid Command"))
        t.ask("WSHELP", red("ERROR: Invalid Command"))
        # A peer's text cannot drive the terminal.
        t.ask("echo \033]0;title\007x\rhidden", green("?]0;title?x?hidden"))
        self.assertEqual(t.program.stop(), 0)
        out = t.out()
        self.assertNotIn(CLEAR, out)
        self.assertNotIn(HELP, out)
        self.assertNotIn("\033]0;", out)

    def test_clear_and_wshelp_are_printed_byte_for_byte(self):
        t = self.terminal()
        before = t.out()
        t.send("clear")
        t.send("wshelp")
        t.wait_for(HELP)
        self.assertEqual(t.out()[len(before):], CLEAR + HELP + "\n")
        self.assertEqual(t.program.stop(), 0)

    def test_binary_lists_are_echoed_sent_and_the_answer_dumped(self):
        t = self.terminal()
        # Binary code 6 of the host answers the whole message.
        cases = [
            ("bin[6,1,2]", [6, 1, 2]),
            ("xbin[ 6 ,0x000A, (int)-1 ]y", [6, 0x0A, 0, 0xFF, 0xFF, 0xFF, 0xFF]),
            ("bin[6,10.0f,300,(short)10]", [6, 0x00, 0x00, 0x20, 0x41, 0x2C, 0x0A, 0x00]),
            ("bin[6," + ",".join(str(i) for i in range(1, 20)) + "]", [6] + list(range(1, 20))),
        ]
        for line, data in cases:
            t.ask(line, dump(data))
            self.assertIn(echo_line(data), t.out())
        # A 20-byte answer: 16 bytes on one line, 4 on the next.
        self.assertIn("0x0F \033[39;49m\n\033[32m0x10 ", t.out())
        t.ask("bin[6,,2]", status("BinCmd ERROR"))
        t.ask("bin[6,\"prova\"]", status("BinCmd ERROR"))
        # Nothing was sent and the connection stays.
        t.ask("echo still here", green("still here"))
        # The list needs at least one character: this is a text command.
        t.ask("bin[]", red("ERROR: Invalid Command"))
        self.assertEqual(t.program.stop(), 0)
        self.assertEqual(t.out().count("\033[93mBINDATA"), len(cases))

    def test_empty_lines_are_sent_as_empty_messages(self):
        t = self.terminal()
        t.send("")
        t.program.proc.stdin.write(b"\r\r\n")
        t.program.proc.stdin.flush()
        self.assertTrue(harness.wait_until(lambda: self.runtime.log_text().count("empty message") >= 2, 20),
                        self.runtime.log_text())
        t.ask("echo next", green("next"))
        self.assertEqual(t.program.stop(), 0)

    def test_long_lines_arrive_in_pieces(self):
        t = self.terminal()
        # 1023 bytes per read: the rest of the line is a command of its own.
        t.send("echo " + "a" * 1018 + "echo tail")
        t.wait_for(green("a" * 1018))
        t.wait_for(green("tail"))
        self.assertEqual(t.program.stop(), 0)

    def test_auth_reads_buffered_lines_and_the_answer_is_its_own(self):
        t = self.terminal()
        # All in one write: the prompts read the lines already buffered.
        t.program.proc.stdin.write(b"auth\nbob\ns3cr3tpw\necho after\n")
        t.program.proc.stdin.flush()
        t.wait_for(green("after"))
        out = t.out()
        self.assertIn("user: passwd: \n", out)
        # "ERROR: Invalid Command" answered "Authenticate?" and was read by
        # the auth command, not printed; the reader was resumed after it.
        self.assertNotIn("ERROR", out)
        self.assertEqual(t.program.stop(), 0)
        # The host's refusal is logged before the answer that ends the
        # command's reading.
        self.assertNotIn("s3cr3tpw", t.out() + t.log() + self.runtime.wait_log("command not found Authenticate?"))

    def test_end_of_input_and_signals_end_the_terminal(self):
        for how in ("eof", signal.SIGINT, signal.SIGTERM, signal.SIGHUP, "prompt"):
            with self.subTest(how=how):
                t = Terminal(self.runtime, self.ws_port, name="console-%s" % how)
                self.addCleanup(t.end)
                t.connected()
                if how == "eof":
                    code = t.program.stop()
                elif how == "prompt":
                    t.send("auth")
                    t.wait_for("user: ")
                    code = t.program.interrupt()
                else:
                    os.killpg(t.program.pid, how)
                    code = t.program.stop()
                self.assertEqual(code, 0, t.program.output())

    def test_open_failure_waits_for_return_to_reconnect(self):
        # Bound and not listening: every connection is refused.
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        self.addCleanup(blocker.close)
        port = blocker.getsockname()[1]
        t = Terminal(self.runtime, port)
        self.addCleanup(t.end)
        failed = status("Open ws:localhost:%d ERROR" % port) + status("Press return to reconnect")
        t.wait_for(failed)
        t.send("")
        t.wait_for(status("Reconnecting....") + failed)
        self.assertEqual(t.program.stop(), 0)
        self.assertNotIn("Success", t.out())


class FakeConnection:
    """The server end of one WebSocket connection, on a plain socket."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(30)
        self.buf = b""
        self.masked = True

    def _more(self):
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            raise wsraw.Closed()
        self.buf += chunk

    def _need(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        return dict(line.split(": ", 1) for line in lines[1:])

    def write(self, data):
        self.sock.sendall(data)

    def send(self, message):
        opcode = 1 if isinstance(message, str) else 2
        self.write(wsraw.frame(opcode, message, mask=False))

    def recv(self):
        """The next message (text as str, binary as bytes), or None when the
        client closed."""
        opcode, data = None, b""
        try:
            while True:
                b0, b1 = self._need(2)
                n = b1 & 127
                if n == 126:
                    n = struct.unpack(">H", self._need(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._need(8))[0]
                self.masked &= bool(b1 & 0x80)
                key = self._need(4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytes(b ^ key[i & 3] for i, b in enumerate(self._need(n)))
                op = b0 & 15
                if op == 8:
                    self.write(wsraw.frame(8, b"", mask=False))
                    return None
                if op in (9, 10):
                    continue
                opcode = op if opcode is None else opcode
                data += payload
                if b0 & 0x80:
                    return data.decode() if opcode == 1 else data
        except wsraw.Closed:
            return None

    def close(self):
        self.write(wsraw.frame(8, b"", mask=False))
        self.sock.shutdown(socket.SHUT_RDWR)


class FakeServer:
    """A WebSocket server on a port of its own. Each connection runs the next
    of the given sessions (functions of the connection and an event queue)
    on a thread of its own; the upgrade requests' headers are kept.
    challenge: the first upgrade is answered 401 with a Digest challenge."""

    def __init__(self, sessions, challenge=False):
        self.sessions = list(sessions)
        self.challenge = challenge
        self.requests = []
        self.connections = []
        self.events = queue.Queue()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, sock):
        conn = FakeConnection(sock)
        try:
            headers = conn.read_head()
            self.requests.append(headers)
            if self.challenge and len(self.requests) == 1:
                conn.write(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"lab\", "
                           b"nonce=\"n0nce-1\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n")
                return
            conn.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: %s\r\n\r\n"
                        % wsraw.accept_value(headers["Sec-WebSocket-Key"])).encode())
            self.connections.append(conn)
            session = self.sessions.pop(0) if self.sessions else receive_all
            session(conn, self.events)
        except wsraw.Closed:
            pass
        finally:
            sock.close()

    def next_event(self, timeout=20):
        return self.events.get(timeout=timeout)

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for thread in self.threads:
            thread.join(30)


def receive_messages(conn, events):
    while True:
        message = conn.recv()
        if message is None:
            return
        events.put(("message", message))


def receive_all(conn, events):
    events.put(("connected",))
    receive_messages(conn, events)


def close_at_once(conn, events):
    events.put(("connected",))
    conn.close()


class WithFakeServer(unittest.TestCase):
    def setUp(self):
        self.runtime = harness.Runtime(self.id().split(".")[-1])
        if not os.environ.get("TOVRIN_E2E_KEEP"):
            self.addCleanup(self.runtime.cleanup)

    def serve(self, sessions, challenge=False):
        server = FakeServer(sessions, challenge)
        self.addCleanup(server.stop)
        return server

    def terminal(self, server):
        t = Terminal(self.runtime, server.port)
        self.addCleanup(t.end)
        return t

    def test_auth_after_a_digest_challenge(self):
        def challenge_exchange(conn, events):
            events.put(("message", conn.recv()))
            conn.send(json.dumps({"realm": "lab", "nonce": "f00d"}))
            events.put(("message", conn.recv()))
            conn.send("OK authorised")
            receive_messages(conn, events)

        server = self.serve([challenge_exchange], challenge=True)
        t = self.terminal(server)
        t.connected()
        t.send("auth")
        t.wait_for("user: ")
        t.send("bob")
        t.wait_for("passwd: ")
        t.send("pa:ss")
        self.assertEqual(server.next_event(), ("message", "Authenticate?"))
        response = md5(md5("bob:lab:pa:ss") + ":f00d")
        self.assertEqual(server.next_event(), ("message", "Authorization:bob:lab:f00d:" + response))
        t.wait_for(green("OK authorised"))
        self.assertEqual(t.program.stop(), 0)
        self.assertNotIn("pa:ss", t.out() + t.log())

        # The 401 led to exactly one further upgrade, with Digest credentials
        # (none are set: empty user and password).
        self.assertEqual(len(server.requests), 2)
        self.assertNotIn("Authorization", server.requests[0])
        fields = dict(part.strip().split("=", 1) for part in
                      server.requests[1]["Authorization"][len("Digest "):].split(","))
        fields = {k: v.strip('"') for k, v in fields.items()}
        self.assertEqual((fields["username"], fields["realm"], fields["nonce"], fields["uri"],
                          fields["qop"], fields["nc"]), ("", "lab", "n0nce-1", "/", "auth", "00000001"))
        expected = md5("%s:n0nce-1:00000001:%s:auth:%s" % (md5(":lab:"), fields["cnonce"], md5("GET:/")))
        self.assertEqual(fields["response"], expected)
        # No "Origin: null": the terminal is not a browser page.
        for request in server.requests:
            self.assertNotIn("Origin", request)
        self.assertTrue(all(conn.masked for conn in server.connections))

    def test_auth_answers_that_are_no_challenge_end_it_silently(self):
        def bad_answers(conn, events):
            for answer in ("not json", json.dumps({"realm": "lab"}), b"\x01\x02",
                           json.dumps({"realm": "lab", "nonce": {"a": 1}})):
                events.put(("message", conn.recv()))
                conn.send(answer)
            receive_messages(conn, events)

        server = self.serve([bad_answers])
        t = self.terminal(server)
        t.connected()
        for _ in range(4):
            t.program.proc.stdin.write(b"auth\nu\np\n")
            t.program.proc.stdin.flush()
            self.assertEqual(server.next_event(), ("message", "Authenticate?"))
        t.send("after")
        self.assertEqual(server.next_event(), ("message", "after"))
        self.assertEqual(t.program.stop(), 0)
        self.assertNotIn("Authorization", t.out())
        self.assertNotIn("BINDATA", t.out())

    def test_a_message_right_behind_the_challenge_is_printed(self):
        def challenge_and_more(conn, events):
            events.put(("message", conn.recv()))
            # One write: both frames reach the client in one receive.
            conn.write(wsraw.frame(1, json.dumps({"realm": "lab", "nonce": "f00d"}), mask=False)
                       + wsraw.frame(1, "pushed", mask=False))
            events.put(("message", conn.recv()))
            receive_messages(conn, events)

        server = self.serve([challenge_and_more])
        t = self.terminal(server)
        t.connected()
        t.program.proc.stdin.write(b"auth\nbob\npw\n")
        t.program.proc.stdin.flush()
        self.assertEqual(server.next_event(), ("message", "Authenticate?"))
        self.assertEqual(server.next_event()[1][:len("Authorization:")], "Authorization:")
        # Printed by the resumed reader with no further traffic.
        t.wait_for(green("pushed"))
        self.assertEqual(t.program.stop(), 0)

    def test_reconnect_after_the_server_closed_the_connection(self):
        server = self.serve([close_at_once, receive_all])
        t = self.terminal(server)
        t.connected()
        self.assertEqual(server.next_event(), ("connected",))
        # The reader sees the close; the terminal notices at the next send.
        self.assertTrue(harness.wait_until(lambda: "AsyncReadProcess exit" in t.log(), 20), t.log())
        t.send("lost")
        t.wait_for(status("ws.SendMsg ERROR") + status("Press return to reconnect"))
        t.send("")
        t.wait_for(status("Reconnecting....") + status("Success"))
        self.assertEqual(server.next_event(), ("connected",))
        t.send("found")
        self.assertEqual(server.next_event(), ("message", "found"))
        self.assertEqual(t.program.stop(), 0)

    def test_a_line_that_is_not_utf8_is_refused_and_nothing_sent(self):
        server = self.serve([receive_all])
        t = self.terminal(server)
        t.connected()
        self.assertEqual(server.next_event(), ("connected",))
        t.program.proc.stdin.write(b"caf\xe9\nafter\n")
        t.program.proc.stdin.flush()
        self.assertEqual(server.next_event(), ("message", "after"))
        t.wait_for(status("TextCmd ERROR: not UTF-8, not sent"))
        self.assertEqual(t.program.stop(), 0)
        self.assertEqual(len(server.connections), 1)
        self.assertNotIn("ws.SendMsg ERROR", t.out())

    def test_end_of_input_at_the_reconnect_prompt(self):
        server = self.serve([close_at_once])
        t = self.terminal(server)
        t.connected()
        self.assertTrue(harness.wait_until(lambda: "AsyncReadProcess exit" in t.log(), 20), t.log())
        t.send("lost")
        t.wait_for(status("Press return to reconnect"))
        self.assertEqual(t.program.stop(), 0)


@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class UnderTmux(harness.HostTestCase):
    """The terminal on a real terminal: tmux, with a server of its own."""

    use_ws = True

    def setUp(self):
        super().setUp()
        if not CLIENT:
            self.skipTest("TOVRIN_CONSOLE_CLIENT is not set")
        # A socket path is limited to 107 bytes: a deep build folder, or a
        # deep TMP, does not fit.
        sockdir = tempfile.mkdtemp(prefix="tmux-", dir="/tmp")
        self.addCleanup(shutil.rmtree, sockdir, True)
        self.socket = os.path.join(sockdir, "s")
        self.exit_file = os.path.join(self.runtime.dir, "exit")
        tmp = os.path.join(self.runtime.dir, "console-tmp")
        os.makedirs(tmp)
        # The shell must outlive the Ctrl-C that ends the terminal.
        # The terminal's modes are taken once the terminal has ended.
        self.stty_file = os.path.join(self.runtime.dir, "stty")
        # The paths lie below the build folder, whose own path may hold blanks.
        command = "trap : INT; TMP=%s %s %d; code=$?; stty -a > %s; echo $code > %s" % (
            shlex.quote(tmp), shlex.quote(CLIENT), self.ws_port, shlex.quote(self.stty_file),
            shlex.quote(self.exit_file))
        env = dict(os.environ)
        env.pop("TMUX", None)
        self.tmux("new-session", "-d", "-s", "t", "-x", "150", "-y", "40", "sh", "-c", command, env=env)
        self.addCleanup(self.kill_tmux)

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20, check=True).stdout

    def kill_tmux(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20)

    def screen(self, history=False):
        args = ["capture-pane", "-p", "-e", "-t", "t"] + (["-S", "-"] if history else [])
        try:
            return self.tmux(*args).decode("utf-8", "replace")
        except subprocess.CalledProcessError:
            return ""

    def wait_screen(self, text, history=False):
        if not harness.wait_until(lambda: text in self.screen(history), 20):
            raise AssertionError("%r not on the screen:\n%s" % (text, self.screen(history)))

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)
        self.tmux("send-keys", "-t", "t", "Enter")

    def test_colours_hidden_password_clear_and_ctrl_c(self):
        self.wait_screen("\033[95mSuccess")
        self.wait_screen("CTRL-C to exit!")
        self.type("echo hi")
        self.wait_screen("\033[32mhi")
        self.type("nothing")
        self.wait_screen("\033[91mERROR: Invalid Command")
        self.type("bin[6,1]")
        self.wait_screen("\033[93mBINDATA 2")

        self.type("auth")
        self.wait_screen("user:")
        self.type("bob")
        self.wait_screen("passwd:")
        self.type("hush-hush")
        # The exchange starts once echo is back: typing on before that would
        # go unechoed.
        self.assertTrue(harness.wait_until(
            lambda: "command not found Authenticate?" in self.runtime.log_text(), 20), self.runtime.log_text())
        # Echo is back after the password: the next line shows as typed.
        self.type("echo after")
        self.wait_screen("\033[32mafter")
        screen = self.screen()
        self.assertNotIn("hush-hush", screen)
        self.assertIn("user: bob\n", screen)
        self.assertIn("echo after\n", screen)

        self.type("clear")
        self.assertTrue(harness.wait_until(lambda: "echo hi" not in self.screen(history=True), 20),
                        self.screen(history=True))
        self.type("echo fresh")
        self.wait_screen("\033[32mfresh")

        self.tmux("send-keys", "-t", "t", "C-c")
        self.assertTrue(harness.wait_until(lambda: self.exit_code() != "", 20), self.screen())
        self.assertEqual(self.exit_code(), "0")

    def test_ctrl_c_at_the_password_prompt_turns_echo_back_on(self):
        self.wait_screen("CTRL-C to exit!")
        self.type("auth")
        self.wait_screen("user:")
        self.type("bob")
        self.wait_screen("passwd:")
        self.tmux("send-keys", "-t", "t", "-l", "half-typed")
        self.tmux("send-keys", "-t", "t", "C-c")
        self.assertTrue(harness.wait_until(lambda: self.exit_code() != "", 20), self.screen())
        self.assertEqual(self.exit_code(), "0")
        with open(self.stty_file) as f:
            modes = f.read().split()
        self.assertIn("echo", modes)
        self.assertNotIn("-echo", modes)

    def exit_code(self):
        try:
            with open(self.exit_file) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ""


if __name__ == "__main__":
    unittest.main()
