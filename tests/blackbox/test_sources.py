"""The alert sources' paths: a real Alertmanager (Debian's package) posting
to /alertmanager/db, a pair of them whose gossip is cut, and fixture
documents for Grafana's signatures, the refusals, silences by label and the
metrics.

The robots are DingTalk robots on one recording peer; a robot's key names
its destination (DDKEY, DDKEY-db)."""

import datetime
import hashlib
import hmac
import http.client
import json
import re
import pathlib
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest

from conftest import PATIENCE, free_port, wait_until
from peers import RecordingPeer
from test_admin_port import metric, request, with_admin
from test_history import alerts
from test_silences import add, call, listed

ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
TOKEN = "s3cret-token"
DINGTALK_OK = b'{"errcode":0,"errmsg":"ok"}'


def relay_settings(peer, **more):
    return {"ddApiUrl": f"http://127.0.0.1:{peer.port}", "ddAccessToken": "DDKEY",
            "ddAccessToken.db": "DDKEY-db", "groups.db": "db", "defaultRoute": "unmatched", **more}


def texts_to(peer, key):
    """The texts the DingTalk robot `key` received, in order."""
    out = []
    for req in list(peer.requests):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(req.path).query)
        if query.get("access_token") == [key]:
            out.append(json.loads(req.body)["text"]["content"])
    return out


def post(svc, path, doc, headers=None):
    """(status, headers, body) of one POST to the relay's intake port."""
    body = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=PATIENCE)
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json", **(headers or {})})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def am_alert(name, instance, status="firing", **labels):
    return {"status": status, "labels": {"alertname": name, "instance": instance, "severity": "critical", **labels},
            "annotations": {"summary": f"{name} on {instance}"}, "startsAt": "2026-12-18T02:00:00.5Z",
            "endsAt": "0001-01-01T00:00:00Z" if status == "firing" else "2026-12-18T02:05:00Z",
            "generatorURL": "http://prom:9090/graph", "fingerprint": hashlib.md5(instance.encode()).hexdigest()[:16]}


def notification(alerts, version="4", **more):
    return {"version": version, "groupKey": '{}:{alertname="HighCPU"}', "truncatedAlerts": 0,
            "status": "firing" if any(a["status"] == "firing" for a in alerts) else "resolved",
            "receiver": "relay", "groupLabels": {"alertname": "HighCPU"},
            "commonLabels": {"alertname": "HighCPU", "severity": "critical"}, "commonAnnotations": {},
            "externalURL": "http://am:9093", "alerts": alerts, **more}


README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_receiver(port):
    """The receiver of README's section "Alertmanager and Grafana", with the
    relay's port and the short waits of a test."""
    section = README.read_text().split("## Alertmanager and Grafana\n", 1)[1]
    text = section.split("```yaml\n", 1)[1].split("```", 1)[0]
    assert "127.0.0.1:8090" in text and f"credentials: {TOKEN}" in text, text
    return (text.replace("127.0.0.1:8090", f"127.0.0.1:{port}")
            .replace("group_wait: 30s", "group_wait: 1s").replace("group_interval: 5m", "group_interval: 1s"))


class Alertmanager:
    """One Alertmanager on loopback, with a throwaway configuration and
    storage and no cluster (what one of a pair looks like while its gossip
    is cut)."""

    def __init__(self, workdir, relay_port):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "alertmanager.yml").write_text(readme_receiver(relay_port))
        self.port = free_port()
        self.proc = subprocess.Popen(
            [ALERTMANAGER, f"--config.file={self.dir / 'alertmanager.yml'}",
             f"--storage.path={self.dir / 'data'}", f"--web.listen-address=127.0.0.1:{self.port}",
             "--cluster.listen-address="],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.dir / "stderr", "wb"))
        assert wait_until(self.ready), (self.dir / "stderr").read_text()

    def ready(self):
        if self.proc.poll() is not None:
            return False
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=5) as resp:
                return resp.status == 200
        except OSError:
            return False

    def push(self, alerts):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/v2/alerts", data=json.dumps(alerts).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=PATIENCE) as resp:
            assert resp.status == 200

    def stop(self):
        self.proc.kill()
        self.proc.wait(PATIENCE)


@pytest.fixture
def alertmanagers(tmp_path):
    if not shutil.which(ALERTMANAGER):
        pytest.skip("prometheus-alertmanager is not installed")
    started = []

    def make(relay_port, count=1):
        for _ in range(count):
            started.append(Alertmanager(tmp_path / f"am{len(started)}", relay_port))
        return started[-count:]

    yield make
    for am in started:
        am.stop()


