#!/usr/bin/python3
"""Headless Chromium loads a page with a module script and a stylesheet:
both must arrive with content types a strict browser accepts."""
import unittest

import harness


class Chromium(harness.HostTestCase):
    def test_page_script_and_stylesheet_load(self):
        code, dom, err = harness.chromium_dump_dom(self.url("/e2e/page.html"), self.runtime)
        self.assertEqual(code, 0, err[-2000:])
        self.assertIn("script ran; color rgb(1, 2, 3); ws.config 200 {\"wsport\":0}", dom,
                      dom[-2000:] + err[-2000:])
        for path in ("/e2e/page.html", "/e2e/page.css", "/e2e/page.js", "/ws.config"):
            self.runtime.wait_log("GET %s\n" % path)


if __name__ == "__main__":
    unittest.main()
