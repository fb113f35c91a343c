#!/usr/bin/python3
"""Headless Chromium opens a WebSocket connection from a page the HTTP
server served (its origin is accepted) and from a page of another origin
(refused with 403, so the page never sees the connection open)."""
import http.server
import threading
import unittest

import harness
from wsraw import WsHostTestCase


class OtherOrigin(http.server.ThreadingHTTPServer):
    """A second web server on another port serving the same page."""

    def __init__(self, root):
        self.paths = []
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=root, **kwargs)

            def do_GET(self):
                outer.paths.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()


class Chromium(WsHostTestCase):
    def open_page(self, url, done):
        return harness.chromium_open_until(url, self.runtime, done)

    def test_page_of_the_http_server_connects(self):
        url = "http://127.0.0.1:%d/e2e/ws.html" % self.http_port
        result = "GET /e2e/ws-result?message%3Afrom%20chromium\n"
        self.assertTrue(self.open_page(url, lambda: result in self.runtime.log_text()),
                        self.runtime.log_text()[-3000:])

    def test_page_of_another_origin_is_refused(self):
        other = OtherOrigin(self.runtime.webroot)
        self.addCleanup(other.stop)
        url = "http://127.0.0.1:%d/e2e/ws.html?ws=%d" % (other.server_address[1], self.ws_port)
        self.assertTrue(self.open_page(url, lambda: any(p.startswith("/e2e/ws-result") for p in other.paths)),
                        other.paths)
        self.assertIn("/e2e/ws-result?refused", other.paths)
        self.runtime.wait_log("Origin refused: http://127.0.0.1:%d\n" % other.server_address[1])


if __name__ == "__main__":
    unittest.main()
