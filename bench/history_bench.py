"""The recent alerts under a storm. Starts the service with the Feishu
channel pointed at a local peer that answers at once and the admin port on,
posts N alerts (10,000 by default) with texts well past the history's 4 KiB
cut from a few connections at a time, and prints the service's RSS idle,
once the history is full (1,000 alerts), at a quarter, half and all of the
storm, with how
many alerts /api/alerts lists and the bytes of their texts. The history
keeps the last 1,000 alerts, each text cut at 4 KiB: the RSS after the
storm stays near the one at 1,000. Everything runs on loopback; every wait
is bounded."""

import argparse
import concurrent.futures
import http.client
import json
import pathlib
import sys
import tempfile
import time

import storm_bench
from bench_support import free_port, wait_accepting
from storm_bench import Peer, figures, mib, send_alert, start_service

SENDERS = 8


def listed(admin):
    """The alerts /api/alerts lists, at most 1,000."""
    conn = http.client.HTTPConnection("127.0.0.1", admin, timeout=30)
    try:
        conn.request("GET", "/api/alerts?limit=1000")
        return json.loads(conn.getresponse().read())["alerts"]
    finally:
        conn.close()


def post(port, first, count, size, deadline):
    """Posts alerts `first` to `first + count - 1` from SENDERS connections
    at a time; returns how many were answered with an empty 200."""
    def one(i):
        if time.monotonic() > deadline:
            return False
        text = f"storm-{i} " + "告警" * (size // 6)
        return send_alert(port, text, fields={"groups": "db", "warnLevel": "3"})

    with concurrent.futures.ThreadPoolExecutor(SENDERS) as pool:
        return sum(pool.map(one, range(first, first + count)))


def checkpoints(total):
    """Where the RSS is read: once the history is full, then at a quarter,
    half and all of the storm."""
    points = {min(1000, total), total // 4, total // 2, total}
    return sorted(p for p in points if p > 0)


def rss(pid):
    return figures(pid)[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--alerts", type=int, default=10_000, help="alerts in the storm")
    parser.add_argument("--size", type=int, default=16_384, help="bytes of each alert text")
    parser.add_argument("--timeout", type=float, default=900.0, help="bound of the storm in seconds")
    parser.add_argument("--bin", default=str(storm_bench.DEFAULT_BIN), help="the service binary to run")
    args = parser.parse_args()
    storm_bench.BIN = pathlib.Path(args.bin)
    peer = Peer(0.0)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            port, admin = free_port(), free_port()
            channels = (f"fsWebhook=http://127.0.0.1:{peer.port}/open-apis/bot/v2/hook/x\n"
                        f"adminPort={admin}\n")
            proc = start_service(pathlib.Path(tmp), port, peer.port, channels)
            try:
                if not wait_accepting(admin):
                    sys.exit("admin port did not open")
                rows = [("idle", 0, rss(proc.pid), len(listed(admin)))]
                deadline = time.monotonic() + args.timeout
                start = time.monotonic()
                answered, posted = 0, 0
                for point in checkpoints(args.alerts):
                    answered += post(port, posted, point - posted, args.size, deadline)
                    posted = point
                    rows.append((f"after {point:,}", point, rss(proc.pid), len(listed(admin))))
                elapsed = time.monotonic() - start
                alerts = listed(admin)
                text_bytes = sum(len(a["content"].encode()) for a in alerts)
                cut = sum(1 for a in alerts if a["truncated"])
            finally:
                proc.kill()
                proc.wait(30)
    finally:
        peer.close()
    print(f"{answered:,} of {args.alerts:,} alerts of {args.size:,} bytes answered in {elapsed:.1f} s; "
          f"the history lists {len(alerts):,} ({cut:,} cut), {text_bytes / 1024 / 1024:.1f} MiB of text")
    print("| point | alerts posted | RSS (MiB) | alerts listed |")
    print("|---|---|---|---|")
    for point, posted, kib, count in rows:
        print(f"| {point} | {posted:,} | {mib(kib)} | {count:,} |")


if __name__ == "__main__":
    main()
