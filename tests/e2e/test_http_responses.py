#!/usr/bin/python3
"""HTTP server answers, byte for byte, to curl and Python's http.client."""
import http.client
import os
import time
import unittest

import harness

INDEX = b"<!doctype html><title>index</title>\n"


def error_answer(code, message):
    page = ("\n<!DOCTYPE html>\n<head>\n    <style>\n        .content {\n"
            "          max-width: 500px;\n          margin: auto;\n"
            "          text-align: center;\n        }\n    </style>\n</head>\n<html>\n"
            "    <body>\n        <div class=\"content\">\n"
            "                <h1>Oops! %s</h1>\n                <p>Sorry ERROR %d.</p>\n"
            "        </div>\n    </body>\n</html>\n" % (message, code)).encode()
    return (b"HTTP/1.1 %d ERROR\r\nContent-Length: %d\r\nContent-Type: text/html\r\n"
            b"Connection: close\r\n\r\n" % (code, len(page))) + page


def ok_answer(body, content_type, cache=False):
    head = b"HTTP/1.1 200 OK\r\nServer: myserver\r\n"
    if cache:
        head += b"Cache-Control: max-age=36000\r\n"
    head += b"Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (content_type.encode(), len(body))
    return head + body


class WebRootCase(harness.HostTestCase):
    def setUp(self):
        super().setUp()
        root = self.runtime.webroot
        self.files = {
            "index.html": INDEX,
            "a/b/c.txt": b"c text\n",
            "style.CSS": b"#x { }\n",
            "style.css": b"#y { }\n",
            "img.png": b"\x89PNG\r\n\x1a\n\x00\x01",
            "photo.jpeg": b"\xff\xd8\xff",
            "data.json": b"{\"a\":1}",
            "archive.tar.gz": b"\x1f\x8b",
            "noext": b"plain",
            "out/rms_0.xlsx": b"PK\x03\x04",
            "empty.txt": b"",
            "sub/inner.txt": b"inner\n",
        }
        for name, data in self.files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def get(self, path):
        code, out = harness.curl("--include", "--path-as-is", self.url(path))
        self.assertEqual(code, 0, "curl failed for %s" % path)
        return out


