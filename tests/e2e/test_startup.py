#!/usr/bin/python3
"""tovrin's start-up as a process: the configuration file it takes, every way
a configuration ends the start-up (exit code 1 with its message, after a
wait of one second), and good configurations on the simulated crate."""
import os
import pty
import select
import subprocess
import threading
import time
import unittest

import harness

FAILURE_WAIT = 1.0


def fresh_runtime(test, name):
    runtime = harness.Runtime(name)
    if not os.environ.get("TOVRIN_E2E_KEEP"):
        test.addCleanup(runtime.cleanup)
    return runtime


def deep_path(base, name):
    """A path below base some 300 characters deeper, ending in name."""
    segments = ["segment %02d of a deep lab folder" % i for i in range(10)]
    return os.path.join(base, *segments, name)


def good_config(runtime, **members):
    config = harness.example_config(runtime)
    config.update(members)
    return config


class Run:
    """One tovrin started by launch(), its exit code and how long it ran
    (at least: the clock starts before the program)."""

    def __init__(self, launch):
        self.started = time.monotonic()
        self.program = launch()
        self.code = None
        self.seconds = None
        self._waiter = threading.Thread(target=self._wait)
        self._waiter.start()

    def _wait(self):
        try:
            self.code = self.program.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.program.kill()
        self.seconds = time.monotonic() - self.started

    def finish(self):
        self._waiter.join()
        if self.code is None:
            raise AssertionError("tovrin did not end: %r" % (self.program.output(),))
        return self.program.output()[0]


def start(runtime, *args, env=None):
    return Run(lambda: harness.start_tovrin(runtime, *args, env=env))


class Made:
    """What a case puts at the configuration's name itself: make(path)."""

    def __init__(self, make):
        self.make = make


def oversize(path):
    """A valid document, padded with blanks to one byte past 16 MiB."""
    with open(path, "wb") as f:
        f.write(b"{}".ljust(16 * 1024 * 1024 + 1, b" "))


def in_order(test, text, parts):
    at = 0
    for part in parts:
        found = text.find(part, at)
        test.assertGreaterEqual(found, 0, "%r not after position %d of %r" % (part, at, text))
        at = found + len(part)


