"""Drives the service (no channel configured) and nginx (an empty 200 with
its access log on) with wrk, in interleaved rounds, and prints a table of
medians, with the CPU time each spent per request; then measures the
service's idle RSS, its RSS and threads with 10,000 idle keep-alive
connections and its time from exec to accepting. Every run is bounded in
time."""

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
DEFAULT_BIN = ROOT / "build" / "kestrix-msg"
BIN = DEFAULT_BIN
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


def cpu_seconds(pids):
    """User and system CPU time of the processes, in seconds."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def nginx_pids(master):
    out = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True).stdout
    return [master] + [int(p) for p in out.split()]


def wrk(port, connections, seconds, script):
    threads = min(2, connections)
    out = subprocess.run(
        ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
         "-s", str(script), f"http://127.0.0.1:{port}/"],
        capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
    return rps, millis(lat.get("50")), millis(lat.get("99")), total


def millis(text):
    """wrk's latency text ("812.00us", "3.21ms", "1.02s") in milliseconds."""
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def measured_run(port, pids, connections, seconds, script):
    """One wrk run: requests/s, p50 and p99 in ms, and CPU microseconds per
    request of the processes."""
    before = cpu_seconds(pids)
    rps, p50, p99, total = wrk(port, connections, seconds, script)
    return rps, p50, p99, (cpu_seconds(pids) - before) * 1e6 / max(total, 1)


def rss_kib(pid):
    """Resident set and its anonymous part (heap and stacks; the rest is
    shared library pages) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    return tuple(int(re.search(rf"{key}:\s+(\d+)", status).group(1)) for key in ("VmRSS", "RssAnon"))


def mib(kib):
    return f"{kib[0] / 1024:.1f} MiB (anonymous {kib[1] / 1024:.1f} MiB)"


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


def idle_connections_rss(port, pid, count):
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
        return rss_kib(pid), threads_of(pid)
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
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds; the table shows medians")
    parser.add_argument("--idle", type=int, default=10000, help="idle keep-alive connections to hold")
    parser.add_argument("--bin", default=str(DEFAULT_BIN), help="the service binary to run")
    args = parser.parse_args()
    global BIN
    BIN = pathlib.Path(args.bin)
    levels = (1, 16, 64, 256)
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
        runs = {(who, conns): [] for who in ("svc", "nginx") for conns in levels}
        try:
            idle = rss_kib(svc.pid)
            for _ in range(args.rounds):
                for conns in levels:
                    runs["svc", conns].append(measured_run(svc_port, [svc.pid], conns, args.seconds, script))
                    runs["nginx", conns].append(
                        measured_run(nginx_port, nginx_pids(nginx.pid), conns, args.seconds, script))
            loaded = rss_kib(svc.pid)
            with_idle, idle_threads = idle_connections_rss(svc_port, svc.pid, args.idle)
        finally:
            svc.kill()
            # The master's fast shutdown takes its workers with it; a
            # killed master would leave them running.
            nginx.terminate()
            svc.wait()
            nginx.wait()
        startup = exec_to_accepting(work / "svc")
    print(f"medians of {args.rounds} interleaved rounds of {args.seconds} s; CPU is microseconds per request")
    print(f"{'conns':>5} {'service r/s':>12} {'p50 ms':>7} {'p99 ms':>7} {'CPU':>6} "
          f"{'nginx r/s':>10} {'p50 ms':>7} {'p99 ms':>7} {'CPU':>6} {'r/s ratio':>9} {'p99 ratio':>9}")
    for conns in levels:
        s = [statistics.median(col) for col in zip(*runs["svc", conns])]
        n = [statistics.median(col) for col in zip(*runs["nginx", conns])]
        print(f"{conns:>5} {s[0]:>12.0f} {s[1]:>7.2f} {s[2]:>7.2f} {s[3]:>6.1f} "
              f"{n[0]:>10.0f} {n[1]:>7.2f} {n[2]:>7.2f} {n[3]:>6.1f} {s[0] / n[0]:>9.2f} {s[2] / n[2]:>9.2f}")
    print(f"idle RSS: {mib(idle)}")
    print(f"RSS after the load runs: {mib(loaded)}")
    print(f"RSS with {args.idle} idle keep-alive connections: {mib(with_idle)}, {idle_threads} threads")
    print(f"exec to accepting (median of 15): {startup:.1f} ms")


if __name__ == "__main__":
    main()