class FileAnswers(WebRootCase):
    def test_files_byte_for_byte(self):
        cases = [
            ("/", INDEX, "text/html", False),
            ("/?x=1", INDEX, "text/html", False),
            ("/index.html", INDEX, "text/html", False),
            ("/a/./b/../c.txt", b"c text\n", "text/plain", False),
            ("/a//b///c.txt?q", b"c text\n", "text/plain", False),
            ("/style.css", b"#y { }\n", "text/css", False),
            ("/style.CSS", b"#x { }\n", "application/octet-stream", True),
            ("/img.png", self.files["img.png"], "image/png", True),
            ("/photo.jpeg", b"\xff\xd8\xff", "image/jpeg", True),
            ("/data.json", b"{\"a\":1}", "application/json", False),
            ("/archive.tar.gz", b"\x1f\x8b", "application/gzip", False),
            ("/noext", b"plain", "application/octet-stream", True),
            ("/out/rms_0.xlsx", b"PK\x03\x04", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
             False),
            ("/e2e/page.js", None, "application/javascript", False),
        ]
        for path, body, content_type, cache in cases:
            with self.subTest(path=path):
                if body is None:
                    with open(os.path.join(self.runtime.webroot, path[1:]), "rb") as f:
                        body = f.read()
                self.assertEqual(self.get(path), ok_answer(body, content_type, cache))

    def test_large_files_byte_for_byte_on_one_connection(self):
        # Around the size that goes out with its head in one write, and one
        # of megabytes: each answer is whole and the next one follows it.
        sizes = (65535, 65536, 65537, 3 * 1024 * 1024 + 5)
        expected = b""
        urls = []
        for size in sizes:
            body = bytes((i * 7 + i // 251) & 0xFF for i in range(size))
            name = "large%d.bin" % size
            with open(os.path.join(self.runtime.webroot, name), "wb") as f:
                f.write(body)
            urls.append(self.url("/" + name))
            expected += ok_answer(body, "application/octet-stream", True)
        code, out = harness.curl("--include", *urls)
        self.assertEqual(code, 0)
        self.assertEqual(len(out), len(expected))
        self.assertEqual(out, expected)
        # The last answer's request was logged before it was answered.
        log = self.runtime.wait_log("GET /large%d.bin\n" % sizes[-1])
        self.assertEqual(log.count("Accept OK"), 1, "one connection for all")

    def test_in_memory_files(self):
        self.assertEqual(self.get("/ws.config"),
                         ok_answer(b"{\"wsport\":0}", "application/octet-stream", True))
        self.assertEqual(self.get("/copyright.txt"),
                         ok_answer(b"Tovrin test host\n", "text/plain", False))

    def test_in_memory_files_shadow_disk_files(self):
        with open(os.path.join(self.runtime.webroot, "ws.config"), "wb") as f:
            f.write(b"from disk")
        self.assertEqual(self.get("/ws.config"),
                         ok_answer(b"{\"wsport\":0}", "application/octet-stream", True))

    def test_empty_file_answers_its_head(self):
        self.assertEqual(self.get("/empty.txt"), ok_answer(b"", "text/plain", False))


class ErrorAnswers(WebRootCase):
    def test_error_pages_byte_for_byte(self):
        outside = os.path.join(self.runtime.dir, "secret.txt")
        with open(outside, "wb") as f:
            f.write(b"secret")
        root = self.runtime.webroot
        os.symlink(outside, os.path.join(root, "to_secret.txt"))
        os.symlink(self.runtime.dir, os.path.join(root, "to_outside"))
        os.symlink("/dev/zero", os.path.join(root, "zero"))
        os.symlink("missing-target", os.path.join(root, "dangling"))
        os.mkfifo(os.path.join(root, "fifo"))
        cases = [
            ("/missing.html", 404, "Page Not Be Found"),
            ("/../secret.txt", 404, "Page Not Be Found"),
            ("/../../../../etc/passwd", 404, "Page Not Be Found"),
            ("/%2e%2e/secret.txt", 404, "Page Not Be Found"),
            ("/dangling", 404, "Page Not Be Found"),
            ("/index.html/x", 404, "Page Not Be Found"),
            ("/..\\secret.txt", 404, "Not Found"),
            ("/c:/secret.txt", 404, "Not Found"),
            ("/to_secret.txt", 404, "Not Found"),
            ("/to_outside/secret.txt", 404, "Not Found"),
            ("/to_outside/nosuch.txt", 404, "Not Found"),
            ("/to_outside", 404, "Not Found"),
            ("/zero", 404, "Not Found"),
            ("/sub", 403, "Forbidden open file error"),
            ("/..", 403, "Forbidden open file error"),
            ("/fifo", 403, "Forbidden open file error"),
        ]
        for path, code, message in cases:
            with self.subTest(path=path):
                started = time.monotonic()
                self.assertEqual(self.get(path), error_answer(code, message))
                self.assertLess(time.monotonic() - started, 5)

    def test_links_inside_the_root_are_served(self):
        root = self.runtime.webroot
        os.symlink("a/b/c.txt", os.path.join(root, "link.txt"))
        os.symlink("a", os.path.join(root, "alias"))
        self.assertEqual(self.get("/link.txt"), ok_answer(b"c text\n", "text/plain"))
        self.assertEqual(self.get("/alias/b/c.txt"), ok_answer(b"c text\n", "text/plain"))

    def test_other_methods_get_400(self):
        for method in ("POST", "HEAD", "PUT", "get"):
            with self.subTest(method=method):
                with self.client() as c:
                    c.send(b"%s / HTTP/1.1\r\nHost: x\r\n\r\n" % method.encode())
                    head, body = c.read_response()
                    self.assertEqual(head + body, error_answer(400, "Metod Not Supported"))
                    self.assertTrue(c.closed_by_peer())

    def test_uri_of_only_a_question_mark(self):
        with self.client() as c:
            c.send(b"GET ? HTTP/1.1\r\n\r\n")
            head, body = c.read_response()
            self.assertEqual(head + body, error_answer(404, "Not Found"))


class KeepAlive(WebRootCase):
    def test_one_connection_serves_many_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=10)
        try:
            sock = None
            for path in ("/", "/a/b/c.txt", "/ws.config", "/img.png", "/"):
                conn.request("GET", path)
                response = conn.getresponse()
                body = response.read()
                self.assertEqual(response.status, 200, path)
                self.assertEqual(response.reason, "OK")
                self.assertEqual(response.getheader("Server"), "myserver")
                self.assertEqual(int(response.getheader("Content-Length")), len(body))
                if sock is None:
                    sock = conn.sock
                self.assertIs(conn.sock, sock, "the connection was not kept")
        finally:
            conn.close()

    def test_error_answer_closes_the_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=10)
        try:
            conn.request("GET", "/missing")
            response = conn.getresponse()
            self.assertEqual((response.status, response.reason), (404, "ERROR"))
            self.assertEqual(response.getheader("Connection"), "close")
            self.assertEqual(len(response.read()), 340)
        finally:
            conn.close()
        with self.client() as c:
            c.send(b"GET /missing HTTP/1.1\r\n\r\n")
            self.assertIsNotNone(c.read_response())
            self.assertTrue(c.closed_by_peer())


class RootEndingInASeparator(harness.HostTestCase):
    """With a web root written with a trailing '/', "/ws.config" is looked
    for under the key "ws.config" and is not found."""

    host_root_suffix = "/"

    def test_in_memory_key_misses(self):
        code, out = harness.curl("--include", self.url("/ws.config"))
        self.assertEqual(code, 0)
        self.assertEqual(out, error_answer(404, "Page Not Be Found"))
        code, out = harness.curl("--include", self.url("/"))
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"))


if __name__ == "__main__":
    unittest.main()
