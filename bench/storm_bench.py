"""An alert storm. Starts the service with the Feishu channel pointed at a
local peer that answers every request after one second, fires N alerts at
once (one connection each) and prints, for each N: when the last answer
came, the peer's peak of requests in flight, the service's peak threads and
descriptors, its RSS idle, at the peak and after the storm, and whether
every alert reached the peer exactly once. A fresh service runs each round.
Everything runs on loopback; every wait is bounded."""

import argparse
import asyncio
import collections
import json
import os
import pathlib
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import content_length, free_port, wait_accepting

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_BIN = ROOT / "build" / "kestrix-msg"
BIN = DEFAULT_BIN
ID = re.compile(rb"storm-(\d+)")


# --- the slow peer (run as a child process: storm_bench.py --peer DELAY) ---

REPLY = b'{"code":0,"data":{},"msg":"success"}'
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
          % (len(REPLY), REPLY))


class PeerState:
    def __init__(self):
        self.inflight, self.peak, self.connections, self.last = 0, 0, 0, 0.0
        self.seen = collections.Counter()


class SlowAnswer(asyncio.Protocol):
    """Answers each request on the connection after the delay, in order."""

    def __init__(self, state, delay):
        self.state, self.delay, self.data, self.transport = state, delay, b"", None

    def connection_made(self, transport):
        self.transport = transport
        self.state.connections += 1

    def data_received(self, data):
        self.data += data
        while (end := self.data.find(b"\r\n\r\n")) >= 0:
            length = content_length(self.data[:end])
            if len(self.data) < end + 4 + length:
                return
            body, self.data = self.data[end + 4:end + 4 + length], self.data[end + 4 + length:]
            self.arrived(body)

    def arrived(self, body):
        state = self.state
        state.inflight += 1
        state.peak = max(state.peak, state.inflight)
        state.last = time.monotonic()
        for match in ID.findall(body):
            state.seen[match.decode()] += 1
        asyncio.get_running_loop().call_later(self.delay, self.answer)

    def answer(self):
        self.state.inflight -= 1
        if not self.transport.is_closing():
            self.transport.write(ANSWER)


async def peer_main(delay):
    state = PeerState()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SlowAnswer(state, delay), "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    while True:
        command = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if command == "stats":
            print(json.dumps({"peak": state.peak, "inflight": state.inflight, "last": state.last,
                              "connections": state.connections, "seen": state.seen}), flush=True)
        elif command == "reset":
            state.__init__()
            print("{}", flush=True)
        else:
            return


