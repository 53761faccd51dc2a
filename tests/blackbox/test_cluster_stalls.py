"""A cluster's database that stalls, holds its locks, refuses connections
or refuses writes: the intake never waits on it for long, a stop never
waits on it, and what it refuses is said."""

import contextlib
import os
import re
import signal
import subprocess
import threading
import time
import urllib.request
import uuid

import pytest

from conftest import PATIENCE, wait_until
from peers import RecordingPeer
from pg import PSQL, SCHEMA_VERSION
from test_cluster_database import FEISHU_OK, HOOK, Peer, post, post_all

# The longest a caller may wait for its 200 while the database stalls.
LONGEST_WAIT = 3.0


@contextlib.contextmanager
def paused(pg):
    """The server of `pg` stopped with SIGSTOP, the postmaster first (so
    that it forks no backend meanwhile), then every backend."""
    postmaster = int((pg.dir / "data" / "postmaster.pid").read_text().split()[0])
    os.kill(postmaster, signal.SIGSTOP)
    children = subprocess.run(["pgrep", "-P", str(postmaster)], capture_output=True, text=True).stdout.split()
    pids = [postmaster, *map(int, children)]
    for pid in pids[1:]:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in reversed(pids):
            os.kill(pid, signal.SIGCONT)


def timed_posts(svc, texts, workers=3, interval=0.2):
    """Posts the texts, `workers` at a time; returns those answered 200 and
    the longest wait for an answer."""
    answered, waits, lock = [], [], threading.Lock()
    queue = list(texts)

    def work():
        while True:
            with lock:
                if not queue:
                    return
                text = queue.pop(0)
            began = time.monotonic()
            ok = post(svc, text)
            with lock:
                waits.append(time.monotonic() - began)
                if ok:
                    answered.append(text)
            time.sleep(interval)

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10 * PATIENCE)
    return answered, max(waits)


@pytest.mark.slow
def test_a_paused_database_holds_up_no_caller_and_no_stop(relays, private_postgres):
    pg = private_postgres()
    uri = pg.create_database()
    peer = Peer(FEISHU_OK)
    with RecordingPeer(respond=peer) as feishu:
        (a,) = relays({"fsWebhook": feishu.url(HOOK), "clusterDatabase": uri, "retryBaseSeconds": "1",
                       "serverCheckTask": "no"}, count=1)
        assert post(a, "alert-0")
        texts = [f"alert-{i}" for i in range(1, 31)]
        with paused(pg):
            answered, longest = timed_posts(a, texts)
            # A stop during the pause ends the relay without the database.
            a.proc.send_signal(signal.SIGTERM)
            began = time.monotonic()
            a.wait_exit(timeout=10 * PATIENCE)
            stopped_after = time.monotonic() - began
        assert sorted(answered) == sorted(texts), a.stdout[-3000:]
        assert longest < LONGEST_WAIT, a.stdout[-3000:]
        assert stopped_after < 15, a.stdout[-3000:]
        assert "cluster database: unreachable" in a.stdout
        # Nothing answered was lost: the relay, started again, sends it all.
        a.start()
        assert wait_until(lambda: set(peer.delivered) >= set(texts) | {"alert-0"}, timeout=10 * PATIENCE), \
            (sorted(set(texts) - set(peer.delivered)), a.stdout[-3000:])


