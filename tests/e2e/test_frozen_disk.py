#!/usr/bin/python3
"""Files on a file system that stops answering, as a network share does:
the data folder, the configuration's folder or the web root is an ext4
image of the test's own, loop-mounted and frozen with fsfreeze while the
program writes there. A write there waits in the kernel until the file
system is thawed. Skipped where this process may not mount."""
import asyncio
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

import harness
import test_binjson
from test_run_control import shown_run_number
from test_servers import VERSION, TovrinTestCase, ask, logged_since, websockets

TOOLS = ("mkfs.ext4", "mount", "umount", "fsfreeze", "setsid")

# Waits until its standard input ends, that is until the process that holds
# the pipe has closed it or is gone, then thaws and unmounts the folder
# named; its standard output ends when it is done.
GUARD = """
import os, subprocess, sys
sys.stdin.buffer.read()
quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if os.path.ismount(sys.argv[1]):
    subprocess.run(["fsfreeze", "-u", sys.argv[1]], **quiet)
    if subprocess.run(["umount", sys.argv[1]], **quiet).returncode:
        subprocess.run(["umount", "-l", sys.argv[1]], **quiet)
"""


def run(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          timeout=120)


def said(result):
    return result.stdout.decode("utf-8", "replace").strip()


def cannot_mount():
    """Why this process cannot mount an image, or None."""
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        return "not installed: " + ", ".join(missing)
    if os.geteuid() != 0:
        return "mounting needs root"
    return None


class FrozenFolder:
    """A folder on an ext4 image of its own, loop-mounted, that can be
    frozen. A guard process outside this process's tree thaws and unmounts
    it once this process has released it or has died, however: a CTest
    time-out kills a test and its children without letting them clean up,
    and a frozen file system left mounted would hold every later removal of
    the test folder for good."""

    def __init__(self, folder, image):
        self.folder = folder
        self.image = image
        self.guard = None
        self.done = None

    def mount(self):
        """None once mounted; else the reason, with nothing mounted."""
        reason = cannot_mount()
        if reason:
            return reason
        # Sparse: it takes room only as it is written. At two run files a
        # second it takes those of some 100 s, however slowly the test
        # reaches the freeze.
        with open(self.image, "wb") as f:
            f.truncate(1 << 30)
        made = run("mkfs.ext4", "-q", "-F", self.image)
        if made.returncode:
            return "mkfs.ext4 failed: " + said(made)
        self.start_guard()
        mounted = run("mount", "-o", "loop", self.image, self.folder)
        if mounted.returncode:
            self.release()
            return "mounting is not permitted here: " + said(mounted)
        return None

    def start_guard(self):
        # setsid -f leaves the guard to init at once: no kill of this
        # process's tree reaches it.
        guard_in, self.guard = os.pipe()
        self.done, guard_out = os.pipe()
        try:
            subprocess.run(["setsid", "-f", sys.executable, "-c", GUARD, self.folder], stdin=guard_in,
                           stdout=guard_out, stderr=subprocess.DEVNULL, check=True, timeout=60)
        finally:
            os.close(guard_in)
            os.close(guard_out)

    # fsfreeze acts on the file system that holds the folder, whichever it
    # is: only on the image's.
    def freeze(self):
        """None once frozen; else the reason."""
        if not os.path.ismount(self.folder):
            return "%s is not mounted" % self.folder
        frozen = run("fsfreeze", "-f", self.folder)
        return said(frozen) if frozen.returncode else None

    def thaw(self):
        """None once thawed; else the reason."""
        if not os.path.ismount(self.folder):
            return "%s is not mounted" % self.folder
        thawed = run("fsfreeze", "-u", self.folder)
        return said(thawed) if thawed.returncode else None

    def release(self, timeout=60):
        """Thawed and unmounted; waits for the guard."""
        if self.guard is None:
            if os.path.ismount(self.folder):
                self.thaw()
                if run("umount", self.folder).returncode:
                    run("umount", "-l", self.folder)
            return
        os.close(self.guard)
        self.guard = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.done], [], [], deadline - time.monotonic())
            if ready and not os.read(self.done, 4096):
                break
        os.close(self.done)


