"""Relays that share one PostgreSQL database, and the throwaway servers
the cluster's tests run against."""

import collections
import json
import random
import re
import signal
import threading
import time
import urllib.request

import pytest

from conftest import PATIENCE, wait_until
from peers import RecordingPeer


def test_each_database_of_a_server_is_separate(postgres):
    first, second = postgres.create_database(), postgres.create_database()
    assert first != second
    postgres.psql("CREATE TABLE marks (name text); INSERT INTO marks VALUES ('first')", first)
    postgres.psql("CREATE TABLE marks (name text)", second)
    assert postgres.psql("SELECT name FROM marks", first) == [("first",)]
    assert postgres.psql("SELECT name FROM marks", second) == []


def test_a_private_server_comes_back_at_its_uri_with_its_data(private_postgres):
    pg = private_postgres()
    uri = pg.create_database()
    pg.psql("CREATE TABLE marks (name text, n int); INSERT INTO marks VALUES ('kept', 1), (NULL, 2)", uri)
    admin_uri = pg.admin_uri
    pg.stop()
    assert not pg.accepting()
    pg.stop()  # stopping a stopped server is harmless
    pg.start()
    assert pg.admin_uri == admin_uri
    assert pg.psql("SELECT name, n FROM marks ORDER BY n", uri) == [("kept", "1"), ("", "2")]


# ---- two relays on one database --------------------------------------------

HOOK = "/open-apis/bot/v2/hook/HOOK"
FEISHU_OK = b'{"code":0,"data":{},"msg":"success"}'
DINGTALK_OK = b'{"errcode":0,"errmsg":"ok"}'
TEXT = re.compile(r"(alert-\d+)\b")


class Peer:
    """A platform's answers: 500 while `failing` is set, then 500 to a
    `flaky` share drawn from a seeded generator, else `ok`; records when
    each request arrived and the alert texts it carried. Arrivals are read
    off the wall clock, the one the database paces the relays by: a step of
    that clock moves both alike, where the monotonic clock would not follow
    it."""

    def __init__(self, ok, failing=False, flaky=0.0):
        self.ok, self.failing, self.flaky = ok, failing, flaky
        self.random = random.Random(7)
        self.times, self.delivered = [], collections.Counter()
        self.lock = threading.Lock()

    def __call__(self, request):
        with self.lock:
            self.times.append(time.time())
            if self.failing or self.random.random() < self.flaky:
                return 500, b"busy"
            self.delivered.update(TEXT.findall(request.body.decode()))
            return 200, self.ok


def post(svc, content, timeout=PATIENCE):
    """True once the relay answered 200; False when it could not be
    reached or answered otherwise."""
    body = json.dumps({"content": content}).encode()
    req = urllib.request.Request(svc.url("/"), data=body, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status == 200
    except OSError:
        return False


def post_all(targets, texts, workers=16, interval=0.0):
    """Posts texts[i] to targets[i % len(targets)], `workers` at a time,
    each waiting `interval` seconds between two; the texts answered 200."""
    answered, lock = [], threading.Lock()
    queue = list(enumerate(texts))

    def work():
        while True:
            with lock:
                if not queue:
                    return
                i, text = queue.pop(0)
            if post(targets[i % len(targets)], text):
                with lock:
                    answered.append(text)
            time.sleep(interval)

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10 * PATIENCE)
    return answered


def most_in_window(times, seconds):
    return max((sum(1 for u in times if t <= u < t + seconds) for t in times), default=0)


def pending_rows(pg, uri):
    return int(pg.psql("SELECT count(*) FROM kestrix_pending WHERE done IS NULL", uri)[0][0])


@pytest.mark.slow
def test_a_robot_is_paced_for_the_whole_cluster_and_each_text_goes_once(relays, postgres):
    peer = Peer(DINGTALK_OK)
    with RecordingPeer(respond=peer) as dingtalk:
        uri = postgres.create_database()
        a, b = relays({"ddAccessToken": "TOKEN", "ddApiUrl": dingtalk.url("").rstrip("/"),
                       "clusterDatabase": uri, "retryBaseSeconds": "1"})
        texts = [f"alert-{i}" for i in range(30)]
        assert sorted(post_all([a, b], texts, workers=6)) == sorted(texts)
        assert wait_until(lambda: set(peer.delivered) == set(texts), timeout=120 + 2 * PATIENCE), \
            (peer.delivered, a.stdout, b.stdout)
        assert wait_until(lambda: pending_rows(postgres, uri) == 0)
        paces = postgres.psql("SELECT id, began_at, ended_at FROM kestrix_pace ORDER BY id", uri)
    assert all(n == 1 for n in peer.delivered.values()), peer.delivered
    assert most_in_window(peer.times, 60) <= 20, (peer.times, paces, a.stdout, b.stdout)
    # Both relays held texts back for the robot's next message.
    assert "waits in the cluster database for the robot's next message" in a.stdout + b.stdout