class Peer:
    def __init__(self, delay):
        self.proc = subprocess.Popen([sys.executable, __file__, "--peer", str(delay)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# --- the service and its figures ---

def start_service(workdir, port, peer_port, channels=None):
    """`channels`: the settings lines of the channels; by default one Feishu
    bot at the peer."""
    if channels is None:
        channels = f"fsWebhook=http://127.0.0.1:{peer_port}/open-apis/bot/v2/hook/x\n"
    conf = workdir / "config"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "application.properties").write_text(f"msgPort={port}\nserverCheckTask=no\n{channels}")
    proc = subprocess.Popen([str(BIN)], cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_accepting(port):
        proc.kill()
        sys.exit("service did not start")
    return proc


def figures(pid):
    """Threads, open descriptors and RSS in KiB of the process."""
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    return threads, len(os.listdir(f"/proc/{pid}/fd")), rss


class PeakSampler(threading.Thread):
    """Samples the figures every few milliseconds and keeps each maximum."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, [0, 0, 0], True

    def run(self):
        while self.running:
            try:
                self.peak = [max(a, b) for a, b in zip(self.peak, figures(self.pid))]
            except (OSError, AttributeError):
                pass
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.join(5)
        return self.peak


# --- the storm ---

def request_bytes(content, fields=None):
    body = json.dumps({"content": content, **(fields or {})}).encode()
    return (b"POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


def answered_well(head):
    return head.startswith(b"HTTP/1.1 200 ") and b"Content-Length: 0\r\n" in head


def send_alert(port, content, timeout=30, fields=None):
    """Posts one alert (with its other `fields`) on a connection of its own;
    returns whether the answer was an empty 200."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes(content, fields))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                return False
            head += chunk
        return answered_well(head)


def storm(port, count, timeout, fields=lambda i: None):
    """Opens `count` connections at once, posts one alert on each (alert i
    with the other fields `fields(i)`) and reads the answers, all from one
    epoll loop. Returns when it began, the time the last answer took and
    how many were empty 200s."""
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, [request_bytes(f"storm-{i}", fields(i)), b""])
    finished, good, last = 0, 0, start
    deadline = start + timeout
    while finished < count and time.monotonic() < deadline:
        for key, events in sel.select(timeout=1):
            s, state = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    state[0] = state[0][s.send(state[0]):]
                    if not state[0]:
                        sel.modify(s, selectors.EVENT_READ, state)
                    continue
                chunk = s.recv(4096)
                state[1] += chunk
                if chunk and b"\r\n\r\n" not in state[1]:
                    continue
                ok = answered_well(state[1])
            except OSError:
                ok = False
            sel.unregister(s)
            s.close()
            finished, good, last = finished + 1, good + ok, time.monotonic()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return start, last - start, good


def one_round(work, peer, count, settle, timeout):
    port = free_port()
    svc = start_service(work, port, peer.port)
    try:
        # One alert first, so that idle means a service that has delivered.
        assert send_alert(port, "warm-up"), "warm-up alert failed"
        time.sleep(settle)
        idle = figures(svc.pid)
        peer.ask("reset")
        sampler = PeakSampler(svc.pid)
        sampler.start()
        start, elapsed, answered = storm(port, count, timeout)
        peak = sampler.stop()
        stats = peer.ask("stats")
        time.sleep(settle)
        after = figures(svc.pid)
    finally:
        svc.kill()
        svc.wait()
    seen = stats["seen"]
    once = answered == count and len(seen) == count and all(n == 1 for n in seen.values())
    return {"count": count, "elapsed": elapsed, "answered": answered, "inflight": stats["peak"],
            "arrived": stats["last"] - start,
            "connections": stats["connections"], "idle": idle, "peak": peak, "after": after,
            "once": once, "delivered": sum(seen.values())}


def mib(kib):
    return f"{kib / 1024:.1f}"


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        asyncio.run(peer_main(float(sys.argv[2])))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("counts", nargs="*", type=int, default=[250, 1000, 2000],
                        help="alerts fired at once, one round each")
    parser.add_argument("--delay", type=float, default=1.0, help="the peer's answer delay in seconds")
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds between the warm-up and 'idle', and between the storm and 'after'")
    parser.add_argument("--timeout", type=float, default=120.0, help="bound of one storm in seconds")
    parser.add_argument("--bin", default=str(DEFAULT_BIN), help="the service binary to run")
    args = parser.parse_args()
    global BIN
    BIN = pathlib.Path(args.bin)
    peer = Peer(args.delay)
    rows = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for count in args.counts:
                rows.append(one_round(pathlib.Path(tmp), peer, count, args.settle, args.timeout))
    finally:
        peer.close()
    print("| alerts at once | all answered after | last arrival at the peer | peer's peak in flight "
          "| relay peak threads "
          "| peak descriptors | RSS idle / peak / after (MiB) | threads idle / after "
          "| descriptors idle / after | delivered exactly once |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['count']:,} | {r['elapsed']:.2f} s | {r['arrived']:.2f} s | {r['inflight']:,} "
              f"| {r['peak'][0]:,} | {r['peak'][1]:,} "
              f"| {mib(r['idle'][2])} / {mib(r['peak'][2])} / {mib(r['after'][2])} "
              f"| {r['idle'][0]} / {r['after'][0]} | {r['idle'][1]} / {r['after'][1]} "
              f"| {'yes' if r['once'] else 'NO'} ({r['answered']:,} answered, {r['delivered']:,} received, "
              f"{r['connections']:,} connections) |")


if __name__ == "__main__":
    main()
