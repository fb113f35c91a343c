#!/usr/bin/python3
"""End-to-end test harness: runtime folders, programs under test, free ports,
real clients (raw sockets, curl, headless Chromium).

Every program runs in its own process group with standard input on a pipe
the test keeps open; closing the pipe asks for an orderly end, SIGKILL of
the group is the last resort.
"""
import json
import os
import random
import re
import resource
import shutil
import signal
import select
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("TOVRIN_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
TEST_HOST = os.environ.get("TOVRIN_TEST_HOST", "")
TOVRIN_BIN = os.environ.get("TOVRIN_BIN", "")
TMP_ROOT = os.environ.get("TOVRIN_E2E_TMPROOT") or tempfile.gettempdir()

_RESERVED_PORTS = {80, 4444}


def _die_with_parent():
    """In the child before exec: SIGKILL when the test process dies (a CTest
    time-out kills it without letting it clean up)."""
    try:
        import ctypes
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def _child_setup(file_size_limit):
    """The preexec function of a program: it dies with the test, and a
    file-size limit (bytes) holds for every file it writes when one is given."""
    def setup():
        _die_with_parent()
        if file_size_limit is not None:
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, hard))
    return setup


_handed_out = set()


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A random free TCP port on the loopback (never 80 or 4444, never one
    this process handed out before), for a program that cannot bind port 0
    itself. Another process can take it before the program binds it: the
    caller must see that happen and retry with another port."""
    rng = random.SystemRandom()
    low, high = _ephemeral_range()
    for _ in range(500):
        port = rng.randint(10000, 65000)
        # Outgoing connections take ports of the ephemeral range at any time.
        if port in _RESERVED_PORTS or port in _handed_out or low <= port <= high:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise RuntimeError("no free port found")


class Runtime:
    """A fresh runtime folder: tmp/ (the program's TMP and log), data/, and a
    copy of the example web root with the test pages over it."""

    def __init__(self, name="e2e"):
        os.makedirs(TMP_ROOT, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=TMP_ROOT)
        self.tmp = os.path.join(self.dir, "tmp")
        self.data = os.path.join(self.dir, "data")
        self.webroot = os.path.join(self.dir, "webroot")
        os.makedirs(self.tmp)
        os.makedirs(self.data)
        shutil.copytree(os.path.join(SOURCE_DIR, "examples", "webroot"), self.webroot)
        shutil.copytree(os.path.join(HERE, "webroot"), self.webroot, dirs_exist_ok=True)
        os.makedirs(os.path.join(self.webroot, "out"), exist_ok=True)

    @property
    def log_path(self):
        return os.path.join(self.tmp, "Tovrin.log")

    def log_text(self):
        """The log's text; empty while no regular file is at its name (a test
        may put a FIFO there, which an open would wait on)."""
        try:
            fd = os.open(self.log_path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        except OSError:
            return ""
        with open(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return ""
            return f.read().decode("utf-8", "replace")

    def wait_log(self, found, since=0, timeout=60):
        """The log's text from offset since on, once it holds found (a text,
        or a function of the text that is true). A program writes its log
        through a thread of its own: a line logged before an answer can reach
        the file a moment after the answer. To see that a line is not there,
        wait for one logged after it would have been."""
        check = (lambda text: found in text) if isinstance(found, str) else found
        if not wait_until(lambda: check(self.log_text()[since:]), timeout):
            raise AssertionError("the log never held %r; it ends in %r" % (found, self.log_text()[since:][-3000:]))
        return self.log_text()[since:]

    def env(self, extra=None):
        env = dict(os.environ)
        env["TMP"] = self.tmp
        env.update(extra or {})
        return env

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Program:
    """A program under test in its own process group, standard input on a
    pipe, standard output and error in files of the runtime folder."""

    def __init__(self, args, runtime, env=None, name="program", stdout=None, file_size_limit=None):
        """stdout: a descriptor for standard output in place of the file,
        which the caller then fills (a terminal's output, for example).
        file_size_limit: RLIMIT_FSIZE of the program in bytes (its standard
        output and error, its log and every other file it writes)."""
        self.args = [str(a) for a in args]
        self.runtime = runtime
        self.stdout_path = os.path.join(runtime.dir, name + ".stdout")
        self.stderr_path = os.path.join(runtime.dir, name + ".stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                self.args, stdin=subprocess.PIPE, stdout=out if stdout is None else stdout, stderr=err,
                cwd=runtime.dir, env=runtime.env(env), process_group=0,
                preexec_fn=_child_setup(file_size_limit))

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def send_line(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self, timeout=20):
        """Closes standard input and waits; SIGKILL of the group after the
        time-out. The exit code (negative: killed by that signal)."""
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not end within %s s; killed" % (self.args[0], timeout))

    def interrupt(self, timeout=20):
        """SIGINT to the group, then as stop()."""
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.stop(timeout)

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def output(self):
        with open(self.stdout_path, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        with open(self.stderr_path, "rb") as f:
            err = f.read().decode("utf-8", "replace")
        return out, err

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def rss_bytes(self):
        """The program's resident memory."""
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0


def example_config(runtime, http_port=None, ws_port=None):
    """The example configuration filled in for the runtime folder as
    scripts/run does, as a dict, with ports of the test's own (free ones
    unless given) in place of the example's."""
    with open(os.path.join(SOURCE_DIR, "examples", "tovrin.config"), encoding="utf-8") as f:
        text = f.read().replace("@DATA@", runtime.data).replace("@WEBROOT@", runtime.webroot)
    config = json.loads(text)
    config["httpport"] = http_port or free_port()
    config["wsport"] = ws_port or free_port()
    return config


def write_config(runtime, config, name="tovrin.config"):
    """Writes a configuration into the runtime folder: a dict as JSON text,
    a str or bytes as they are. Its path."""
    path = os.path.join(runtime.dir, name)
    if isinstance(config, dict):
        config = json.dumps(config, indent=2, ensure_ascii=False)
    if isinstance(config, str):
        config = config.encode("utf-8")
    with open(path, "wb") as f:
        f.write(config)
    return path


def start_tovrin(runtime, *args, env=None, file_size_limit=None):
    """tovrin with the arguments, in the runtime folder."""
    if not TOVRIN_BIN:
        raise unittest.SkipTest("TOVRIN_BIN is not set")
    return Program([TOVRIN_BIN, *args], runtime, env=env, name="tovrin", file_size_limit=file_size_limit)


# What tovrin prints once both servers listen and the console terminal is
# connected to its own WebSocket server (the log's console echo is off from
# then on), and what it logs when another process holds one of its ports.
TOVRIN_READY = b"CTRL-C to exit!\n"
PORT_TAKEN = re.compile(rb"Open WebSoket error\r?\n|Open HTTP Server error\r?\n")


def start_with_servers(runtime, config, launch, names=("tovrin.config",), ready=TOVRIN_READY, attempts=6):
    """Writes the configuration (a dict) under each of the names in the
    runtime folder with free ports of its own as "httpport" and "wsport",
    starts launch(path of the first) and waits until its output shows ready.
    A port picked free can be bound by another process first: then tovrin
    ends with its "Open ... error" and this starts it again on other ports.
    The program, with .config, .config_path, .http_port and .ws_port."""
    for _ in range(attempts):
        config = dict(config, httpport=free_port(), wsport=free_port())
        paths = [write_config(runtime, config, name) for name in names]
        program = launch(paths[0])
        deadline = time.monotonic() + 60
        while True:
            with open(program.stdout_path, "rb") as f:
                out = f.read()
            if ready in out:
                program.config, program.config_path = config, paths[0]
                program.http_port, program.ws_port = config["httpport"], config["wsport"]
                return program
            if not program.running():
                program.proc.wait()
                if program.proc.returncode == 1 and PORT_TAKEN.search(out):
                    break
                raise AssertionError("%s ended before it was ready: %r" % (program.args[0], program.output()))
            if time.monotonic() > deadline:
                program.kill()
                raise AssertionError("%s not ready within 60 s: %r" % (program.args[0], program.output()))
            time.sleep(0.02)
    raise AssertionError("no free ports for tovrin in %d attempts" % attempts)


def start_tovrin_servers(runtime, config=None, *args, env=None, ready=TOVRIN_READY, file_size_limit=None,
                         wait_for_log=None):
    """tovrin on the configuration (the example's for the runtime when None)
    with ports of its own, once it is ready; see start_with_servers. Ready
    includes its start-up lines in the runtime's log, unless wait_for_log is
    false: by default when the program has a TMP of its own or a file-size
    limit."""
    if config is None:
        config = example_config(runtime)
    program = start_with_servers(
        runtime, config,
        lambda path: start_tovrin(runtime, path, *args, env=env, file_size_limit=file_size_limit),
        ready=ready)
    if wait_for_log is None:
        wait_for_log = "TMP" not in (env or {}) and file_size_limit is None
    if wait_for_log:
        runtime.wait_log("Open HTTP Server success\n")
    return program


def stop_shared(program, runtime):
    """The end of a program that a test class shares: stopped, its runtime
    folder removed unless TOVRIN_E2E_KEEP is set; it must end with exit
    code 0."""
    code = program.stop()
    if not os.environ.get("TOVRIN_E2E_KEEP"):
        runtime.cleanup()
    assert code == 0, "exit code %s" % code


def _socket_inode(local_port, remote_port):
    """The inode of the loopback TCP socket with these ports, or None."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
            if (local, remote) == (local_port, remote_port):
                return int(fields[9])
    return None


def fill_send_buffer(pid, local_port, remote_port):
    """Fills the send buffer of a program's end of a loopback TCP connection
    (its local and remote port) as answers its peer never read would, for a
    peer that reads nothing and has a small receive buffer (SO_RCVBUF 4096
    before it connects), so that its window closes for good. The buffer is
    held at a fixed size (it grows no more) and filled until the kernel
    takes no byte more while nothing is in flight: any later send of the
    program then waits for the peer to read. What it sends is no protocol."""
    inode = _socket_inode(local_port, remote_port)
    if inode is None:
        raise AssertionError("no socket %d -> %d" % (local_port, remote_port))
    fds = "/proc/%d/fd" % pid
    target = next((int(fd) for fd in os.listdir(fds)
                   if os.readlink(os.path.join(fds, fd)) == "socket:[%d]" % inode), None)
    if target is None:
        raise AssertionError("socket %d -> %d is not the program's" % (local_port, remote_port))
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        SYS_pidfd_getfd = 438
        fd = libc.syscall(SYS_pidfd_getfd, pidfd, target, 0)
        if fd < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
    finally:
        os.close(pidfd)

    def in_flight(sock):
        TCPI_UNACKED = 24  # offset in struct tcp_info
        return struct.unpack_from("I", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256), TCPI_UNACKED)[0]
    # The same socket as the program's: closing this descriptor leaves it open.
    with socket.socket(fileno=fd) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        sock.setblocking(False)
        chunk = bytes(65536)
        deadline = time.monotonic() + 30
        while True:
            try:
                sock.send(chunk)
                continue
            except BlockingIOError:
                pass
            # What is acknowledged makes room again; once nothing is in
            # flight, nothing can.
            if in_flight(sock) == 0:
                return
            if time.monotonic() > deadline:
                raise AssertionError("the peer keeps taking data")
            select.select([], [sock], [], 0.1)


# How the end of a program is asked for.
ENDS = ("end of input", "SIGTERM", "SIGINT")
# How long the end of tovrin waits for its log's lines; its console's wait
# for an output that has stopped moving (5 s) fits within three times it.
END_BOUND = 3.0


def ask_for_the_end(program, how):
    if how in ("SIGTERM", "SIGINT"):
        # Ctrl-C at the console's terminal is SIGINT.
        os.kill(program.pid, getattr(signal, how))
    else:
        program.proc.stdin.close()


def main_thread_ended(pid):
    """The program's main thread has left: the process is gone, or only
    threads that the kernel still holds are left (its state is Z)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def seconds_to_end(program, how, limit):
    """Asks the program to end and waits until its main thread has left, at
    most limit seconds: the seconds it took, or None when it did not."""
    began = time.monotonic()
    ask_for_the_end(program, how)
    if not wait_until(lambda: main_thread_ended(program.pid), limit, 0.01):
        return None
    return time.monotonic() - began


def end_bound(test, runtime_name, how):
    """How long the end may take on this machine as it is now: what the end
    of a tovrin whose output and log take everything takes, asked for in the
    same way, and three times the bound of the waits for its lines on top.
    A slow machine slows both ends alike."""
    runtime = Runtime(runtime_name)
    test.addCleanup(runtime.cleanup)
    program = start_tovrin_servers(runtime)
    test.addCleanup(lambda: program.running() and program.kill())
    took = seconds_to_end(program, how, 120)
    test.assertIsNotNone(took, "a tovrin with nothing held did not end within 120 s")
    test.assertEqual(program.stop(), 0)
    return took + 3 * END_BOUND


def wait_until(predicate, timeout=30, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def wait_for_output(program, pattern, timeout=60):
    """Waits until the program's standard output matches the pattern (bytes
    regex); the match. Fails when the program ends first."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while True:
        with open(program.stdout_path, "rb") as f:
            match = regex.search(f.read())
        if match:
            return match
        if not program.running():
            raise AssertionError("%s ended before printing %r: %r" % (program.args[0], pattern, program.output()))
        if time.monotonic() > deadline:
            raise AssertionError("%s did not print %r within %s s: %r" % (
                program.args[0], pattern, timeout, program.output()))
        time.sleep(0.02)


_HOST_READY = rb"test host ready http=(\d+) ws=(\d+)\n"


def start_test_host(runtime, http_port=0, ws_port=None, extra_args=(), root=None):
    """The test host serving the runtime's web root (or root) over HTTP, and
    WebSocket when ws_port is not None. A port of 0 (the default for HTTP) is
    any free one: the host binds it and names it on its ready line, which is
    waited for; the program's http_port and ws_port are the ports it got."""
    if not TEST_HOST:
        raise unittest.SkipTest("TOVRIN_TEST_HOST is not set")
    args = [TEST_HOST, "--root", root or runtime.webroot]
    if http_port is not None:
        args += ["--http-port", http_port]
    if ws_port is not None:
        args += ["--ws-port", ws_port]
    args += list(extra_args)
    program = Program(args, runtime, name="test_host")
    try:
        ready = wait_for_output(program, _HOST_READY)
    except AssertionError:
        program.kill()
        raise
    program.http_port = int(ready.group(1)) if http_port is not None else None
    program.ws_port = int(ready.group(2)) if ws_port is not None else None
    return program


def curl(*args, timeout=20):
    """Runs curl; (exit code, standard output bytes)."""
    proc = subprocess.run(["curl", "--silent", "--max-time", "10", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout


def chromium_binary():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def _chromium_args(runtime):
    binary = chromium_binary()
    if not binary:
        raise unittest.SkipTest("chromium is not installed")
    profile = tempfile.mkdtemp(prefix="chromium-", dir=runtime.dir)
    args = [binary, "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


def chromium_open_until(url, runtime, done, timeout=60):
    """Opens the URL in headless Chromium (a new profile) and keeps it open
    until done() is true or the time-out has passed; done()'s last value."""
    proc = subprocess.Popen(_chromium_args(runtime) + [url], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, process_group=0,
                            preexec_fn=_die_with_parent)
    try:
        return wait_until(done, timeout=timeout, interval=0.1)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def chromium_dump_dom(url, runtime, timeout=60):
    """Loads the URL in headless Chromium (a new profile) and returns the
    document as it stands after loading."""
    args = _chromium_args(runtime) + ["--dump-dom", url]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, process_group=0,
                            preexec_fn=_die_with_parent)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError("chromium did not finish loading %s" % url)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # helpers left behind
        except ProcessLookupError:
            pass
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


class RawClient:
    """A plain TCP connection to a test server, reading whole HTTP answers."""

    def __init__(self, port, timeout=10, source=None):
        """source: the local address to connect from (of 127.0.0.0/8)."""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def read_response(self, timeout=10):
        """One answer: (head with its blank line, body by Content-Length), or
        None when the connection closed before an answer started."""
        self.sock.settimeout(timeout)
        buf = self.pending
        while b"\r\n\r\n" not in buf:
            chunk = self._recv()
            if not chunk:
                if buf:
                    raise AssertionError("connection closed inside an answer head: %r" % buf)
                return None
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = self._recv()
            if not chunk:
                raise AssertionError("connection closed inside a body")
            rest += chunk
        self.pending = rest[length:]
        return head + b"\r\n\r\n", rest[:length]

    def wait_read_by_peer(self, timeout=60):
        """True once the server has read every byte sent so far: nothing
        waits in this side's send queue or in the server side's receive
        queue (the kernel's table of IPv4 TCP sockets tells)."""
        def endpoint(address):
            host, port = address
            return "%08X:%04X" % (int.from_bytes(socket.inet_aton(host), "little"), port)
        mine, theirs = endpoint(self.sock.getsockname()), endpoint(self.sock.getpeername())

        def queued():
            with open("/proc/net/tcp") as f:
                rows = [line.split() for line in f.readlines()[1:]]
            sending = [int(r[4].split(":")[0], 16) for r in rows if r[1] == mine and r[2] == theirs]
            unread = [int(r[4].split(":")[1], 16) for r in rows if r[1] == theirs and r[2] == mine]
            return sending and unread and sending[0] == 0 and unread[0] == 0
        return wait_until(queued, timeout=timeout, interval=0.005)

    def nothing_within(self, seconds):
        """True when no byte arrives and the connection stays open for that long."""
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return not self.pending
        self.pending += data
        return False

    def closed_by_peer(self, timeout=30):
        """True when the peer closes (or resets) the connection within the
        time-out without sending anything more."""
        if self.pending:
            return False
        self.sock.settimeout(timeout)
        try:
            return self._recv() == b""
        except socket.timeout:
            return False

    def _recv(self):
        try:
            return self.sock.recv(65536)
        except ConnectionResetError:
            return b""


class HostTestCase(unittest.TestCase):
    """A test with its own runtime folder and a test host serving HTTP on a
    port of its own choosing. The host must end with exit code 0.
    TOVRIN_E2E_KEEP=1 keeps the runtime folders."""

    host_args = ()
    host_root_suffix = ""
    # True: the host also serves WebSocket on self.ws_port (which "/ws.config" names).
    use_ws = False

    def setUp(self):
        self.runtime = Runtime(self.id().split(".")[-1])
        if not os.environ.get("TOVRIN_E2E_KEEP"):
            self.addCleanup(self.runtime.cleanup)
        self.host = start_test_host(self.runtime, ws_port=0 if self.use_ws else None,
                                    extra_args=self.host_args,
                                    root=self.runtime.webroot + self.host_root_suffix)
        self.addCleanup(self.stop_host)
        self.http_port = self.host.http_port
        self.ws_port = self.host.ws_port

    def stop_host(self):
        if self.host.running():
            code = self.host.stop()
            self.assertEqual(code, 0, "test host exit code; output %r" % (self.host.output(),))

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def client(self, timeout=10):
        return RawClient(self.http_port, timeout)
