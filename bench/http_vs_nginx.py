#!/usr/bin/python3
"""Benchmark: wrk against the HTTP server (through the test host) and against
nginx serving the same web root, for ws.config and a 16 KB file over 16
keep-alive connections. Prints requests per second and p99 latency.

    bench/http_vs_nginx.py [--host-bin PATH] [--duration SECONDS] [--log-flags N]

--log-flags sets the server's log settings word: 2 keeps the information
lines but switches the per-request trace off, as nginx runs without an
access log here (the default is the program's own, every trace on).

Not a test: run it by hand on a quiet machine (scripts/setup installs wrk
and nginx-light).
"""
import argparse
import os
import re
import shutil
import signal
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
    access_log off;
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


def wrk(url, duration):
    out = subprocess.run(
        ["wrk", "--threads", "4", "--connections", "16", "--duration", "%ds" % duration,
         "--latency", url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True,
        timeout=duration + 60).stdout.decode()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = "; ".join(line.strip() for line in out.splitlines()
                       if "Socket errors" in line or "Non-2xx" in line)
    return rps, float(p99.group(1)) * scale, errors


def start_nginx(runtime, root):
    """nginx on a free port, and that port; another port when the one picked
    was taken before nginx could bind it."""
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    conf = os.path.join(runtime.dir, "nginx.conf")
    pid_path = os.path.join(runtime.dir, "nginx.pid")
    for _ in range(5):
        port = harness.free_port()
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=runtime.dir, port=port, root=root))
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
    parser.add_argument("--log-flags", default=None)
    args = parser.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is not installed (scripts/setup)" % tool)
    harness.TEST_HOST = args.host_bin

    runtime = harness.Runtime("bench")
    try:
        with open(os.path.join(runtime.webroot, "file16k.bin"), "wb") as f:
            f.write(os.urandom(16384))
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
        nginx, nginx_port = start_nginx(runtime, nginx_root)
        try:
            rows = []
            for path in ("/ws.config", "/file16k.bin"):
                ours = wrk("http://127.0.0.1:%d%s" % (http_port, path), args.duration)
                theirs = wrk("http://127.0.0.1:%d%s" % (nginx_port, path), args.duration)
                rows.append((path, ours, theirs))
        finally:
            os.killpg(nginx.pid, signal.SIGQUIT)
            nginx.stop()
            host.stop()
        print("%-14s %12s %10s %12s %10s %7s" %
              ("path", "server rps", "p99 ms", "nginx rps", "p99 ms", "ratio"))
        for path, ours, theirs in rows:
            print("%-14s %12.0f %10.3f %12.0f %10.3f %7.2f" %
                  (path, ours[0], ours[1], theirs[0], theirs[1], ours[0] / theirs[0]))
            for who, result in (("server", ours), ("nginx", theirs)):
                if result[2]:
                    print("  %s %s: %s" % (who, path, result[2]))
    finally:
        runtime.cleanup()


if __name__ == "__main__":
    main()