def test_a_migration_waiting_for_its_lock_holds_up_no_start_and_no_alert(relays, postgres):
    uri = postgres.create_database()
    # Another session holds the migrations' lock, as a relay of an older
    # build or an operator's transaction might.
    holder = subprocess.Popen([PSQL, "-X", "-q", "-d", uri, "-c", "SELECT pg_advisory_lock(7426500001)",
                               "-c", "SELECT pg_sleep(600)"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: postgres.psql(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
            "(SELECT oid FROM pg_database WHERE datname = current_database())", uri) == [("1",)])
        peer = Peer(FEISHU_OK)
        with RecordingPeer(respond=peer) as feishu:
            began = time.monotonic()
            (a,) = relays({"fsWebhook": feishu.url(HOOK), "clusterDatabase": uri, "serverCheckTask": "no"},
                          count=1)
            assert time.monotonic() - began < 30, a.stdout
            began = time.monotonic()
            assert post(a, "alert-1")
            assert time.monotonic() - began < LONGEST_WAIT, a.stdout
            assert wait_until(lambda: "alert-1" in peer.delivered), a.stdout
            assert "cannot bring the schema up to date" in a.stdout
            # The holder's session ends (a client killed in pg_sleep would
            # leave it running).
            postgres.psql("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' "
                          "AND granted AND database = (SELECT oid FROM pg_database WHERE datname = "
                          "current_database())", uri)
            a.wait_for("cluster database: back")
            assert postgres.psql("SELECT version FROM kestrix_schema", uri) == [(str(SCHEMA_VERSION),)]
    finally:
        holder.kill()
        holder.wait(PATIENCE)


def test_a_refused_connection_while_others_work_is_no_outage(relays, postgres):
    uri = postgres.create_database()
    name = re.search(r"/([^/?]+)(\?|$)", uri).group(1)
    role = "relay_" + uuid.uuid4().hex[:12]
    postgres.psql(f"CREATE ROLE {role} LOGIN PASSWORD 'pw' CONNECTION LIMIT 2")
    postgres.psql(f"ALTER DATABASE {name} OWNER TO {role}")
    role_uri = re.sub(r"//[^@]*@", f"//{role}:pw@", uri)
    peer = Peer(FEISHU_OK)
    try:
        with RecordingPeer(respond=peer) as feishu:
            (a,) = relays({"fsWebhook": feishu.url(HOOK), "clusterDatabase": role_uri, "retryBaseSeconds": "1",
                           "serverCheckTask": "no"}, count=1)
            texts = [f"alert-{i}" for i in range(120)]
            assert sorted(post_all([a], texts, workers=16)) == sorted(texts)
            assert wait_until(lambda: set(peer.delivered) == set(texts), timeout=10 * PATIENCE), a.stdout[-3000:]
            assert "cluster database: unreachable" not in a.stdout, a.stdout[-3000:]
            a.stop()
    finally:
        postgres.psql(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        postgres.psql(f"DROP ROLE IF EXISTS {role}")


def admin_get(svc, path):
    port = svc.settings["adminPort"]
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=PATIENCE) as resp:
        return resp.status, resp.read().decode()


def writable_metric(svc):
    found = re.search(r'^kestrix_cluster_database_writable\{node="a"\} (\S+)$', admin_get(svc, "/metrics")[1], re.M)
    return found and float(found.group(1))


def test_a_database_that_refuses_writes_is_said_and_its_return_too(relays, postgres):
    uri = postgres.create_database()
    name = re.search(r"/([^/?]+)(\?|$)", uri).group(1)

    def end_sessions():
        postgres.psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{name}' "
                      "AND pid <> pg_backend_pid()")

    peer = Peer(FEISHU_OK, failing=True)
    with RecordingPeer(respond=peer) as feishu:
        (a,) = relays({"fsWebhook": feishu.url(HOOK), "clusterDatabase": uri, "retryBaseSeconds": "1",
                       "serverCheckTask": "no"}, count=1, admin=True)
        assert post(a, "alert-0")
        postgres.psql(f"ALTER DATABASE {name} SET default_transaction_read_only = on")
        end_sessions()
        texts = [f"alert-{i}" for i in range(1, 6)]
        for text in texts:
            assert post(a, text)
        a.wait_for("cluster database: it refuses writes, deliveries wait in ./spool/: .*read-only")
        assert wait_until(lambda: writable_metric(a) == 0)
        status, body = admin_get(a, "/-/ready")
        assert status == 200 and "refuses writes" in body, body

        postgres.psql(f"ALTER DATABASE {name} RESET default_transaction_read_only")
        end_sessions()
        a.wait_for("cluster database: it takes writes again")
        assert writable_metric(a) == 1
        assert admin_get(a, "/-/ready") == (200, "ready\n")
        peer.failing = False
        assert wait_until(lambda: set(peer.delivered) >= set(texts) | {"alert-0"}, timeout=10 * PATIENCE), \
            a.stdout[-3000:]
    assert a.stdout.count("cluster database: it refuses writes") == 1, a.stdout