def hold_frozen(folder, image):
    """A test process that freezes its folder and is then killed."""
    disk = FrozenFolder(folder, image)
    reason = disk.mount() or disk.freeze()
    print("skip: " + reason if reason else "frozen", flush=True)
    sys.stdin.buffer.read()


def read_line(stream, timeout):
    """A line of the stream, or what came of it within the time-out."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        line += chunk
    return line.decode("utf-8", "replace")


def event_number(port):
    """Slot 0's event number of the page state document."""
    doc = test_binjson.session(port, lambda client: client.ask(b"\x06\x00"))
    return doc["display"]["boards"][0]["status"]["event_num"]["html"]


def answers_beside(port, waiting, others, timeout=60):
    """Sends waiting on one connection, then each of others on a second one,
    one after the other. The replies to others, each with whether waiting's
    reply had come before it, and then waiting's reply."""
    async def session():
        url = "ws://127.0.0.1:%d/" % port
        async with websockets.connect(url, max_size=None, compression=None, open_timeout=30) as slow, \
                websockets.connect(url, max_size=None, compression=None, open_timeout=30) as quick:
            await slow.send(waiting)
            pending = asyncio.ensure_future(slow.recv())
            replies = []
            for message in others:
                await quick.send(message)
                replies.append((await asyncio.wait_for(quick.recv(), timeout), pending.done()))
            return replies, await asyncio.wait_for(pending, timeout)
    return asyncio.run(asyncio.wait_for(session(), 2 * timeout))


