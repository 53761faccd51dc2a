"""Relays on one PostgreSQL database when something goes wrong between a
relay and the database: a crash in the middle of a move, a reload in the
middle of a fan-out, a relay that stalls while it holds leases, clocks that
disagree, an answer that never comes back."""

import contextlib
import json
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import PATIENCE, wait_until
from peers import RecordingPeer
from pg import PSQL
from test_chat_channels import base_url, post_alert
from test_cluster_database import FEISHU_OK, HOOK, Peer, post
from test_server_watch import faked

DEAD_HOOK = "http://127.0.0.1:9/open-apis/bot/v2/hook/HOOK"


def count(pg, uri, sql):
    return int(pg.psql(sql, uri)[0][0])


class HeldLock:
    """A session of its own that holds `lock_sql` in an open transaction
    until release(). Returns once the lock is held: a statement that needs
    it from then on waits."""

    def __init__(self, uri, lock_sql):
        self.proc = subprocess.Popen([PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", uri],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(f"BEGIN; {lock_sql};\n\\echo held\n")
        self.proc.stdin.flush()
        while (line := self.proc.stdout.readline()) not in ("held\n", ""):
            pass
        assert line == "held\n", "the test's lock was not taken"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("COMMIT;\n")
            self.proc.stdin.close()
            self.proc.wait(PATIENCE)


def write_spool_files(spool, texts):
    """Spool files as a relay alone writes them: no delivery id."""
    spool.mkdir(parents=True, exist_ok=True)
    first = int(time.time() * 1000)
    for seq, text in enumerate(texts, 1):
        record = {"version": 1, "channel": "feishu", "content": text, "toUser": "", "attempts": 1,
                  "firstAttempt": first, "sequence": seq}
        (spool / f"{first:013}-{seq:06}-feishu.json").write_text(json.dumps(record))


def spool_files(svc):
    spool = svc.workdir / "spool"
    return sorted(p.name for p in spool.iterdir() if p.is_file()) if spool.exists() else []


def hold_inserts(pg, uri):
    """Every insert into the pending deliveries waits, from now on, for
    the advisory lock 4242 that a test's HeldLock may hold."""
    lock = HeldLock(uri, "SELECT pg_advisory_xact_lock(4242)")
    pg.psql("CREATE FUNCTION test_hold() RETURNS trigger AS $$ BEGIN PERFORM pg_advisory_xact_lock(4242); "
            "RETURN NULL; END $$ LANGUAGE plpgsql; CREATE TRIGGER test_hold BEFORE INSERT ON kestrix_pending "
            "FOR EACH STATEMENT EXECUTE FUNCTION test_hold()", uri)
    return lock


def waiting_on_lock(pg, uri, query_start):
    """Whether a statement like `query_start` waits for a lock, and began
    less than a second ago: the relay gives up a lock wait after 3 s, so
    the test has two seconds left to act while the statement still waits."""
    dbname = uri.rsplit("/", 1)[1].split("?")[0]
    return count(pg, "postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                 f"'{dbname}' AND wait_event_type = 'Lock' AND query LIKE '%{query_start}%' "
                 "AND clock_timestamp() - query_start < interval '1 second'")


# A relay that dies after its move of ./spool/ reached the database, but
# before it removed the files, moves them again on its next start: the
# files written before the relay joined the cluster carry the id it gave
# them, so the second move keeps one row of each.
def test_spool_files_from_before_the_cluster_moved_twice_are_kept_once(service, postgres):
    uri = postgres.create_database()
    settings = {"clusterDatabase": uri, "fsWebhook": DEAD_HOOK, "serverCheckTask": "no",
                "retryBaseSeconds": "300"}
    first = service(settings)
    first.wait_for("cluster database: .* as relay ")
    first.stop()
    write_spool_files(first.workdir / "spool", [f"alert-{i}" for i in range(5)])

    # The move's insert waits behind a lock; the relay stops there, the
    # insert goes through, and the relay is killed before it removes its
    # files.
    lock = hold_inserts(postgres, uri)
    try:
        crashed = service(settings)
        assert wait_until(lambda: waiting_on_lock(postgres, uri, "INSERT INTO kestrix_pending")), \
            crashed.stdout
        crashed.pause()
    finally:
        lock.release()
    assert wait_until(lambda: count(postgres, uri, "SELECT count(*) FROM kestrix_pending") == 5)
    crashed.stop()
    assert len(spool_files(crashed)) == 5, crashed.stdout

    again = service(settings)
    assert wait_until(lambda: spool_files(again) == []), again.stdout
    assert count(postgres, uri, "SELECT count(*) FROM kestrix_pending") == 5
    assert count(postgres, uri, "SELECT count(DISTINCT content) FROM kestrix_pending") == 5


# A reload that removes a robot while an alert's fan-out waits for it: the
# failed delivery is not kept, and says so, as on a relay alone.
def test_a_reload_during_the_fan_out_that_removes_the_robot_says_the_delivery_is_not_kept(service, postgres):
    uri = postgres.create_database()
    asked, answer = threading.Event(), threading.Event()

    def held(request):
        asked.set()
        answer.wait(PATIENCE)
        return 500, b"busy"

    with RecordingPeer(respond=held) as robot:
        keys = {"clusterDatabase": uri, "serverCheckTask": "no", "retryMinutes": "60",
                "ddApiUrl": base_url(robot)}
        svc = service({**keys, "ddAccessToken": "DDKEY"})
        svc.wait_for("cluster database: .* as relay ")
        poster = threading.Thread(target=post_alert, args=(svc, {"content": "db down"}))
        poster.start()
        try:
            assert asked.wait(PATIENCE)
            svc.write_settings("".join(f"{k}={v}\n" for k, v in {**keys, "msgPort": svc.port}.items()))
            svc.proc.send_signal(signal.SIGHUP)
            svc.wait_for("settings reloaded")
        finally:
            answer.set()
            poster.join(PATIENCE)
        svc.wait_for("dingtalk: failed for now, not kept for retries: its destination is gone after the reload")
    assert count(postgres, uri, "SELECT count(*) FROM kestrix_pending") == 0
    assert spool_files(svc) == []


def hold_updates(pg, uri):
    """Every update of the pending deliveries waits, from now on, for the
    advisory lock 4243 that the returned HeldLock holds."""
    lock = HeldLock(uri, "SELECT pg_advisory_xact_lock(4243)")
    pg.psql("CREATE FUNCTION test_hold_updates() RETURNS trigger AS $$ BEGIN "
            "PERFORM pg_advisory_xact_lock(4243); RETURN NULL; END $$ LANGUAGE plpgsql; "
            "CREATE TRIGGER test_hold_updates BEFORE UPDATE ON kestrix_pending "
            "FOR EACH STATEMENT EXECUTE FUNCTION test_hold_updates()", uri)
    return lock


def insert_due(pg, uri, texts):
    """Pending Feishu deliveries, due now, as a relay that failed once
    would have left them."""
    now = int(time.time() * 1000)
    values = ", ".join(f"('id-{t}', 'feishu', '', convert_to('{t}', 'UTF8'), '', '', '', 1, {now}, now(), 'x')"
                       for t in texts)
    pg.psql("INSERT INTO kestrix_pending (id, channel, destination, content, to_user, warn_level, history_id, "
            f"attempts, first_attempt, next_at, taken_by) VALUES {values}", uri)


# A relay that stood still between its claim and its send (a pause of the
# process or its host) finds on waking that its leases lapsed and another
# relay sent the texts: it sends none of them again.
def test_a_relay_paused_after_its_claim_leaves_what_another_relay_took_over(relays, postgres):
    uri = postgres.create_database()
    with RecordingPeer(respond=lambda request: (200, b'{"code":0,"data":{},"msg":"success"}')) as feishu:
        a, b = relays({"fsWebhook": feishu.url("/open-apis/bot/v2/hook/HOOK"), "clusterDatabase": uri,
                       "serverCheckTask": "no", "retryMinutes": "60"})
        for svc in (a, b):
            svc.wait_for("cluster database: .* as relay ")
        b.pause()
        texts = [f"alert-{i}" for i in range(3)]
        lock = hold_updates(postgres, uri)
        try:
            insert_due(postgres, uri, texts)
            assert wait_until(lambda: waiting_on_lock(postgres, uri, "SET claimed_by")), a.stdout
            a.pause()
        finally:
            lock.release()
        assert wait_until(lambda: count(postgres, uri, "SELECT count(*) FROM kestrix_pending "
                                                       "WHERE claimed_by = 'a'") == 3)
        postgres.psql("DROP TRIGGER test_hold_updates ON kestrix_pending; "
                      "UPDATE kestrix_pending SET lease_until = now() - interval '1 second'", uri)

        b.resume()
        assert wait_until(lambda: count(postgres, uri, "SELECT count(*) FROM kestrix_pending "
                                                       "WHERE done = 'delivered'") == 3), b.stdout
        a.resume()
        a.wait_for("taken over by another relay")
        sent = [t for r in feishu.requests for t in re.findall(r"alert-\d", r.body.decode())]
    assert sorted(sent) == texts, a.stdout + b.stdout


def metric(svc, name):
    with urllib.request.urlopen(f"http://127.0.0.1:{svc.settings['adminPort']}/metrics", timeout=PATIENCE) as r:
        m = re.search(rf"^{name}(?:{{[^}}]*}})? (\S+)$", r.read().decode(), re.M)
    return float(m.group(1)) if m else None


# A relay whose clock runs two hours ahead gives up none of the deliveries
# that another relay kept a minute ago: the give-up compares times on the
# database's clock. It says that its clock is off, and shows by how much.
def test_a_relay_two_hours_ahead_gives_up_nothing_early_and_says_its_clock_is_off(relays, postgres):
    uri = postgres.create_database()
    with RecordingPeer(status=500, body=b"busy") as feishu:
        keys = {"fsWebhook": feishu.url("/open-apis/bot/v2/hook/HOOK"), "clusterDatabase": uri,
                "serverCheckTask": "no", "retryMinutes": "60", "retryBaseSeconds": "300"}
        [a] = relays(keys, count=1)
        for i in range(10):
            post_alert(a, {"content": f"alert-{i}"})
        assert wait_until(lambda: count(postgres, uri, "SELECT count(*) FROM kestrix_pending") == 10)
        [ahead] = relays(keys, count=1, admin=True, env=faked("+7200")["env"])
        ahead.wait_for(r"cluster database: this relay's clock is 7\d\d\d s ahead of the database's")
        # The relay counts what is pending right after its give-up round.
        assert wait_until(lambda: metric(ahead, "kestrix_pending_deliveries") == 10), ahead.stdout
        assert count(postgres, uri, "SELECT count(*) FROM kestrix_pending WHERE done IS NULL") == 10
        assert -7300 < metric(ahead, "kestrix_cluster_clock_offset_seconds") < -7100
    assert "given up" not in ahead.stdout


class LosingProxy:
    """A TCP proxy on loopback in front of the database. The first
    connection whose client sends `trigger` has that statement carried to
    the server, but nothing of the server's answer carried back; from then
    on, for `refuse_for` seconds, every new connection is closed as soon as
    it is accepted. Then it carries everything again."""

    def __init__(self, target_port, trigger, refuse_for):
        self.target_port, self.trigger, self.refuse_for = target_port, trigger, refuse_for
        self.tripped = threading.Event()
        self.refuse_until = 0.0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if time.monotonic() < self.refuse_until:
                client.close()
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=PATIENCE)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            lost = threading.Event()
            threading.Thread(target=self._pump, args=(client, server, lost, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, lost, False), daemon=True).start()

    def _pump(self, source, sink, lost, upstream):
        tail = b""  # the end of the last chunk, for a trigger split across two
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                seen, tail = tail + data, (tail + data)[-len(self.trigger):]
                if upstream and not self.tripped.is_set() and self.trigger in seen:
                    lost.set()
                    self.refuse_until = time.monotonic() + self.refuse_for
                    self.tripped.set()
                if upstream or not lost.is_set():
                    sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.closing = True
        self.listener.close()


def through(uri, port):
    """`uri` with its host and port replaced by the proxy's, in plain text."""
    proxied = re.sub(r"@[^/]+/", f"@127.0.0.1:{port}/", uri)
    return proxied + ("&" if "?" in proxied else "?") + "sslmode=disable"


# The group commit reaches the database but its answer is lost, and the
# database stays out of reach for a while: the caller gets its 200 at once
# and the robot gets the text exactly once. Back within the hold (60 s),
# the database says it has the delivery, and the local copy in ./spool/,
# which did not go out, is dropped. Away longer, the local copy goes out
# when the hold ends, and the row is marked done once the database is back,
# before the relay claims it.
@pytest.mark.parametrize("refuse_for, reconciled", [
    (12, "1 were in the database and left ./spool/, 0 were not and moved in, 0 went out from ./spool/"),
    pytest.param(70, "0 were in the database and left ./spool/, 0 were not and moved in, 1 went out from "
                     r"./spool/ and are marked done \(1 rows\)", marks=pytest.mark.slow),
])
def test_a_lost_commit_answer_sends_the_alert_once(relays, postgres, refuse_for, reconciled):
    uri = postgres.create_database()
    port = int(re.search(r"@[^/:]+:(\d+)/", uri).group(1))
    proxy = LosingProxy(port, b"INSERT INTO kestrix_pending", refuse_for=refuse_for)
    peer = Peer(FEISHU_OK, failing=True)
    try:
        with RecordingPeer(respond=peer) as feishu:
            (a,) = relays({"fsWebhook": feishu.url(HOOK), "clusterDatabase": through(uri, proxy.port),
                           "retryBaseSeconds": "1", "serverCheckTask": "no"}, count=1)
            a.wait_for("cluster database: .* as relay ")
            began = time.monotonic()
            assert post(a, "alert-1")
            assert time.monotonic() - began < 3, a.stdout
            assert proxy.tripped.is_set(), a.stdout
            peer.failing = False
            assert wait_until(lambda: peer.delivered["alert-1"] >= 1, timeout=refuse_for + 2 * PATIENCE), \
                a.stdout
            a.wait_for("cluster database: back", timeout=refuse_for + PATIENCE)
            # Nothing is left to send: the row is done and ./spool/ is empty.
            assert wait_until(lambda: count(postgres, uri, "SELECT count(*) FROM kestrix_pending "
                                                           "WHERE done IS NULL") == 0 and not spool_files(a),
                              timeout=2 * PATIENCE), a.stdout
            assert peer.delivered["alert-1"] == 1, a.stdout
            a.wait_for("cluster database: the deliveries whose commit answer was lost are reconciled: "
                       + reconciled)
            assert peer.delivered["alert-1"] == 1, a.stdout
            assert "cluster database: the answer to the group commit was lost" in a.stdout
            assert postgres.psql("SELECT done FROM kestrix_pending", uri) == [("delivered",)]
    finally:
        proxy.close()