class StartupFailures(unittest.TestCase):
    def test_each_failure_exits_1_with_its_message_after_the_wait(self):
        port_message = " in cfg must be an integer from 1 to 65535\n"
        # (name, configuration: None for no file, message, when: "load" for
        # the file, "before" the engine is initialised, "after" it)
        cases = [
            ("missing file", None, "File Not Found\n", "load"),
            ("invalid JSON", '{"DataFolder": "/tmp", }', "Line 1 Col 23\n", "load"),
            ("empty file", b"", "No JSON value: the text is empty or blank\n", "load"),
            ("blank file", b" \r\n\t\n", "No JSON value: the text is empty or blank\n", "load"),
            # Nothing but a regular file of at most 16 MiB is read.
            ("link to /dev/zero", Made(lambda p: os.symlink("/dev/zero", p)), "Not a regular file\n", "load"),
            ("FIFO", Made(os.mkfifo), "Not a regular file\n", "load"),
            ("over 16 MiB", Made(oversize), "File larger than 16 MiB\n", "load"),
            ("no DataFolder", {"WebRootDir": "/tmp", "datafolder": "/tmp"}, "DataFolder not found in cfg\n", "before"),
            ("missing folder", lambda r: {"DataFolder": r.dir + "/nothing here", "WebRootDir": r.webroot},
             lambda r: "DataFolder %s/nothing here not exists\n" % r.dir, "before"),
            # A lab's folders can be deep: the words after the path stay.
            ("missing folder deep down", lambda r: {"DataFolder": deep_path(r.dir, "nothing here"), "WebRootDir": r.webroot},
             lambda r: "DataFolder %s not exists\n" % deep_path(r.dir, "nothing here"), "before"),
            ("a file, not a folder", lambda r: {"DataFolder": r.dir + "/tovrin.config", "WebRootDir": r.webroot},
             lambda r: "DataFolder %s/tovrin.config not exists\n" % r.dir, "before"),
            ("unset variable", {"DataFolder": "%TOVRIN_E2E_UNSET%no-data", "WebRootDir": "/tmp"},
             "DataFolder no-data not exists\n", "before"),
            ("DataFolder null", {"DataFolder": None, "WebRootDir": "/tmp"},
             "DataFolder in cfg is not a valid text\n", "before"),
            ("DataFolder object", {"DataFolder": {"path": "/tmp"}, "WebRootDir": "/tmp"},
             "DataFolder in cfg is not a valid text\n", "before"),
            ("DataFolder not UTF-8", b'{"DataFolder": "/tmp/\xff", "WebRootDir": "/tmp"}',
             "DataFolder in cfg is not a valid text\n", "before"),
            ("no WebRootDir", lambda r: {k: v for k, v in good_config(r).items() if k != "WebRootDir"},
             "WebRootDir not found in cfg\n", "after"),
            ("WebRootDir null", lambda r: good_config(r, WebRootDir=None),
             "WebRootDir in cfg is not a valid text\n", "after"),
            ("WebRootDir array", lambda r: good_config(r, WebRootDir=[r.webroot]),
             "WebRootDir in cfg is not a valid text\n", "after"),
            ("localhostonly text", lambda r: good_config(r, localhostonly="true"),
             "localhostonly in cfg must be true or false\n", "after"),
            ("httpport 0", lambda r: good_config(r, httpport=0), "httpport" + port_message, "after"),
            ("httpport text", lambda r: good_config(r, httpport="8080"), "httpport" + port_message, "after"),
            ("wsport 65536", lambda r: good_config(r, wsport=65536), "wsport" + port_message, "after"),
            ("wsport object", lambda r: good_config(r, wsport={"port": 4444}), "wsport" + port_message, "after"),
            ("AcceptHosts text", lambda r: good_config(r, AcceptHosts="127.0.0.3"),
             "AcceptHosts is not a list of host names\n", "after"),
            ("AcceptHosts without a host name", lambda r: good_config(r, AcceptHosts=[{"host": "127.0.0.3"}]),
             "AcceptHosts holds no host name\n", "after"),
        ]
        runs = []
        for name, config, message, when in cases:
            runtime = fresh_runtime(self, "startup-fail")
            if callable(config):
                config = config(runtime)
            if callable(message):
                message = message(runtime)
            path = os.path.join(runtime.dir, "tovrin.config")
            if isinstance(config, Made):
                config.make(path)
            elif config is not None:
                path = harness.write_config(runtime, config)
            runs.append((name, path, message, when, runtime, start(runtime, path)))

        for name, path, message, when, runtime, run in runs:
            with self.subTest(name):
                out = run.finish()
                self.assertEqual(run.code, 1, out)
                self.assertGreaterEqual(run.seconds, FAILURE_WAIT, out)
                self.assertIn(message.split("\n")[0], runtime.log_text())
                if when == "load":
                    self.assertTrue(out.startswith("Start App\nFile %s Error:\n" % path), out)
                    self.assertTrue(out.endswith(message + "\n"), out)
                elif when == "before":
                    self.assertEqual(out, "Start App\nConfig File used: %s\n%s" % (path, message))
                else:
                    # The boards were found first; the engine closes after the message.
                    in_order(self, out, ["Start App\n", "Config File used: %s\n" % path, "Found Board 0\n",
                                         "Found Board 2\n", message, "Close: send Stop Run\n"])


def run_to_the_end(test, runtime, config, env=None):
    """tovrin on the configuration with ports of its own, until its console
    is connected; then its input ends. Its standard output."""
    program = harness.start_tovrin_servers(runtime, config, env=env)
    test.assertEqual(program.stop(), 0, program.output())
    return program.output()[0], program.config_path


