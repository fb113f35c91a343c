#!/usr/bin/python3
"""A bounded load with wrk: 16 keep-alive connections for 10 s, no socket
errors and no answer other than 2xx. How many answers the server gives in
that time is the machine's: its pace is measured by bench/http_vs_nginx.py."""
import re
import shutil
import subprocess
import unittest

import harness


class Load(harness.HostTestCase):
    def run_wrk(self, path):
        if not shutil.which("wrk"):
            self.skipTest("wrk is not installed")
        proc = subprocess.run(
            ["wrk", "--threads", "4", "--connections", "16", "--duration", "10s",
             "--timeout", "5s", self.url(path)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        out = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, out)
        return out

    def test_load_without_errors(self):
        out = self.run_wrk("/e2e/page.html")
        self.assertNotIn("Socket errors", out, out)
        self.assertNotIn("Non-2xx", out, out)
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        self.assertGreaterEqual(requests, 16, out)
        # The server still answers afterwards.
        code, body = harness.curl(self.url("/ws.config"))
        self.assertEqual((code, body), (0, b"{\"wsport\":0}"))


if __name__ == "__main__":
    unittest.main()