def pushed(starts, ends=None):
    alerts = []
    for instance in ("db1", "db2"):
        alert = {"labels": {"alertname": "HighCPU", "instance": instance, "severity": "critical"},
                 "annotations": {"summary": f"CPU high on {instance}"}, "startsAt": starts,
                 "generatorURL": "http://prom:9090/graph"}
        if ends:
            alert["endsAt"] = ends
        alerts.append(alert)
    return alerts


def rfc3339(moment):
    return moment.astimezone(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def test_a_real_alertmanager_sends_one_message_per_group_then_one_resolved(service, alertmanagers):
    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc = service(relay_settings(peer, sourceToken=TOKEN))
        (am,) = alertmanagers(svc.port)
        start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)
        am.push(pushed(rfc3339(start)))
        assert wait_until(lambda: texts_to(peer, "DDKEY-db")), svc.stdout
        (text,) = texts_to(peer, "DDKEY-db")
        assert text.startswith("[FIRING:2] HighCPU\n"), text
        assert "CPU high on db1 instance=db1 since " in text and "CPU high on db2 instance=db2" in text, text
        assert "0001" not in text
        svc.wait_for(r"alertmanager: 2 firing, 0 resolved in group \S+ → 1 message\n")
        svc.wait_for(r"发送告警消息: \[FIRING:2\] HighCPU--------------db-------critical\n")

        am.push(pushed(rfc3339(start), ends=rfc3339(datetime.datetime.now(datetime.timezone.utc))))
        assert wait_until(lambda: len(texts_to(peer, "DDKEY-db")) == 2), svc.stdout
        resolved = texts_to(peer, "DDKEY-db")[1]
        assert resolved.startswith("[RESOLVED:2] HighCPU\n") and " ended " in resolved, resolved
        assert texts_to(peer, "DDKEY") == []


def test_a_pair_whose_gossip_is_cut_is_relayed_once(service, alertmanagers):
    """Both of a pair notify the relay of the same group; each notification
    goes out once. A busy Alertmanager may also flush a group before the
    second alert of a push is in it, a notification of its own: so the
    test counts what the relay took, and asks that every message the robot
    got is one of those, once."""
    relayed = r"alertmanager: \d+ firing, \d+ resolved in group [^\n]* → 1 message\n"

    def settled(count):
        """The robot got every message the relay took, and nothing twice."""
        assert wait_until(lambda: len(texts_to(peer, "DDKEY-db")) >= count), svc.stdout
        texts = texts_to(peer, "DDKEY-db")
        assert len(texts) == count and len(set(texts)) == count, (texts, svc.stdout)
        return texts

    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc = service(relay_settings(peer, sourceToken=TOKEN))
        pair = alertmanagers(svc.port, count=2)
        start = rfc3339(datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1))
        for am in pair:
            am.push(pushed(start))
        svc.wait_for(r"alertmanager: duplicate of a notification taken at [\d-]+ [\d:]+, not relayed\n")
        svc.wait_for(r"alertmanager: 2 firing, 0 resolved in group")
        firing = settled(len(re.findall(relayed, svc.stdout)))
        assert any(t.startswith("[FIRING:2] HighCPU\n") for t in firing), firing
        ends = rfc3339(datetime.datetime.now(datetime.timezone.utc))
        for am in pair:
            am.push(pushed(start, ends=ends))
        svc.wait_for(r"alertmanager: 0 firing, 2 resolved in group")
        svc.wait_for(r"duplicate of a notification taken at", count=2)
        texts = settled(len(re.findall(relayed, svc.stdout)))
        assert texts[-1].startswith("[RESOLVED:2]"), texts


def grafana_signature(secret, body, stamp=None):
    message = (f"{stamp}:".encode() if stamp else b"") + body
    return hmac.new(secret.encode(), message, hashlib.sha256).hexdigest()