class StartupOnTheSimulatedCrate(unittest.TestCase):
    def test_example_configuration_finds_the_default_crate(self):
        runtime = fresh_runtime(self, "startup-example")
        out, path = run_to_the_end(self, runtime, harness.example_config(runtime))
        in_order(self, out, ["Start App\n", "Config File used: %s\n" % path, "Found Board 0\n", "Found Board 1\n",
                             "Found Board 2\n", "link 0 node 7 empty\n"])
        self.assertNotIn("\033]0;", out)  # no title: standard output is no terminal
        self.assertNotIn("ERROR", out)
        log = runtime.log_text()
        self.assertIn("Found Board 2\n", log)
        # The acquisition thread ran until the engine closed.
        in_order(self, log, ["Found Board 2\n", "Close: send Stop Run\n", "signal to closing DaqApp\n",
                             "DaqApp Terminated\n", "Daq App result true\n"])

    def test_leftovers_under_a_run_files_temporary_name(self):
        """A file that a crash left under a run file's temporary name is
        removed at the start; a folder, a link or a FIFO there is kept. One
        log line each."""
        runtime = fresh_runtime(self, "startup-leftovers")
        left = os.path.join(runtime.data, ".Run000001_000000.0badcafe.tmp")
        with open(left, "wb") as f:
            f.write(b"half")
        kept = [os.path.join(runtime.data, ".Run000001_00000%d.abcdef0%d.tmp" % (n, n)) for n in (1, 2, 3)]
        os.mkdir(kept[0])
        os.symlink("/dev/zero", kept[1])
        os.mkfifo(kept[2])
        run_to_the_end(self, runtime, harness.example_config(runtime))
        log = runtime.log_text()
        self.assertIn("WARNING Unfinished run file %s removed\n" % left, log)
        self.assertFalse(os.path.lexists(left))
        for path in kept:
            self.assertIn("WARNING Unfinished run file %s kept: not a regular file\n" % path, log)
            self.assertTrue(os.path.lexists(path), path)
        self.assertEqual(log.count("WARNING Unfinished run file "), 4, log)

    def test_folder_through_a_variable_and_boards_of_the_crate(self):
        runtime = fresh_runtime(self, "startup-crate")
        data = os.path.join(runtime.dir, "d\u00e4ta \u20ac")
        os.makedirs(data)
        config = good_config(runtime, DataFolder="%TOVRIN_E2E_BASE%/d\u00e4ta \u20ac", WebRootDir="%TOVRIN_E2E_BASE%/webroot")
        out, _ = run_to_the_end(self, runtime, config,
                                env={"TOVRIN_E2E_BASE": runtime.dir, "TOVRIN_SIM_CRATE": "1:0:0=5,1:0:3=2"})
        in_order(self, out, ["Found Board 5\n", "link 0 node 1 empty\n", "Found Board 2\n"])
        self.assertNotIn("Found Board 0", out)
        self.assertNotIn("Close: send Stop Run", runtime.log_text())  # slot 0 is empty

    def test_without_links_no_board_and_start_up_goes_on(self):
        runtime = fresh_runtime(self, "startup-nolinks")
        config = {"DataFolder": runtime.data, "WebRootDir": runtime.webroot}
        out, _ = run_to_the_end(self, runtime, config)
        self.assertNotIn("Found Board", out)
        self.assertNotIn("empty", out)
        self.assertNotIn("DaqApp", runtime.log_text())  # no acquisition thread

    def test_title_on_a_terminal(self):
        runtime = fresh_runtime(self, "startup-title")

        def launch(path):
            master, slave = pty.openpty()
            program = harness.Program([harness.TOVRIN_BIN, path], runtime, name="tovrin", stdout=slave)
            os.close(slave)
            threading.Thread(target=copy_terminal, args=(master, program.stdout_path), daemon=True).start()
            return program

        def copy_terminal(master, path):
            with open(path, "ab") as out:
                try:
                    while True:
                        ready, _, _ = select.select([master], [], [], 60)
                        if not ready:
                            break
                        try:
                            chunk = os.read(master, 65536)
                        except OSError:  # EIO: the terminal's last writer is gone
                            break
                        if not chunk:
                            break
                        out.write(chunk)
                        out.flush()
                finally:
                    os.close(master)

        # A terminal ends its lines with CR LF.
        program = harness.start_with_servers(runtime, harness.example_config(runtime), launch,
                                             ready=b"CTRL-C to exit!\r\n")
        code = program.stop()
        out = program.output()[0].encode()
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith(b"\033]0;Tovrin\007Start App"), out)


class ConfigurationFileName(unittest.TestCase):
    def test_named_after_the_program_or_in_the_current_folder(self):
        if not harness.TOVRIN_BIN:
            raise unittest.SkipTest("TOVRIN_BIN is not set")
        runtime = fresh_runtime(self, "startup-name")
        bindir = os.path.join(runtime.dir, "bin dir")
        os.makedirs(bindir)
        config = {"DataFolder": runtime.data, "WebRootDir": runtime.webroot}
        for name in ("tovrin", "tovrin.exe", "other"):
            os.symlink(harness.TOVRIN_BIN, os.path.join(bindir, name))
        path_env = {"PATH": bindir + os.pathsep + os.environ.get("PATH", "")}
        cases = [
            # (argv, expected configuration path)
            ([os.path.join(bindir, "tovrin")], os.path.join(bindir, "tovrin.config")),
            ([os.path.join(bindir, "tovrin.exe")], os.path.join(bindir, "tovrin.config")),
            # Found through PATH: the name in the current folder.
            (["tovrin"], "tovrin.config"),
        ]
        for argv, expected in cases:
            with self.subTest(argv[0]):
                # Both files name the same ports.
                program = harness.start_with_servers(
                    runtime, config, lambda path: harness.Program(argv, runtime, env=path_env, name="tovrin"),
                    names=("bin dir/tovrin.config", "tovrin.config"))
                self.assertEqual(program.stop(), 0, program.output())
                self.assertIn("Config File used: %s\n" % expected, program.output()[0])
        # No such file beside the program nor in the current folder.
        run = Run(lambda: harness.Program([os.path.join(bindir, "other")], runtime, name="tovrin"))
        self.assertIn("File other.config Error:\nFile Not Found\n", run.finish())
        self.assertEqual(run.code, 1)


if __name__ == "__main__":
    unittest.main()
