"""A routed alert storm beside the unrouted one. Four Feishu bots named
a, b, c and d (fsWebhook.a ... fsWebhook.d, no default bot), each a local
peer of its own that answers every request after one second; N alerts at
once (one connection each), alert i in the groups GROUPS[i % 5], so that
every fifth alert reaches two bots. The unrouted storm sends the same
alerts, without groups, to one default bot. Each storm runs on a fresh
service, without retryMinutes (so the robots are not paced, as in
storm_bench.py). Prints, for each storm, when the last answer came, the
service's peak threads and descriptors, and whether every alert reached
exactly the bots its route names, once each, and no other. Everything runs
on loopback; every wait is bounded."""

import argparse
import pathlib
import sys
import tempfile
import time

import storm_bench
from bench_support import free_port
from storm_bench import PeakSampler, Peer, send_alert, start_service, storm

NAMES = ["a", "b", "c", "d"]
GROUPS = ["a", "b", "c", "d", "b,d"]


def bot(name, peer):
    dot = f".{name}" if name else ""
    return f"fsWebhook{dot}=http://127.0.0.1:{peer.port}/open-apis/bot/v2/hook/{name or 'default'}\n"


def unrouted(peers, count):
    """Settings, the alert's fields, and the storm ids each peer must see."""
    return bot(None, peers[0]), lambda i: None, [set(range(count)), set(), set(), set()]


def routed(peers, count):
    channels = "".join(bot(name, peer) for name, peer in zip(NAMES, peers))
    expected = [{i for i in range(count) if name in GROUPS[i % len(GROUPS)].split(",")} for name in NAMES]
    return channels, lambda i: {"groups": GROUPS[i % len(GROUPS)]}, expected


def one_storm(work, peers, count, settle, timeout, setup):
    channels, fields, expected = setup(peers, count)
    port = free_port()
    svc = start_service(work, port, None, channels=channels)
    try:
        # One alert to every bot first, so that the peak is the storm's own.
        assert send_alert(port, "warm-up", fields={"groups": ",".join(NAMES)}), "warm-up alert failed"
        time.sleep(settle)
        for peer in peers:
            peer.ask("reset")
        sampler = PeakSampler(svc.pid)
        sampler.start()
        _, elapsed, answered = storm(port, count, timeout, fields)
        peak = sampler.stop()
        stats = [peer.ask("stats") for peer in peers]
    finally:
        svc.kill()
        svc.wait()
    # Each peer saw exactly its alerts, each once.
    exact = all(seen["seen"] == {str(i): 1 for i in want} for seen, want in zip(stats, expected))
    return {"count": count, "elapsed": elapsed, "answered": answered, "peak": peak, "exact": exact,
            "expected": sum(len(w) for w in expected), "received": sum(sum(s["seen"].values()) for s in stats)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", nargs="?", type=int, default=2000, help="alerts fired at once in each storm")
    parser.add_argument("--delay", type=float, default=1.0, help="the peers' answer delay in seconds")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds between the warm-up and the storm")
    parser.add_argument("--timeout", type=float, default=120.0, help="bound of one storm in seconds")
    parser.add_argument("--bin", default=str(storm_bench.DEFAULT_BIN), help="the service binary to run")
    args = parser.parse_args()
    storm_bench.BIN = pathlib.Path(args.bin)
    peers = []
    rows = []
    try:
        peers = [Peer(args.delay) for _ in NAMES]
        with tempfile.TemporaryDirectory() as tmp:
            for label, setup in (("unrouted: one default bot", unrouted), ("routed: bots a-d by group", routed)):
                rows.append((label, one_storm(pathlib.Path(tmp), peers, args.count, args.settle, args.timeout,
                                              setup)))
    finally:
        for peer in peers:
            peer.close()
    print("| storm | alerts at once | all answered after | relay peak threads | peak descriptors "
          "| each alert where its route names, once |")
    print("|---|---|---|---|---|---|")
    for label, r in rows:
        print(f"| {label} | {r['count']:,} | {r['elapsed']:.2f} s | {r['peak'][0]:,} | {r['peak'][1]:,} "
              f"| {'yes' if r['exact'] else 'NO'} ({r['answered']:,} answered, {r['received']:,} of "
              f"{r['expected']:,} deliveries received) |")
    if not all(r["exact"] and r["answered"] == r["count"] for _, r in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