def test_who_may_post(service):
    """The token on both paths (Bearer, or Basic's password), Grafana's two
    signatures; a refusal is 401 with WWW-Authenticate and sends nothing,
    and no secret reaches the log."""
    secret = "grafana-signing-key"
    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc = service(relay_settings(peer, sourceToken=TOKEN, grafanaSigningSecret=secret))
        doc = notification([am_alert("HighCPU", "db1")], version="1")
        body = json.dumps(doc).encode()
        now = str(int(time.time()))
        basic = "Basic " + __import__("base64").b64encode(f"grafana:{TOKEN}".encode()).decode()
        bearer = f"Bearer {TOKEN}"
        cases = [
            ("/alertmanager", {}, 401),
            ("/alertmanager", {"Authorization": "Bearer wrong"}, 401),
            ("/alertmanager", {"Authorization": "Basic " + __import__("base64").b64encode(b"u:wrong").decode()}, 401),
            ("/grafana", {"Authorization": bearer}, 401),  # no signature
            ("/grafana", {"Authorization": bearer, "X-Grafana-Alerting-Signature": "00" * 32}, 401),
            ("/grafana", {"Authorization": bearer, "X-Grafana-Alerting-Timestamp": str(int(time.time()) - 900),
                          "X-Grafana-Alerting-Signature":
                              grafana_signature(secret, body, str(int(time.time()) - 900))}, 401),
            ("/grafana", {"X-Grafana-Alerting-Signature": grafana_signature(secret, body)}, 401),  # no token
            ("/alertmanager", {"Authorization": bearer}, 200),
            ("/alertmanager/db", {"Authorization": basic}, 200),
            ("/grafana", {"Authorization": bearer, "X-Grafana-Alerting-Signature": grafana_signature(secret, body)},
             200),
            ("/grafana/db", {"Authorization": basic, "X-Grafana-Alerting-Timestamp": now,
                             "X-Grafana-Alerting-Signature": grafana_signature(secret, body, now)}, 200),
        ]
        for i, (path, headers, status) in enumerate(cases):
            # Each accepted one is another notification, not a duplicate.
            doc["groupKey"] = f"case-{i}"
            body = json.dumps(doc).encode()
            for name, value in list(headers.items()):
                if name == "X-Grafana-Alerting-Signature" and value != "00" * 32:
                    headers[name] = grafana_signature(secret, body, headers.get("X-Grafana-Alerting-Timestamp"))
            got, answer_headers, answer = post(svc, path, body, headers)
            assert got == status, (path, headers, answer)
            if status == 401:
                assert answer_headers.get("WWW-Authenticate", "").startswith("Bearer"), answer_headers
        assert wait_until(lambda: len(peer.requests) == 4), peer.requests
        svc.wait_for(r"grafana: refused: no X-Grafana-Alerting-Signature\n")
        svc.wait_for(r"grafana: refused: X-Grafana-Alerting-Timestamp more than 5 minutes off\n")
        svc.wait_for(r"alertmanager: refused: no valid token")
        for text in (svc.stdout, svc.log_text()):
            assert TOKEN not in text and secret not in text
        # The intake's own path needs no token, as before.
        assert post(svc, "/", {"content": "plain", "groups": "db"})[0] == 200
        assert wait_until(lambda: len(peer.requests) == 5)


def head_only_answer(svc, path, headers):
    """What the relay answers to the head of a POST that announces a large
    body, none of which is sent; b"" when it closes without an answer."""
    lines = [f"POST {path} HTTP/1.1", f"Host: 127.0.0.1:{svc.port}", "Content-Type: application/json",
             f"Content-Length: {5 * 1024 * 1024}", *(f"{name}: {value}" for name, value in headers.items())]
    with socket.create_connection(("127.0.0.1", svc.port), timeout=PATIENCE) as conn:
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
        return answer


def test_a_missing_token_is_refused_from_the_head_before_the_body(service):
    """A large body posted without the token is answered 401 without being
    read, and the connection closes after the answer."""
    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc = service(relay_settings(peer, sourceToken=TOKEN, grafanaSigningSecret="grafana-signing-key"))
        for path, headers in [("/alertmanager", {}), ("/alertmanager/db", {"Authorization": "Bearer wrong"}),
                              ("/grafana", {"Authorization": "Basic dTp3cm9uZw=="}),
                              ("/grafana/db", {"Expect": "100-continue"})]:
            answer = head_only_answer(svc, path, headers)
            head, _, body = answer.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 401 "), (path, answer)
            assert b"\r\nConnection: close" in head and b'WWW-Authenticate: Bearer realm="kestrix-msg"' in head
            assert json.loads(body) == {"error": "no valid token: Authorization: Bearer TOKEN"}
        svc.wait_for(r"grafana: refused: no valid token", count=2)
        assert peer.requests == [] and "params error" not in svc.stdout

    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc = service(relay_settings(peer))
        good = notification([am_alert("HighCPU", "db1")])
        cases = [
            (b"not json", "body: not a JSON object"),
            ({"version": "4"}, "alerts: missing or not an array"),
            ({**good, "alerts": [1]}, "alerts[0]: not an object"),
            ({**good, "alerts": [{**am_alert("A", "x"), "labels": {"a": 1}}]}, "alerts[0].labels: not an object of strings"),
            ({**good, "alerts": [{**am_alert("A", "x"), "status": "pending"}]},
             'alerts[0].status: neither "firing" nor "resolved"'),
        ]
        for doc, reason in cases:
            status, headers, body = post(svc, "/grafana" if doc is cases[1][0] else "/alertmanager", doc)
            assert (status, json.loads(body)) == (400, {"error": reason})
            assert headers["Content-Type"] == "application/json"
        svc.wait_for(r"alertmanager: refused: alerts\[0\]\.labels: not an object of strings\n")
        svc.wait_for(r"grafana: refused: alerts: missing or not an array\n")
        # Another method on the path, and any other path, is the intake's as before.
        assert post(svc, "/alertmanagers", {"content": "x"})[0] == 200
        assert wait_until(lambda: len(peer.requests) == 1)
        assert "params error" not in svc.stdout and len(texts_to(peer, "DDKEY")) == 1


