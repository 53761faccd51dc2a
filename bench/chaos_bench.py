"""Chaos: 300 alerts fired at once at the service, whose one chat channel
(a robot peer on loopback) answers 500 to 30 % of its requests at random;
2 s after the first alert the service is killed with SIGKILL and started
again in the same directory. Prints how many of the alerts reached the
peer within 4 minutes (of all, and of those the service answered with 200
before it was killed) and how many arrived more than once. Runs once
without retries (retryMinutes absent) and once with retryMinutes=60.
Every run is bounded in count and time."""

import argparse
import http.server
import json
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from collections import Counter

from bench_support import free_port, wait_accepting

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = ROOT / "build" / "kestrix-msg"
HOOK = "/open-apis/bot/v2/hook/CHAOS"


def texts_of(robot, body):
    """The alert texts one robot message carries, merged ones split."""
    doc = json.loads(body)
    if robot == "feishu":
        content = doc["content"]["post"]["zh_cn"]["content"][0][0]["text"]
    else:
        content = doc["text"]["content"]
    m = re.match(r"\[(\d+) alerts\]\n", content)
    return content[m.end():].split("\n\n") if m else [content]


class ChaosPeer:
    """A robot on loopback answering 500 to `failure` of the requests at
    random; counts each text it took with a 200."""

    def __init__(self, robot, failure, seed):
        self.robot, self.failure = robot, failure
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.taken = Counter()
        self.requests = self.refused = 0
        self.last_taken = 0.0
        peer = self
        ok = b'{"code":0,"data":{},"msg":"success"}' if robot == "feishu" else b'{"errcode":0,"errmsg":"ok"}'

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with peer.lock:
                    peer.requests += 1
                    fail = peer.random.random() < peer.failure
                    if fail:
                        peer.refused += 1
                    else:
                        peer.taken.update(texts_of(peer.robot, body))
                        peer.last_taken = time.monotonic()
                answer = b"busy" if fail else ok
                self.send_response(500 if fail else 200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_service(workdir, settings):
    port = free_port()
    conf = workdir / "config"
    conf.mkdir(parents=True, exist_ok=True)
    lines = dict(settings, msgPort=str(port), serverCheckTask="no")
    (conf / "application.properties").write_text("".join(f"{k}={v}\n" for k, v in lines.items()))
    log = open(workdir / "console.txt", "ab")
    proc = subprocess.Popen([str(BIN)], cwd=workdir, stdout=log, stderr=subprocess.STDOUT)
    if not wait_accepting(port):
        proc.kill()
        sys.exit("service did not start")
    return proc, port


def fire(port, texts):
    """Posts every text at once, one connection each; returns the set of
    texts answered with 200."""
    answered, lock = set(), threading.Lock()

    def one(text):
        body = json.dumps({"content": text}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/", data=body, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                if resp.status == 200:
                    with lock:
                        answered.add(text)
        except OSError:
            pass  # killed before it answered

    threads = [threading.Thread(target=one, args=(t,), daemon=True) for t in texts]
    for t in threads:
        t.start()
    return threads, answered


def spool_files(workdir):
    spool = workdir / "spool"
    return [p for p in spool.iterdir() if p.is_file()] if spool.exists() else []


def run(robot, retries, args):
    peer = ChaosPeer(robot, args.failure, args.seed)
    work = pathlib.Path(tempfile.mkdtemp(prefix="kestrix-chaos-"))
    settings = {"fsWebhook": f"http://127.0.0.1:{peer.port}{HOOK}"} if robot == "feishu" else {
        "ddAccessToken": "CHAOS", "ddApiUrl": f"http://127.0.0.1:{peer.port}"}
    if retries:
        settings["retryMinutes"] = "60"
    texts = [f"chaos alert {i:03d}: host-{i:03d} 无法访问" for i in range(args.alerts)]
    proc, port = start_service(work, settings)
    try:
        start = time.monotonic()
        threads, answered = fire(port, texts)
        time.sleep(max(0.0, start + args.kill_after - time.monotonic()))
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
        answered_before_kill = set(answered)
        for t in threads:
            t.join(35)
        proc, port = start_service(work, settings)
        deadline = start + args.window
        wanted = set(texts)
        # Without retries nothing arrives after the restart; a short look suffices.
        quiet_until = time.monotonic() + 5
        while time.monotonic() < deadline:
            with peer.lock:
                done = wanted <= set(peer.taken)
            if done and not spool_files(work):
                break
            if not retries and time.monotonic() > quiet_until:
                break
            time.sleep(0.2)
        elapsed = time.monotonic() - start
        with peer.lock:
            taken = Counter(peer.taken)
            requests, refused, last = peer.requests, peer.refused, peer.last_taken
    finally:
        proc.kill()
        proc.wait(10)
        peer.close()
    reached = [t for t in texts if taken[t] > 0]
    reached_answered = [t for t in answered_before_kill if taken[t] > 0]
    duplicates = sum(n - 1 for n in taken.values() if n > 1)
    print(f"{robot} robot, {'retryMinutes=60' if retries else 'no retries'}:")
    print(f"  alerts fired {len(texts)}, answered 200 before the kill {len(answered_before_kill)}")
    print(f"  reached the peer: {100 * len(reached) / len(texts):.1f} % of all, "
          f"{100 * len(reached_answered) / max(1, len(answered_before_kill)):.1f} % of those answered 200")
    print(f"  duplicates: {duplicates} ({100 * duplicates / max(1, len(reached)):.2f} % of the alerts that arrived)")
    print(f"  peer requests {requests}, answered 500 {refused}; last text taken "
          f"{max(0.0, last - start):.1f} s after the first alert; run ended after {elapsed:.1f} s; "
          f"files left in ./spool/: {len(spool_files(work))}")
    shutil.rmtree(work, ignore_errors=True)
    return len(reached_answered) == len(answered_before_kill)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--robot", choices=["feishu", "dingtalk"], default="feishu")
    parser.add_argument("--alerts", type=int, default=300)
    parser.add_argument("--failure", type=float, default=0.3, help="share of requests the peer answers 500")
    parser.add_argument("--kill-after", type=float, default=2.0, help="seconds from the first alert to SIGKILL")
    parser.add_argument("--window", type=float, default=240.0, help="seconds the alerts have to arrive")
    parser.add_argument("--seed", type=int, default=13)
    args = parser.parse_args()
    run(args.robot, False, args)
    ok = run(args.robot, True, args)
    print("every alert answered 200 reached the peer within the window" if ok else
          "NOT every alert answered 200 reached the peer within the window")


if __name__ == "__main__":
    main()
