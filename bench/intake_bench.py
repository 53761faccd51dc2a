"""Drives the service (no channel configured) and nginx (an empty 200 with
its access log on) with wrk, interleaved, and prints a table; then measures
the service's idle RSS, its RSS with 1,000 idle keep-alive connections and
its time from exec to accepting. Every run is bounded in time."""

import argparse
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_support import free_port, wait_accepting

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = ROOT / "build" / "kestrix-msg"
BODY = '{"content":"disk /data 95% full","toUser":"ops","groups":"db","warnLevel":"2"}'


def start_service(workdir, port):
    conf = workdir / "config"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "application.properties").write_text(f"msgPort={port}\nserverCheckTask=no\n")
    proc = subprocess.Popen([str(BIN)], cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_accepting(port, interval=0):
        proc.kill()
        sys.exit("service did not start")
    return proc


def start_nginx(workdir, port):
    conf = workdir / "nginx.conf"
    conf.write_text(f"""
worker_processes auto;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log {workdir}/nginx-access.log;
  client_body_temp_path {workdir}/body;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    location / {{ return 200; }}
  }}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(workdir)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_accepting(port, interval=0):
        proc.kill()
        sys.exit("nginx did not start")
    return proc


def wrk(port, connections, seconds, script):
    threads = min(2, connections)
    out = subprocess.run(
        ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
         "-s", str(script), f"http://127.0.0.1:{port}/"],
        capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
    return rps, lat.get("50", "?"), lat.get("99", "?")


def rss_kib(pid):
    """Resident set and its anonymous part (heap and stacks; the rest is
    shared library pages) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    return tuple(int(re.search(rf"{key}:\s+(\d+)", status).group(1)) for key in ("VmRSS", "RssAnon"))


def mib(kib):
    return f"{kib[0] / 1024:.1f} MiB (anonymous {kib[1] / 1024:.1f} MiB)"


def idle_connections_rss(port, pid, count=1000):
    socks = []
    request = (f"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {len(BODY.encode())}\r\n\r\n{BODY}").encode()
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            socks.append(s)
        for s in socks:
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(4096)
        time.sleep(1.0)
        return rss_kib(pid)
    finally:
        for s in socks:
            s.close()


def exec_to_accepting(workdir, runs=15):
    times = []
    for _ in range(runs):
        port = free_port()
        (workdir / "config" / "application.properties").write_text(f"msgPort={port}\nserverCheckTask=no\n")
        t0 = time.perf_counter()
        proc = subprocess.Popen([str(BIN)], cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = t0 + 5
        while time.perf_counter() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.0002)
        times.append((time.perf_counter() - t0) * 1000)
        proc.kill()
        proc.wait()
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5, help="duration of each wrk run")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        script = work / "post.lua"
        script.write_text('wrk.method = "POST"\nwrk.body = [[%s]]\n'
                          'wrk.headers["Content-Type"] = "application/json"\n' % BODY)
        (work / "svc").mkdir()
        (work / "nginx").mkdir()
        svc_port, nginx_port = free_port(), free_port()
        svc = start_service(work / "svc", svc_port)
        nginx = start_nginx(work / "nginx", nginx_port)
        try:
            idle = rss_kib(svc.pid)
            print(f"{'conns':>5} {'service r/s':>12} {'p50':>8} {'p99':>8} {'nginx r/s':>12} {'p50':>8} {'p99':>8} {'ratio':>6}")
            for conns in (1, 16, 64, 256):
                s = wrk(svc_port, conns, args.seconds, script)
                n = wrk(nginx_port, conns, args.seconds, script)
                print(f"{conns:>5} {s[0]:>12.0f} {s[1]:>8} {s[2]:>8} {n[0]:>12.0f} {n[1]:>8} {n[2]:>8} {s[0] / n[0]:>6.2f}")
            loaded = rss_kib(svc.pid)
            with_idle = idle_connections_rss(svc_port, svc.pid)
        finally:
            svc.kill()
            nginx.kill()
            svc.wait()
            nginx.wait()
        startup = exec_to_accepting(work / "svc")
    print(f"idle RSS: {mib(idle)}")
    print(f"RSS after the load runs: {mib(loaded)}")
    print(f"RSS with 1000 idle keep-alive connections: {mib(with_idle)}")
    print(f"exec to accepting (median of 15): {startup:.1f} ms")


if __name__ == "__main__":
    main()
