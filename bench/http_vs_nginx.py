#!/usr/bin/python3
"""Benchmark: wrk against the HTTP server (through the test host) and against
nginx serving the same web root, for ws.config, a 16 KB file and a 1 MiB
file over 16 keep-alive connections. Prints requests per second, p99 latency and the
CPU time the server's processes spent per request.

    bench/http_vs_nginx.py [--host-bin PATH] [--duration SECONDS] [--rounds N] [--log-flags N]

Each round runs wrk once against each server for each path, the two servers
one after the other in an order that alternates from round to round; on a
shared machine the median ratio over several rounds is the figure to read.

--log-flags sets the server's log settings word: 2 keeps the information
lines but switches the per-request trace off (the default is the program's
own, every trace on). nginx writes its access log exactly while the
server's per-request trace (0x80) is on, so both log each request or
neither does.

Not a test: run it by hand on a quiet machine (scripts/setup installs wrk
and nginx-light).
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402

NGINX_CONF = """
worker_processes auto;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log {access_log};
    sendfile on;
    keepalive_requests 100000000;
    types {{ text/html html; application/octet-stream config bin; }}
    client_body_temp_path {dir}/nginx-tmp;
    proxy_temp_path {dir}/nginx-tmp;
    fastcgi_temp_path {dir}/nginx-tmp;
    uwsgi_temp_path {dir}/nginx-tmp;
    scgi_temp_path {dir}/nginx-tmp;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


# What is fetched: the in-memory file, a file whose answer is one write, and
# one large enough to be sent from the file (sizes of the files on disk).
PATHS = (("/ws.config", 0), ("/file16k.bin", 16384), ("/file1m.bin", 1 << 20))


def process_tree(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def cpu_seconds(pids):
    """User and system time of every thread of the processes."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def wrk(url, duration, pids):
    """(requests per second, p99 in ms, error lines, CPU microseconds per
    request of the server's processes)."""
    before = cpu_seconds(pids)
    rps, p99, errors, requests = run_wrk(url, duration)
    return rps, p99, errors, (cpu_seconds(pids) - before) / max(requests, 1) * 1e6


def run_wrk(url, duration):
    out = subprocess.run(
        ["wrk", "--threads", "4", "--connections", "16", "--duration", "%ds" % duration,
         "--latency", url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True,
        timeout=duration + 60).stdout.decode()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = "; ".join(line.strip() for line in out.splitlines()
                       if "Socket errors" in line or "Non-2xx" in line)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, float(p99.group(1)) * scale, errors, requests


def start_nginx(runtime, root, access_log):
    """nginx on a free port, and that port; another port when the one picked
    was taken before nginx could bind it."""
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    conf = os.path.join(runtime.dir, "nginx.conf")
    pid_path = os.path.join(runtime.dir, "nginx.pid")
    for _ in range(5):
        port = harness.free_port()
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=runtime.dir, port=port, root=root, access_log=access_log))
        nginx = harness.Program([nginx_bin, "-p", runtime.dir, "-e", os.path.join(
            runtime.dir, "nginx-error.log"), "-c", conf], runtime, name="nginx")
        # nginx writes its pid file once its listening socket is bound; it
        # ends when the port is taken.
        harness.wait_until(lambda: os.path.exists(pid_path) or not nginx.running(), timeout=30)
        if nginx.running() and os.path.exists(pid_path):
            return nginx, port
        nginx.kill()
    sys.exit("nginx did not start; see %s" % os.path.join(runtime.dir, "nginx-error.log"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-bin", default=os.environ.get(
        "TOVRIN_TEST_HOST", os.path.join(ROOT, "build", "tests", "e2e", "tovrin_test_host")))
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--log-flags", default=None)
    args = parser.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is not installed (scripts/setup)" % tool)
    harness.TEST_HOST = args.host_bin

    runtime = harness.Runtime("bench")
    try:
        for name, size in PATHS[1:]:
            with open(os.path.join(runtime.webroot, name[1:]), "wb") as f:
                f.write(os.urandom(size))
        # nginx serves from disk what the server keeps in memory.
        nginx_root = os.path.join(runtime.dir, "nginx-root")
        shutil.copytree(runtime.webroot, nginx_root)
        with open(os.path.join(nginx_root, "ws.config"), "wb") as f:
            f.write(b"{\"wsport\":0}")
        os.makedirs(os.path.join(runtime.dir, "nginx-tmp"))
        # nginx's workers drop their privileges: let them into the folders.
        for folder, _, _ in os.walk(runtime.dir):
            os.chmod(folder, 0o755)

        extra = ("--log-flags", args.log_flags) if args.log_flags is not None else ()
        host = harness.start_test_host(runtime, extra_args=extra)
        http_port = host.http_port
        traces = args.log_flags is None or int(args.log_flags, 0) & 0x80
        access_log = os.path.join(runtime.dir, "nginx-access.log") if traces else "off"
        nginx, nginx_port = start_nginx(runtime, nginx_root, access_log)
        try:
            rows = []
            for round_ in range(args.rounds):
                for path, _ in PATHS:
                    urls = ["http://127.0.0.1:%d%s" % (port, path) for port in (http_port, nginx_port)]
                    pids = [[host.pid], process_tree(nginx.pid)]
                    order = (0, 1) if round_ % 2 == 0 else (1, 0)
                    results = {i: wrk(urls[i], args.duration, pids[i]) for i in order}
                    rows.append((path, results[0], results[1]))
        finally:
            os.killpg(nginx.pid, signal.SIGQUIT)
            nginx.stop()
            host.stop()
        print("per-request trace %s, nginx access log %s" % (("on", "on") if traces else ("off", "off")))
        print("%-14s %12s %10s %8s %12s %10s %8s %7s" %
              ("path", "server rps", "p99 ms", "cpu us", "nginx rps", "p99 ms", "cpu us", "ratio"))
        for path, ours, theirs in rows:
            print("%-14s %12.0f %10.3f %8.1f %12.0f %10.3f %8.1f %7.2f" %
                  (path, ours[0], ours[1], ours[3], theirs[0], theirs[1], theirs[3], ours[0] / theirs[0]))
            for who, result in (("server", ours), ("nginx", theirs)):
                if result[2]:
                    print("  %s %s: %s" % (who, path, result[2]))
        if args.rounds > 1:
            for path, _ in PATHS:
                ratios = sorted(o[0] / t[0] for p, o, t in rows if p == path)
                ours_p99 = [o[1] for p, o, t in rows if p == path]
                cpu = [t[3] / o[3] for p, o, t in rows if p == path]
                print("%-14s ratio min %.2f median %.2f max %.2f; server p99 median %.3f ms;"
                      " CPU per request nginx/server median %.2f" % (
                          path, ratios[0], statistics.median(ratios), ratios[-1],
                          statistics.median(ours_p99), statistics.median(cpu)))
    finally:
        runtime.cleanup()


if __name__ == "__main__":
    main()