def unfinished_run_files(folder):
    """The temporary files of run files in the folder."""
    return sorted(n for n in os.listdir(folder) if re.fullmatch(r"\.Run[0-9]+_[0-9]+\.[0-9a-f]{8}\.tmp", n))


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class FrozenDataFolder(TovrinTestCase):
    def mount(self, runtime, folder):
        """The folder on an image of its own (what it held copied in),
        unmounted at the end, as self.disk; the reason when it cannot be."""
        held = folder + ".held"
        os.rename(folder, held)
        os.makedirs(folder)
        disk = FrozenFolder(folder, os.path.join(runtime.dir, os.path.basename(folder) + ".ext4"))
        reason = disk.mount()
        if reason:
            os.rmdir(folder)
            os.rename(held, folder)
            return reason
        self.addCleanup(disk.release)
        shutil.copytree(held, folder, dirs_exist_ok=True)
        self.disk = disk
        return None

    def mount_data(self, runtime):
        return self.mount(runtime, runtime.data)

    def ended_and_thawed(self, program, runtime, logged):
        """The end of input ends the program's work at once, with the disk
        still frozen; the process is gone once the kernel lets its last
        write go. The log since logged."""
        program.proc.stdin.close()
        self.assertTrue(harness.wait_until(lambda: "Daq App result true\n" in runtime.log_text()[logged:], 60),
                        runtime.log_text()[logged:][-3000:])
        self.assertIsNone(self.disk.thaw())
        self.assertEqual(program.stop(), 0)
        return runtime.log_text()[logged:]

    def test_a_test_killed_while_its_disk_is_frozen_leaves_nothing_behind(self):
        runtime = self.runtime("frozen-disk-killed")
        reason = cannot_mount()
        if reason:
            self.skipTest(reason)
        # Should the guard fail, nothing stays behind all the same.
        self.addCleanup(FrozenFolder(runtime.data, None).release)
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hold-frozen", runtime.data,
                                  os.path.join(runtime.dir, "data.ext4")],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        self.addCleanup(child.stdin.close)
        self.addCleanup(child.stdout.close)
        said_line = read_line(child.stdout, 120)
        if said_line.startswith("skip: "):
            self.skipTest(said_line[6:].strip())
        self.assertEqual(said_line, "frozen\n")
        self.assertTrue(os.path.ismount(runtime.data))
        child.kill()
        child.wait()
        self.assertTrue(harness.wait_until(lambda: not os.path.ismount(runtime.data), 60))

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
        self.addCleanup(self.disk.thaw)
        reason = self.disk.freeze()
        if reason:
            self.skipTest("fsfreeze failed: " + reason)
        logged = len(runtime.log_text())
        # An event read after the freeze: its file is the one that waits.
        before = event_number(port)
        self.assertTrue(harness.wait_until(lambda: event_number(port) != before, 30))

        # The run's next file waits: once it has been written for 10 s it
        # has failed and ended the run, whether those 10 s pass while Stop
        # waits or before it comes (a slow machine): Stop answers as for an
        # ended run.
        stop = ask(port, "Stop", timeout=60)
        self.assertEqual(stop, ["ERROR: 101, Is Not Running"])
        # Everything logged up to the answer and a moment after.
        log = logged_since(runtime, port, logged)
        still = re.search(r"FATAL Write file (.+) ERROR: still being written after 10 s\n", log)
        self.assertIsNotNone(still, log[-3000:])
        self.assertIn("ERROR Run 3 ended: its data file could not be written\n", log)
        self.assertNotIn("WARNING Stop: run file", log)
        path = still.group(1)
        self.assertEqual(os.path.dirname(path), runtime.data)
        self.assertTrue(os.path.basename(path).startswith("Run000003_"), path)
        # While it is open a Start is refused; the rest answers.
        self.assertEqual(ask(port, "Start 5", "Stop", "Set run_number 6", "Version"),
                         ["ERROR: 101, Run file %s is still being written : Start 5" % path,
                          "ERROR: 101, Is Not Running", "Done run_number 6", VERSION])

        log = self.ended_and_thawed(program, runtime, logged)
        self.assertIn("WARNING Close: run file %s is still being written\n" % path, log)
        # The file given up on takes its name only when the freeze caught
        # its rename, and then the log says so, or says it may; every file
        # that did is whole.
        if os.path.lexists(path):
            self.assertRegex(log, r"WARNING Run file %s (written after all, |still being written at the end)"
                             % re.escape(path))
        sizes = {os.path.getsize(os.path.join(runtime.data, n)) for n in files()}
        self.assertEqual(sizes, {4719044})

    def test_a_program_killed_while_a_file_waits_leaves_no_part_of_it_under_a_run_name(self):
        """Killed while a run file is written (its write held by the frozen
        disk): every file under a run file's name is whole; the unfinished
        one is under a temporary name, which the next start removes with a
        line of the log, as it does every such name a crash left, and which
        names no run."""
        runtime = self.runtime("frozen-disk-kill")
        reason = self.mount_data(runtime)
        if reason:
            self.skipTest(reason)
        crate = {"TOVRIN_SIM_CRATE": "1:0:0=0,1:0:1=1;rate=2"}
        config = harness.example_config(runtime)
        program = self.start(runtime, config, env=crate)
        port = program.ws_port
        self.assertEqual(ask(port, "Set write_file true", "Start 3"), ["Done write_file true", "OK"])
        files = lambda: sorted(n for n in os.listdir(runtime.data) if n.startswith("Run000003_"))
        self.assertTrue(harness.wait_until(files, 30), os.listdir(runtime.data))
        self.addCleanup(self.disk.thaw)
        reason = self.disk.freeze()
        if reason:
            self.skipTest("fsfreeze failed: " + reason)
        before = event_number(port)
        self.assertTrue(harness.wait_until(lambda: event_number(port) != before, 30))
        # It dies once the disk lets its write go.
        os.killpg(program.pid, signal.SIGKILL)
        self.assertIsNone(self.disk.thaw())
        self.assertEqual(program.proc.wait(60), -signal.SIGKILL)
        program.proc.stdin.close()
        sizes = {n: os.path.getsize(os.path.join(runtime.data, n)) for n in files()}
        self.assertEqual(set(sizes.values()), {4719044}, sizes)

        # One more as a crash of an earlier run would have left it.
        with open(os.path.join(runtime.data, ".Run000099_000001.0badcafe.tmp"), "wb") as f:
            f.write(b"half")
        left = unfinished_run_files(runtime.data)
        logged = len(runtime.log_text())
        program = self.start(runtime, config, env=crate)
        removed = ["WARNING Unfinished run file %s removed\n" % os.path.join(runtime.data, n) for n in left]
        self.assertTrue(harness.wait_until(lambda: all(r in runtime.log_text()[logged:] for r in removed), 30),
                        (left, runtime.log_text()[logged:][-3000:]))
        self.assertEqual(runtime.log_text()[logged:].count("WARNING Unfinished run file "), len(left))
        self.assertEqual(unfinished_run_files(runtime.data), [])
        self.assertEqual(shown_run_number(port=program.ws_port), 4)
        self.assertEqual(program.stop(), 0)

    def test_a_save_into_a_frozen_folder_holds_no_other_client_nor_the_end(self):
        """Only the configuration's folder is frozen: Save answers within 10
        s with the file's name, another client's Stop and Start answer
        meanwhile, the end of input ends the program, and the file keeps
        what it held."""
        runtime = self.runtime("frozen-config")
        folder = os.path.join(runtime.dir, "conf")
        os.makedirs(folder)
        reason = self.mount(runtime, folder)
        if reason:
            self.skipTest(reason)
        program = harness.start_with_servers(runtime, harness.example_config(runtime),
                                             lambda path: harness.start_tovrin(runtime, path),
                                             names=("conf/tovrin.config",))
        self.addCleanup(lambda: program.running() and program.kill())
        with open(program.config_path, "rb") as f:
            held = f.read()
        self.addCleanup(self.disk.thaw)
        reason = self.disk.freeze()
        if reason:
            self.skipTest("fsfreeze failed: " + reason)
        logged = len(runtime.log_text())
        replies, saved = answers_beside(program.ws_port, "Save", ["Stop", "Start 3", "Stop", "Version"])
        self.assertEqual(replies[0], ("ERROR: 101, Is Not Running", False))
        self.assertEqual([reply for reply, _ in replies], ["ERROR: 101, Is Not Running", "OK", "OK", VERSION])
        self.assertEqual(saved, "ERROR: 102, Write file %s ERROR: not written within 10 s" % program.config_path)
        runtime.wait_log("ERROR SaveConfig %s: not written within 10 s\n" % program.config_path, logged)
        log = self.ended_and_thawed(program, runtime, logged)
        # A freeze that caught the rename itself lets it land later: the log
        # says so, or says it may.
        with open(program.config_path, "rb") as f:
            if f.read() != held:
                self.assertRegex(log, r"WARNING SaveConfig %s (written after all, |still being written at the end)"
                                 % re.escape(program.config_path))

    def test_a_report_into_a_frozen_web_root_holds_neither_a_client_nor_the_end(self):
        """Only the web root is frozen: ExportData answers within 10 s with
        the report's name, another client answers meanwhile, and the end of
        input ends the program, the emptying of the report folder given up
        on after 10 s; the report never appears unless the log says it
        may."""
        runtime = self.runtime("frozen-webroot")
        reason = self.mount(runtime, runtime.webroot)
        if reason:
            self.skipTest(reason)
        program = self.start(runtime)
        port = program.ws_port
        # A report from before: the emptying at the end has one to remove.
        self.assertTrue(ask(port, "ExportData rms")[0].startswith("Done out/rms_"))
        self.addCleanup(self.disk.thaw)
        reason = self.disk.freeze()
        if reason:
            self.skipTest("fsfreeze failed: " + reason)
        logged = len(runtime.log_text())
        replies, exported = answers_beside(port, "ExportData rms", ["Version", "Stop"])
        self.assertEqual(replies, [(VERSION, False), ("ERROR: 101, Is Not Running", False)])
        out = os.path.join(runtime.webroot, "out")
        failed = re.fullmatch(r"ERROR: 104,Report file (%s/rms_[0-9]+\.xlsx) not written within 10 s" % re.escape(out),
                              exported)
        self.assertIsNotNone(failed, exported)
        log = self.ended_and_thawed(program, runtime, logged)
        self.assertIn("WARNING: report folder %s/ not emptied within 10 s\n" % out, log)
        if os.path.lexists(failed.group(1)):
            self.assertRegex(log, r"WARNING Report file %s (written after all, |still being written at the end)"
                             % re.escape(failed.group(1)))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--hold-frozen"]:
        hold_frozen(*sys.argv[2:4])
    else:
        unittest.main()
