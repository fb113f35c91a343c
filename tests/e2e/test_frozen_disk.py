#!/usr/bin/python3
"""Run files on a file system that stops answering, as a network share
does: the data folder is an ext4 image of the test's own, loop-mounted and
frozen with fsfreeze while a run writes to it. A write there waits in the
kernel until the file system is thawed. Skipped where this process may not
mount."""
import os
import re
import shutil
import subprocess
import unittest

import harness
import test_binjson
from test_servers import VERSION, TovrinTestCase, ask, websockets

TOOLS = ("mkfs.ext4", "mount", "umount", "fsfreeze")


def run(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          timeout=120)


def event_number(port):
    """Slot 0's event number of the page state document."""
    doc = test_binjson.session(port, lambda client: client.ask(b"\x06\x00"))
    return doc["display"]["boards"][0]["status"]["event_num"]["html"]


def said(result):
    return result.stdout.decode("utf-8", "replace").strip()


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class FrozenDataFolder(TovrinTestCase):
    def mount_data(self, runtime):
        """The runtime's data folder on an image of its own, unmounted at
        the end; the reason when it cannot be."""
        missing = [tool for tool in TOOLS if shutil.which(tool) is None]
        if missing:
            return "not installed: " + ", ".join(missing)
        if os.geteuid() != 0:
            return "mounting needs root"
        image = os.path.join(runtime.dir, "data.ext4")
        with open(image, "wb") as f:
            f.truncate(256 << 20)
        made = run("mkfs.ext4", "-q", "-F", image)
        if made.returncode:
            return "mkfs.ext4 failed: " + said(made)
        mounted = run("mount", "-o", "loop", image, runtime.data)
        if mounted.returncode:
            return "mounting is not permitted here: " + said(mounted)
        self.addCleanup(self.unmount, runtime.data)
        return None

    def unmount(self, path):
        if run("umount", path).returncode:
            run("umount", "-l", path)

    def test_stop_start_and_the_end_do_not_wait_for_a_frozen_disk(self):
        runtime = self.runtime("frozen-disk")
        reason = self.mount_data(runtime)
        if reason:
            self.skipTest(reason)
        # Two events a second: the image takes the files written before the freeze.
        program = self.start(runtime, harness.example_config(runtime), env={"TOVRIN_SIM_CRATE": "1:0:0=0,1:0:1=1;rate=2"})
        port = program.ws_port
        self.assertEqual(ask(port, "Set write_file true", "Start 3"), ["Done write_file true", "OK"])
        files = lambda: [n for n in os.listdir(runtime.data) if n.startswith("Run000003_")]
        self.assertTrue(harness.wait_until(files, 30), os.listdir(runtime.data))
        # Thawed before the program is killed: a process whose write waits
        # on a frozen file system cannot end.
        self.addCleanup(run, "fsfreeze", "-u", runtime.data)
        frozen = run("fsfreeze", "-f", runtime.data)
        if frozen.returncode:
            self.skipTest("fsfreeze failed: " + said(frozen))
        logged = len(runtime.log_text())
        # An event read after the freeze: its file is the one that waits.
        before = event_number(port)
        self.assertTrue(harness.wait_until(lambda: event_number(port) != before, 30))

        # The run's next file waits: Stop answers once it has been written
        # for 10 s, and names it.
        self.assertEqual(ask(port, "Stop", timeout=60), ["OK"])
        log = runtime.log_text()[logged:]
        still = re.search(r"WARNING Stop: run file (.+) is still being written\n", log)
        self.assertIsNotNone(still, log[-3000:])
        path = still.group(1)
        self.assertEqual(os.path.dirname(path), runtime.data)
        self.assertTrue(os.path.basename(path).startswith("Run000003_"), path)
        # While it is open a Start is refused; the rest answers.
        self.assertEqual(ask(port, "Start 5", "Stop", "Set run_number 6", "Version"),
                         ["ERROR: 101, Run file %s is still being written : Start 5" % path,
                          "ERROR: 101, Is Not Running", "Done run_number 6", VERSION])

        # The end of input ends the program's work at once; the process is
        # gone once the kernel lets the writer go.
        program.proc.stdin.close()
        self.assertTrue(harness.wait_until(lambda: "Daq App result true\n" in runtime.log_text()[logged:], 60),
                        runtime.log_text()[logged:][-3000:])
        self.assertIn("WARNING Close: run file %s is still being written\n" % path, runtime.log_text()[logged:])
        thawed = run("fsfreeze", "-u", runtime.data)
        self.assertEqual(thawed.returncode, 0, said(thawed))
        self.assertEqual(program.stop(), 0)


if __name__ == "__main__":
    unittest.main()