def test_silences_by_label_hold_back_alerts_before_grouping(service):
    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc, admin = with_admin(service, relay_settings(peer))
        for bad in ({"instance-name": "db2"}, {"instance": 2}, ["instance"]):
            status, answer = call(admin, "POST", "/api/silences", {"labels": bad, "minutes": 10})
            assert status == 400 and '"labels" must be an object of label names to texts' in answer["error"], answer
        silence = add(admin, labels={"instance": "db2", "severity": "critical"}, minutes=10, comment="db2 maintenance")
        assert [s.get("labels") for s in listed(admin)] == [{"instance": "db2", "severity": "critical"}]
        doc = notification([am_alert("HighCPU", "db1"), am_alert("HighCPU", "db2"),
                            am_alert("HighCPU", "db3", status="resolved")])
        assert post(svc, "/alertmanager/db", doc)[0] == 200
        (text,) = wait_until(lambda: texts_to(peer, "DDKEY-db"))
        assert text.startswith("[FIRING:1] HighCPU\n") and "db1" in text and "db2" not in text, text
        assert "[RESOLVED:1]" in text
        # Every alert held back: nothing is sent.
        only = notification([am_alert("HighCPU", "db2")], groupKey="other")
        assert post(svc, "/alertmanager/db", only)[0] == 200
        svc.wait_for(r"alertmanager: 1 firing, 0 resolved in group other → 0 messages\n")
        svc.wait_for(rf"silenced by {silence}: db2 maintenance\n", count=2)
        # A copy of the first notification is not relayed again.
        assert post(svc, "/alertmanager/db", doc)[0] == 200
        svc.wait_for("not relayed")
        # The intake's alerts carry no labels: such a silence never holds them.
        assert post(svc, "/", {"content": "instance=db2 severity=critical", "groups": "db"})[0] == 200
        assert wait_until(lambda: len(texts_to(peer, "DDKEY-db")) == 2)
        # The recent alerts show the message's source and the labels of each of its alerts.
        (entry,) = [e for e in alerts(admin) if e.get("source") == "alertmanager" and not e["silencedBy"]]
        assert entry["labels"] == [{**doc["alerts"][0]["labels"]}, {**doc["alerts"][2]["labels"]}], entry
        assert "source" not in [e for e in alerts(admin) if e["content"].startswith("instance=db2")][0]
        metrics = request(admin, "GET", "/metrics")[2].decode()
        for outcome, count in (("relayed", 1), ("silenced", 1), ("duplicate", 1)):
            series = f'kestrix_source_notifications_total{{outcome="{outcome}",source="alertmanager"}}'
            assert metric(metrics, series) == count, metrics


