"""Alertmanager's notifications at load: N notifications of 10 alerts each
posted to /alertmanager by 32 clients at once (each client one keep-alive
connection, one notification after the other), the alerts of notification
i in the team TEAMS[i % 4], which sourceGroupsLabel=team routes to the
DingTalk robot of that team. Each robot is a local peer that answers every
request after one second. retryMinutes is on, so the robots are paced (20
messages a minute) and what waits for a robot is merged.

Prints the notifications taken per second, the messages each robot
received (bounded by its pacing), and whether every alert reached exactly
its team's robot in exactly one message. Everything runs on loopback;
every wait is bounded."""

import argparse
import http.client
import http.server
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from collections import Counter

from bench_support import free_port, wait_accepting

ROOT = pathlib.Path(__file__).resolve().parents[1]
TEAMS = ["db", "web", "mq", "ops"]
ALERT_ID = re.compile(r"alert (n\d+-a\d+)\b")


class Robots:
    """DingTalk robots on one loopback server, told apart by access_token;
    each answers after `delay` seconds and records the texts it received."""

    def __init__(self, delay):
        self.delay = delay
        self.lock = threading.Lock()
        self.messages = Counter()  # robot -> requests
        self.alerts = Counter()  # (robot, alert id) -> times seen
        robots = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                robot = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)["access_token"][0]
                text = json.loads(body)["text"]["content"]
                with robots.lock:
                    robots.messages[robot] += 1
                    for alert in ALERT_ID.findall(text):
                        robots.alerts[(robot, alert)] += 1
                time.sleep(robots.delay)
                answer = b'{"errcode":0,"errmsg":"ok"}'
                self.send_response(200)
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


def notification(i, alerts):
    team = TEAMS[i % len(TEAMS)]
    return {"version": "4", "groupKey": f'{{}}:{{alertname="Load{i}"}}', "truncatedAlerts": 0,
            "status": "firing", "receiver": "relay", "groupLabels": {"alertname": f"Load{i}"},
            "commonLabels": {"alertname": f"Load{i}", "team": team, "severity": "critical"},
            "commonAnnotations": {}, "externalURL": "http://am:9093",
            "alerts": [{"status": "firing",
                        "labels": {"alertname": f"Load{i}", "team": team, "severity": "critical",
                                   "instance": f"host-{j}"},
                        "annotations": {"summary": f"alert n{i}-a{j} is firing"},
                        "startsAt": "2026-12-18T02:00:00Z", "endsAt": "0001-01-01T00:00:00Z",
                        "generatorURL": "http://prom:9090/graph", "fingerprint": f"{i:08x}{j:08x}"}
                       for j in range(alerts)]}


def client(port, numbers, alerts, deadline, answered):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        for i in numbers:
            if time.monotonic() > deadline:
                return
            conn.request("POST", "/alertmanager", body=json.dumps(notification(i, alerts)).encode(),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            if resp.status == 200:
                answered.append(i)
    except OSError:
        return
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", nargs="?", type=int, default=1000, help="notifications in all")
    parser.add_argument("--alerts", type=int, default=10, help="alerts in each notification")
    parser.add_argument("--clients", type=int, default=32, help="clients posting at once")
    parser.add_argument("--delay", type=float, default=1.0, help="the robots' answer delay in seconds")
    parser.add_argument("--timeout", type=float, default=300.0, help="bound of the whole run in seconds")
    parser.add_argument("--bin", default=str(ROOT / "build" / "kestrix-msg"), help="the service binary to run")
    args = parser.parse_args()
    robots = Robots(args.delay)
    port = free_port()
    deadline = time.monotonic() + args.timeout
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "config").mkdir()
        keys = "".join(f"ddAccessToken.{t}=robot-{t}\ngroups.{t}={t}\n" for t in TEAMS)
        (work / "config" / "application.properties").write_text(
            f"msgPort={port}\nserverCheckTask=no\nretryMinutes=30\nddApiUrl=http://127.0.0.1:{robots.port}\n"
            f"sourceGroupsLabel=team\n{keys}")
        proc = subprocess.Popen([args.bin], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_accepting(port):
                sys.exit("service did not start")
            answered = []
            start = time.monotonic()
            threads = [threading.Thread(target=client,
                                        args=(port, range(c, args.count, args.clients), args.alerts, deadline,
                                              answered))
                       for c in range(args.clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(max(0.0, deadline - time.monotonic()) + 1)
            taken = time.monotonic() - start
            want = args.count * args.alerts
            while time.monotonic() < deadline:
                with robots.lock:
                    if sum(robots.alerts.values()) >= want:
                        break
                time.sleep(0.5)
            delivered = time.monotonic() - start
        finally:
            proc.kill()
            proc.wait()
    robots.close()
    with robots.lock:
        exact = all(robots.alerts[(f"robot-{TEAMS[i % len(TEAMS)]}", f"n{i}-a{j}")] == 1
                    for i in range(args.count) for j in range(args.alerts))
        exact = exact and sum(robots.alerts.values()) == args.count * args.alerts
        messages = dict(robots.messages)
    print(f"| notifications (x{args.alerts} alerts) | clients | all answered after | notifications taken / s "
          "| every alert delivered after | messages per robot | each alert in exactly one message |")
    print("|---|---|---|---|---|---|---|")
    per_robot = ", ".join(f"{t} {messages.get(f'robot-{t}', 0)}" for t in TEAMS)
    print(f"| {len(answered):,} of {args.count:,} | {args.clients} | {taken:.1f} s | {len(answered) / taken:.0f} "
          f"| {delivered:.1f} s | {per_robot} | {'yes' if exact else 'NO'} |")
    if not exact or len(answered) != args.count:
        sys.exit(1)


if __name__ == "__main__":
    main()