@pytest.mark.slow
def test_a_relay_killed_under_an_outage_storm_loses_nothing_the_other_answered(relays, postgres):
    peer = Peer(FEISHU_OK, failing=True, flaky=0.3)
    with RecordingPeer(respond=peer) as feishu:
        uri = postgres.create_database()
        a, b = relays({"fsWebhook": feishu.url(HOOK), "clusterDatabase": uri, "retryBaseSeconds": "1"})
        texts = [f"alert-{i}" for i in range(1000)]
        threading.Timer(3, a.proc.kill).start()
        recover = threading.Timer(20, lambda: setattr(peer, "failing", False))
        recover.start()
        answered = post_all([a, b], texts)
        recover.join()
        assert len(answered) >= 500, len(answered)
        assert wait_until(lambda: set(answered) <= set(peer.delivered), timeout=600), \
            (len(set(answered) - set(peer.delivered)), b.stdout[-3000:])
    doubled = sum(n - 1 for n in peer.delivered.values())
    assert doubled <= 10, peer.delivered.most_common(5)


def test_the_database_away_keeps_alerts_in_the_spool_and_moves_them_in_once_back(relays, private_postgres):
    pg = private_postgres()
    uri = pg.create_database()
    peer = Peer(FEISHU_OK)
    with RecordingPeer(respond=peer) as feishu:
        a, b = relays({"fsWebhook": feishu.url(HOOK), "clusterDatabase": uri, "retryBaseSeconds": "1"})
        texts = [f"alert-{i}" for i in range(500)]
        done = threading.Event()

        # The alerts come over about 12 s; the database is away from the
        # second to the twelfth, while the platform fails.
        def outage():
            time.sleep(2)
            peer.failing = True
            pg.stop()
            time.sleep(10)
            pg.start()
            done.wait(10 * PATIENCE)
            peer.failing = False

        stopper = threading.Thread(target=outage)
        stopper.start()
        answered = post_all([a, b], texts, workers=4, interval=0.1)
        assert a.wait_for("cluster database: unreachable") and b.wait_for("cluster database: unreachable")
        done.set()
        stopper.join()
        assert sorted(answered) == sorted(texts)
        assert wait_until(lambda: set(peer.delivered) == set(texts), timeout=10 * PATIENCE), \
            (len(set(texts) - set(peer.delivered)), a.stdout[-3000:])
    assert all(n == 1 for n in peer.delivered.values()), peer.delivered.most_common(5)
    moved = re.findall(r"cluster database: (\d+) deliveries moved from ./spool/ into it", a.stdout + b.stdout)
    assert moved, a.stdout + b.stdout
    assert "cluster database: back" in a.stdout and "cluster database: back" in b.stdout
    for svc in (a, b):
        spool = svc.workdir / "spool"
        assert not spool.exists() or not [p for p in spool.iterdir() if p.is_file()]
    assert uri.split("@")[0].split(":")[-1] not in a.stdout + b.stdout  # the password


def test_a_stop_closes_the_lease_of_the_retry_it_delivered(relays, postgres):
    # The bot fails the first attempt and takes the retry slowly; the stop
    # comes while the retry is under way.
    release = threading.Event()
    arrivals = []

    def respond(request):
        arrivals.append(request)
        if len(arrivals) == 1:
            return 500, b"busy"
        release.wait(PATIENCE)
        return 200, FEISHU_OK

    with RecordingPeer(respond=respond) as feishu:
        uri = postgres.create_database()
        [a] = relays({"fsWebhook": feishu.url(HOOK), "clusterDatabase": uri, "retryBaseSeconds": "1"}, count=1)
        assert post(a, "alert-1")
        assert wait_until(lambda: len(arrivals) == 2)
        a.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: not a.accepting())
        assert a.proc.poll() is None, a.stdout
        release.set()
        assert a.wait_exit() == 0
    assert postgres.psql("SELECT done, claimed_by FROM kestrix_pending", uri) == [("delivered", "")]