def test_a_notification_while_its_robot_is_paced_waits_and_each_alert_arrives_once(service):
    """Five intake alerts under way at a Feishu robot take its five sends a
    second: two notifications posted then are kept, answered, and go out
    once the pace allows, each alert in exactly one message."""
    from test_retries import HOOK, post_alert, spool_files

    gate = threading.Event()

    def respond(request):
        gate.wait(PATIENCE)
        return 200, b'{"code":0,"data":{},"msg":"success"}'

    busy = [f"busy-{i}" for i in range(5)]
    first = notification([am_alert("HighCPU", "db1"), am_alert("HighCPU", "db2")])
    second = notification([am_alert("HighCPU", "db3"), am_alert("HighCPU", "db4", status="resolved")],
                          groupKey="second")
    with RecordingPeer(respond=respond) as peer:
        svc = service({"fsWebhook": peer.url(HOOK), "retryMinutes": "60"})
        callers = [threading.Thread(target=post_alert, args=(svc, text)) for text in busy]
        for caller in callers:
            caller.start()
        try:
            assert wait_until(lambda: len(peer.requests) == len(busy)), svc.stdout
            assert post(svc, "/alertmanager", first)[0] == 200
            assert post(svc, "/alertmanager", second)[0] == 200
            svc.wait_for("feishu: rate limit reached, the alert waits in the spool for the robot's next message",
                         count=2)
            assert len(peer.requests) == len(busy)
        finally:
            gate.set()
            for caller in callers:
                caller.join(PATIENCE)
        summaries = [f"HighCPU on db{i}" for i in range(1, 5)]
        texts = lambda: [json.loads(r.body)["content"]["post"]["zh_cn"]["content"][0][0]["text"]  # noqa: E731
                         for r in list(peer.requests)]
        assert wait_until(lambda: all(any(s in t for t in texts()) for s in summaries)), svc.stdout
        assert wait_until(lambda: spool_files(svc) == []), svc.stdout
        for expected in summaries + busy:
            assert sum(t.count(expected) for t in texts()) == 1, (expected, texts())
        held = texts()[len(busy):]
        assert len(held) == 1 and "[FIRING:2] HighCPU" in held[0] and "[FIRING:1] HighCPU" in held[0], held


def test_check_config_lists_the_source_settings_but_never_the_secrets(tmp_path):
    from test_check_config import CLEAN, check

    code, out, problems = check(tmp_path, {**CLEAN, "sourceGroupsLabel": "team-name", "sourceLevelLabel": "2x",
                                           "sourceToken": TOKEN, "grafanaSigningSecret": "GRAFANAKEY"})
    assert code == 1
    assert ("alert sources: /alertmanager and /grafana; groups from the path, else label team-name, level from "
            "label 2x; token set; Grafana signature required") in out.splitlines(), out
    assert problems == ['sourceGroupsLabel "team-name" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)',
                        'sourceLevelLabel "2x" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)'], out
    assert TOKEN not in out and "GRAFANAKEY" not in out
    # Without them the report is as it was.
    code, out, problems = check(tmp_path, CLEAN)
    assert code == 0 and "alert sources" not in out, out


def test_two_relays_of_a_cluster_relay_a_pairs_notification_once(relays, postgres):
    with RecordingPeer(body=DINGTALK_OK) as peer:
        a, b = relays(relay_settings(peer, clusterDatabase=postgres.create_database()))
        doc = notification([am_alert("HighCPU", "db1"), am_alert("HighCPU", "db2")])
        assert post(a, "/alertmanager/db", doc)[0] == 200
        assert post(b, "/alertmanager/db", doc)[0] == 200
        b.wait_for(r"alertmanager: duplicate of a notification taken at [\d-]+ [\d:]+, not relayed\n")
        assert len(texts_to(peer, "DDKEY-db")) == 1
        # Another notification of the group (one alert resolved) is new.
        doc["alerts"][1] = am_alert("HighCPU", "db2", status="resolved")
        assert post(b, "/alertmanager/db", doc)[0] == 200
        assert wait_until(lambda: len(texts_to(peer, "DDKEY-db")) == 2)


# A source's message that fails for now is kept with its alerts: the retry,
# from ./spool/ or from the cluster's database, sends the rich document of
# the first attempt, not one made from the message's text.
@pytest.mark.parametrize("cluster", [False, True], ids=["spool", "cluster"])
def test_a_retry_of_a_source_message_sends_the_document_of_the_first_attempt(service, postgres, cluster):
    answers = [(500, b"busy")]

    def respond(request):
        return answers.pop() if answers else (200, DINGTALK_OK)

    with RecordingPeer(respond=respond) as peer:
        more = {"clusterDatabase": postgres.create_database()} if cluster else {}
        svc = service(relay_settings(peer, ddFormat="rich", **{"ddFormat.db": "rich"}, retryMinutes="60",
                                     retryBaseSeconds="1", serverCheckTask="no", **more))
        doc = notification([am_alert("HighCPU", "db1"), am_alert("HighCPU", "db2", status="resolved")])
        assert post(svc, "/alertmanager/db", doc)[0] == 200
        assert wait_until(lambda: len(peer.requests) == 2), svc.stdout
        first, retry = (json.loads(r.body) for r in peer.requests)
        assert first["msgtype"] == "markdown", first
        assert retry == first
        assert "db2" in first["markdown"]["text"], first
