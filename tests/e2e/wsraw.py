#!/usr/bin/python3
"""A raw-socket WebSocket client (stdlib only) that can send what a real
client would not: any frame bits, lengths, masks and fragments; and a
test-case base that starts the test host with HTTP and WebSocket ports."""
import base64
import hashlib
import os
import socket
import struct
import unittest

import harness

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def upgrade_request(host="127.0.0.1", extra="", uri="/", key=KEY):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n" % (uri, host, key, extra)).encode()


def frame(opcode, payload=b"", fin=True, mask=True, rsv=0, length=None):
    """One frame; length overrides the length field (for lies)."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | (opcode & 15)])
    m = 0x80 if mask else 0
    if n <= 125:
        head += bytes([m | n])
    elif n <= 0xFFFF:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        head += key
        payload = bytes(b ^ key[i & 3] for i, b in enumerate(payload)) if len(payload) < 4096 else _mask_fast(payload, key)
    return head + payload


def _mask_fast(payload, key):
    k = (key * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(k, "big")).to_bytes(len(payload), "big")


class Closed(Exception):
    pass


class WsRaw:
    def __init__(self, port, timeout=10, source=None, sockopts=()):
        """source: the local address to connect from (of 127.0.0.0/8);
        sockopts: (level, option, value) set before the connect."""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            for level, option, value in sockopts:
                self.sock.setsockopt(level, option, value)
            self.sock.settimeout(timeout)
            if source:
                self.sock.bind((source, 0))
            self.sock.connect(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _recv(self, timeout):
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(1 << 20)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed()
        self.buf += chunk

    def read_head(self, timeout=10):
        """The answer head, or None when the connection closed first."""
        try:
            while b"\r\n\r\n" not in self.buf:
                self._recv(timeout)
        except Closed:
            return None
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head.decode("latin-1") + "\r\n\r\n"

    def handshake(self, extra="", host="127.0.0.1"):
        self.send(upgrade_request(host, extra))
        head = self.read_head()
        if head is None or not head.startswith("HTTP/1.1 101 "):
            raise AssertionError("no 101 answer: %r" % head)
        return head

    def _need(self, n, timeout):
        while len(self.buf) < n:
            self._recv(timeout)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self, timeout=10):
        """(fin, opcode, payload, header size); raises Closed or socket.timeout."""
        b0, b1 = self._need(2, timeout)
        if b1 & 0x80:
            raise AssertionError("a server frame is masked")
        n = b1 & 127
        size = 2
        if n == 126:
            n = struct.unpack(">H", self._need(2, timeout))[0]
            size += 2
        elif n == 127:
            n = struct.unpack(">Q", self._need(8, timeout))[0]
            size += 8
        return bool(b0 & 0x80), b0 & 15, self._need(n, timeout), size

    def ask(self, opcode, payload, timeout=10):
        self.send(frame(opcode, payload))
        return self.read_frame(timeout)

    def silent(self, seconds=0.5):
        """True when nothing arrives within seconds and the connection stays open."""
        try:
            self.read_frame(seconds)
        except socket.timeout:
            return True
        except Closed:
            return False
        return False

    def drained_to_end(self, timeout=60):
        """True when the server ends the TCP connection, whatever bytes come
        first (not read as frames); False when none came for timeout."""
        try:
            while True:
                self._recv(timeout)
                self.buf = b""
        except Closed:
            return True
        except socket.timeout:
            return False

    def closed(self, timeout=30):
        """True when the server ends the TCP connection (after any frames)."""
        try:
            while True:
                self.read_frame(timeout)
        except Closed:
            return True
        except socket.timeout:
            return False


_log_marks = iter(range(1, 1 << 30))


def log_mark(runtime, port):
    """Where the runtime's log stands once every line logged before is in
    it: an unknown word is sent to the WebSocket command server on port, and
    the log waited for until it holds the refusal, which came after them."""
    word = "log-mark-%d" % next(_log_marks)
    raw = WsRaw(port, timeout=30)
    try:
        raw.handshake()
        raw.ask(1, word.encode(), timeout=30)
    finally:
        raw.close()
    line = "command not found %s\n" % word
    text = runtime.wait_log(line)
    return text.index(line) + len(line)


def logged_since(runtime, port, start=0):
    """What the log received from offset start up to now, every line logged
    before this call included."""
    end = log_mark(runtime, port)
    return runtime.log_text()[start:end]


class WsHostTestCase(unittest.TestCase):
    """A runtime folder and a test host with HTTP and WebSocket servers."""

    host_args = ()

    def setUp(self):
        self.runtime = harness.Runtime(self.id().split(".")[-1])
        if not os.environ.get("TOVRIN_E2E_KEEP"):
            self.addCleanup(self.runtime.cleanup)
        self.host = harness.start_test_host(self.runtime, ws_port=0, extra_args=self.host_args)
        self.addCleanup(self.stop_host)
        self.http_port = self.host.http_port
        self.ws_port = self.host.ws_port

    def stop_host(self):
        if self.host.running():
            code = self.host.stop()
            self.assertEqual(code, 0, "test host exit code; output %r" % (self.host.output(),))

    def raw(self, timeout=10):
        client = WsRaw(self.ws_port, timeout)
        self.addCleanup(client.close)
        return client

    def connected(self):
        client = self.raw()
        client.handshake()
        return client

    def origin(self):
        return "http://127.0.0.1:%d" % self.http_port
