"""The recent alerts, the status and the test send on the admin port's
API: each alert with what became of it at each destination, newest first,
its text cut at 4 KiB on a character boundary; a retry updating the entry
of its alert; the limit's rules; the status of every destination; and the
test send through the running settings."""

import datetime
import http.client
import json
import re
import subprocess
import threading

from conftest import BIN, PATIENCE, wait_until
from peers import RecordingPeer
from test_admin_port import with_admin
from test_chat_channels import base_url, post_alert

HOOK = "/open-apis/bot/v2/hook/FSHOOK"
FEISHU_OK = b'{"code":0,"data":{},"msg":"success"}'
DINGTALK_OK = b'{"errcode":0,"errmsg":"ok"}'
DINGTALK_REFUSED = b'{"errcode":300001,"errmsg":"token is not exist"}'
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}$")
CHANGES = {"Content-Type": "application/json", "X-Requested-With": "kestrix-console"}


def api(port, method, path, body=None):
    """(status, decoded JSON) of one console request."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body, ensure_ascii=False).encode()
        conn.request(method, path, body=data, headers=CHANGES if method == "POST" else {})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read() or b"null")
    finally:
        conn.close()


def alerts(port, query=""):
    status, doc = api(port, "GET", "/api/alerts" + query)
    assert status == 200, doc
    return doc["alerts"]


def outcomes(entry):
    return {(d["kind"], d["name"]): (d["outcome"], d["attempts"]) for d in entry["deliveries"]}


class Platforms:
    """One peer for both robots: the DingTalk robots by their token
    ("DDKEY" the default one, "DDKEY-db" the one named db), the Feishu bot
    by its hook. Feishu answers 500 while `feishu_failing` is set."""

    def __init__(self, dingtalk_db=DINGTALK_REFUSED):
        self.dingtalk_db = dingtalk_db
        self.feishu_failing = False
        self.lock = threading.Lock()

    def __call__(self, request):
        if request.path.startswith(HOOK):
            with self.lock:
                return (500, b"busy") if self.feishu_failing else (200, FEISHU_OK)
        if "access_token=DDKEY-db" in request.path:
            return 200, self.dingtalk_db
        return 200, DINGTALK_OK


def settings_for(peer, **more):
    return {"ddApiUrl": base_url(peer), "ddAccessToken": "DDKEY", "ddAccessToken.db": "DDKEY-db",
            "fsWebhook": peer.url(HOOK), **more}


def test_alerts_are_listed_newest_first_with_each_destinations_outcome(service):
    with RecordingPeer(respond=Platforms()) as peer:
        svc, admin = with_admin(service, settings_for(peer))
        assert alerts(admin) == []
        post_alert(svc, {"content": "磁盘已满 disk full", "toUser": "ops", "groups": "db", "warnLevel": "3"})
        post_alert(svc, {"content": "second"})
        long_text = "告" * 2000  # 6,000 bytes
        post_alert(svc, {"content": long_text})
        listed = alerts(admin)
        assert [a["content"][:2] for a in listed] == ["告告", "se", "磁盘"]
        cut, second, first = listed
        # The text is cut at 4 KiB on a character boundary: 1,365 characters
        # of three bytes each.
        assert cut["truncated"] is True and cut["content"] == "告" * 1365
        assert second["truncated"] is False
        assert first == {**first, "content": "磁盘已满 disk full", "toUser": "ops", "groups": "db",
                         "warnLevel": "3", "truncated": False, "silencedBy": None}
        assert RFC3339.match(first["received"]), first["received"]
        received = datetime.datetime.fromisoformat(first["received"])
        now = datetime.datetime.now(datetime.timezone.utc)
        assert abs((now - received).total_seconds()) < 3600
        assert len({a["id"] for a in listed}) == 3
        # The alert's group reaches the robot named db, which refuses it.
        assert outcomes(first) == {("dingtalk", ""): ("delivered", 1), ("dingtalk", "db"): ("refused", 1),
                                   ("feishu", ""): ("delivered", 1)}
        refused = [d for d in first["deliveries"] if d["name"] == "db"][0]
        assert "token is not exist" in refused["reason"]


def test_a_retry_updates_the_entry_of_its_alert(service):
    platforms = Platforms(dingtalk_db=DINGTALK_OK)
    platforms.feishu_failing = True
    with RecordingPeer(respond=platforms) as peer:
        settings = settings_for(peer, retryMinutes="60", retryBaseSeconds="1")
        svc, admin = with_admin(service, settings)
        post_alert(svc, {"content": "disk full"})
        post_alert(svc, {"content": "bystander"})

        def feishu_of(content):
            entry = [a for a in alerts(admin) if a["content"] == content][0]
            return outcomes(entry)[("feishu", "")]

        # Kept for retries after its first attempt, then tried again.
        assert feishu_of("disk full")[0] == "pending_retry"
        assert wait_until(lambda: feishu_of("disk full")[1] >= 2), alerts(admin)
        assert feishu_of("disk full")[0] == "pending_retry"
        status = api(admin, "GET", "/api/status")[1]
        feishu = [d for d in status["destinations"] if d["kind"] == "feishu"][0]
        assert feishu["pending"] >= 1 and status["pending"] >= 1, status
        with platforms.lock:
            platforms.feishu_failing = False
        assert wait_until(lambda: feishu_of("disk full")[0] == "delivered"), alerts(admin)
        assert feishu_of("disk full")[1] >= 3
        assert wait_until(lambda: feishu_of("bystander")[0] == "delivered"), alerts(admin)
        entry = [a for a in alerts(admin) if a["content"] == "disk full"][0]
        assert outcomes(entry)[("dingtalk", "")] == ("delivered", 1), "the other destinations stay as they were"
        assert wait_until(lambda: api(admin, "GET", "/api/status")[1]["pending"] == 0)


def test_the_limit_takes_the_newest_and_a_bad_one_is_refused(service):
    with RecordingPeer(respond=Platforms(dingtalk_db=DINGTALK_OK)) as peer:
        svc, admin = with_admin(service, settings_for(peer))
        for i in range(3):
            post_alert(svc, {"content": f"alert {i}"})
        assert [a["content"] for a in alerts(admin, "?limit=2")] == ["alert 2", "alert 1"]
        for query in ("", "?limit=", "?limit=1000", "?other=1"):
            assert [a["content"] for a in alerts(admin, query)] == ["alert 2", "alert 1", "alert 0"], query
        for bad in ("0", "1001", "-1", "abc", "1.5", "+2", "2x", "99999999999999999999999"):
            status, doc = api(admin, "GET", "/api/alerts?limit=" + bad)
            assert status == 400 and "limit" in doc["error"], (bad, status, doc)
        assert api(admin, "POST", "/api/alerts", {})[0] == 405


def test_status_names_the_version_times_and_every_destination(service):
    version = subprocess.run([str(BIN), "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]
    with RecordingPeer(respond=Platforms()) as peer:
        svc, admin = with_admin(service, settings_for(peer))
        status, doc = api(admin, "GET", "/api/status")
        assert status == 200
        assert doc["version"] == version
        assert RFC3339.match(doc["started"]) and RFC3339.match(doc["settingsLoaded"]), doc
        assert (doc["pending"], doc["silences"]) == (0, 0)
        assert doc["destinations"] == [
            {"kind": "dingtalk", "name": "", "on": True, "pending": 0, "lastOutcome": None, "lastAt": None},
            {"kind": "dingtalk", "name": "db", "on": True, "pending": 0, "lastOutcome": None, "lastAt": None},
            {"kind": "feishu", "name": "", "on": True, "pending": 0, "lastOutcome": None, "lastAt": None},
        ]
        post_alert(svc, {"content": "disk full", "groups": "db"})
        last = {(d["kind"], d["name"]): d for d in api(admin, "GET", "/api/status")[1]["destinations"]}
        assert {key: d["lastOutcome"] for key, d in last.items()} == {
            ("dingtalk", ""): "delivered", ("dingtalk", "db"): "refused", ("feishu", ""): "delivered"}
        assert all(RFC3339.match(d["lastAt"]) for d in last.values()), last


def test_test_send_reports_each_destination_and_refuses_a_bad_body(service):
    with RecordingPeer(respond=Platforms()) as peer:
        svc, admin = with_admin(service, settings_for(peer))
        status, doc = api(admin, "POST", "/api/test-send", {"text": "测试 test"})
        assert status == 200, doc
        results = {(r["kind"], r["name"]): r for r in doc["results"]}
        assert [(r["kind"], r["name"], r["outcome"]) for r in doc["results"]] == [
            ("dingtalk", "", "delivered"), ("dingtalk", "db", "refused"), ("feishu", "", "delivered")]
        assert "token is not exist" in results[("dingtalk", "db")]["reason"]
        assert results[("feishu", "")]["reason"] == ""
        assert len(peer.requests) == 3
        assert all("测试 test" in r.body.decode() for r in peer.requests)
        assert alerts(admin) == [], "a test send is no alert"
        for body, named in [(b"[]", "JSON object"), (b"{", "JSON object"), ({"text": "x", "to": "y"}, "to"),
                            ({}, "text"), ({"text": 7}, "text"), ({"text": ""}, "text")]:
            status, doc = api(admin, "POST", "/api/test-send", body)
            assert status == 400 and named in doc["error"], (body, status, doc)
        assert len(peer.requests) == 3, "a refused request sends nothing"
