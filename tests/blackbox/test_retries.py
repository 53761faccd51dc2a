"""Deliveries that failed for now, seen from outside: without retryMinutes
one attempt exactly as before; with it, kept in ./spool/ and tried again
until the platform takes them, across a SIGKILL; robots paced to their
platform's rate with waiting texts merged; damaged or unwritable spools."""

import json
import re
import signal
import threading
import time
import urllib.request

import pytest

from conftest import free_port, wait_until
from peers import RecordingPeer
from test_admin_port import metric, request, with_admin

HOOK = "/open-apis/bot/v2/hook/HOOK"
STAMP = r"\[kestrix-msg\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.]+\.cpp:\d+: "
FEISHU_OK = b'{"code":0,"data":{},"msg":"success"}'
DINGTALK_OK = b'{"errcode":0,"errmsg":"ok"}'


def post_alert(svc, content):
    body = json.dumps({"content": content}, ensure_ascii=False).encode()
    req = urllib.request.Request(svc.url("/"), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=60) as resp:
        assert (resp.status, resp.read()) == (200, b"")


def feishu_document(text):
    return ('{"msg_type":"post","content":{"post":{"zh_cn":{"title":"KESTRIX监测告警",'
            '"content":[[{"tag":"text","text":"' + text + '"}]]}}}}').encode()


def spool_files(svc):
    spool = svc.workdir / "spool"
    return sorted(p.name for p in spool.iterdir() if p.is_file()) if spool.exists() else []


def messages(console):
    """The console's lines without their time and source location."""
    return [re.sub(STAMP, "", line) for line in console.splitlines()]


class Answers:
    """A peer's answers: 500 for the first `failures` requests (or while
    `failing` is set), then `ok`; records when each request arrived."""

    def __init__(self, ok, failures=0, failing=False):
        self.ok, self.failures, self.failing = ok, failures, failing
        self.times = []
        self.lock = threading.Lock()

    def __call__(self, request):
        with self.lock:
            self.times.append(time.monotonic())
            if self.failing or len(self.times) <= self.failures:
                return 500, b"busy"
            return 200, self.ok


@pytest.mark.parametrize("value", [None, "", "0", "1.5"])
def test_without_the_setting_one_attempt_exactly_as_before(service, tmp_path, value):
    runs = {}
    for name, setting in (("absent", None), ("given", value)):
        workdir = tmp_path / name
        workdir.mkdir()
        with RecordingPeer(respond=Answers(FEISHU_OK, failing=True)) as peer:
            settings = {"fsWebhook": peer.url(HOOK), "retryBaseSeconds": "1"}
            if setting is not None:
                settings["retryMinutes"] = setting
            svc = service(settings, start=False)
            svc.workdir = workdir
            svc.start()
            post_alert(svc, "disk full")
            svc.wait_for("message send result: busy")
            time.sleep(3)  # retries, were they on, would come after 1 s
            assert [r.body for r in peer.requests] == [feishu_document("disk full")]
            assert not (workdir / "spool").exists()
            runs[name] = messages(svc.stdout)
            svc.stop()
    if value == "1.5":
        line = "retryMinutes is not a whole number, deliveries are not retried: 1.5"
        assert runs["given"].count(line) == 1
        runs["given"].remove(line)
    assert runs["given"] == runs["absent"]


def test_feishu_answering_500_twice_gets_the_text_after_the_retries(service):
    answers = Answers(FEISHU_OK, failures=2)
    with RecordingPeer(respond=answers) as peer:
        svc = service({"fsWebhook": peer.url(HOOK), "retryMinutes": "60", "retryBaseSeconds": "2"})
        post_alert(svc, "磁盘 \"/data\" 已满")
        # Kept before the answer; the first retry comes 2 s later.
        assert len(spool_files(svc)) == 1
        assert wait_until(lambda: len(peer.requests) >= 3, 60), svc.stdout
        assert wait_until(lambda: spool_files(svc) == [], 30), svc.stdout
        assert [r.body for r in peer.requests] == [feishu_document('磁盘 \\"/data\\" 已满')] * 3
        # The spool may empty before the last line has come through the pipe.
        delivered = "message send result: " + FEISHU_OK.decode()
        assert wait_until(lambda: delivered in messages(svc.stdout), 30), svc.stdout
        out = messages(svc.stdout)
        at = out.index("feishu: failed for now, kept in the spool for retries")
        assert out[at - 1] == "message send result: busy"
        tail = out[at + 1:]
        assert tail[:4] == ["feishu: attempt 2 from the spool", "message send result: busy",
                            "feishu: attempt 3 from the spool", delivered]
        time.sleep(3)  # nothing more once delivered
        assert len(peer.requests) == 3


def pending_metric(admin):
    return metric(request(admin, "GET", "/metrics")[2].decode(), "kestrix_pending_deliveries")


def test_delivery_pending_at_sigkill_is_delivered_once_after_restart(service, tmp_path):
    answers = Answers(FEISHU_OK, failing=True)
    with RecordingPeer(respond=answers) as peer:
        settings = {"fsWebhook": peer.url(HOOK), "retryMinutes": "60", "retryBaseSeconds": "300"}
        first, admin = with_admin(service, settings)
        post_alert(first, "host db-1 down")
        [pending] = spool_files(first)
        assert pending.endswith("-feishu.json")
        assert pending_metric(admin) == 1
        first.proc.send_signal(signal.SIGKILL)
        first.wait_exit()
        answers.failing = False
        second, admin = with_admin(service, settings)
        assert wait_until(lambda: len(peer.requests) == 2 and spool_files(second) == [], 60), second.stdout
        second.wait_for("spool: 1 pending deliveries resume")
        second.wait_for("feishu: attempt 2 from the spool")
        assert wait_until(lambda: pending_metric(admin) == 0)
        time.sleep(3)
        assert [r.body for r in peer.requests] == [feishu_document("host db-1 down")] * 2


def alert_texts(body):
    """The alert texts one DingTalk message carries."""
    content = json.loads(body)["text"]["content"]
    m = re.match(r"\[(\d+) alerts\]\n", content)
    if not m:
        return [content]
    texts = content[m.end():].split("\n\n")
    assert len(texts) == int(m.group(1))
    return texts


def test_storm_of_30_reaches_dingtalk_paced_and_merged_each_text_once(service):
    answers = Answers(DINGTALK_OK)
    # About 2,900 bytes each: ten do not fit in one message.
    texts = [f"告警 {i:02d} " + "磁盘使用率过高，" * 120 for i in range(30)]
    with RecordingPeer(respond=answers) as peer:
        svc = service({"ddAccessToken": "DDTOKEN", "ddApiUrl": peer.url("").rstrip("/"), "retryMinutes": "60"})
        for text in texts:
            post_alert(svc, text)
        assert wait_until(lambda: sum(len(alert_texts(r.body)) for r in list(peer.requests)) >= 30, 180), \
            svc.stdout
        time.sleep(2)
        bodies = [r.body for r in peer.requests]
        received = [t for body in bodies for t in alert_texts(body)]
        assert sorted(received) == sorted(texts), "every text exactly once"
        assert received == texts, "oldest first"
        assert all(len(body) <= 20000 for body in bodies)
        assert len(bodies) < 30, "the waiting texts were merged"
        times = answers.times
        assert all(times[i + 20] - times[i] >= 60 for i in range(len(times) - 20)), times
        assert spool_files(svc) == []
        svc.wait_for("dingtalk: rate limit reached, the alert waits in the spool for the robot's next message",
                     count=10)


def test_damaged_spool_file_is_set_aside_and_the_service_starts(service, tmp_path):
    (tmp_path / "spool").mkdir()
    (tmp_path / "spool" / "1765000000000-000001-feishu.json").write_bytes(b'{"version":1,"channel":"feishu"')
    (tmp_path / "spool" / "notes.txt").write_text("not a record")
    with RecordingPeer(respond=Answers(FEISHU_OK)) as peer:
        svc = service({"fsWebhook": peer.url(HOOK), "retryMinutes": "60"})
        assert sorted(p.name for p in (tmp_path / "spool" / "bad").iterdir()) == [
            "1765000000000-000001-feishu.json", "notes.txt"]
        assert spool_files(svc) == []
        svc.wait_for(r"spool: 1765000000000-000001-feishu\.json cannot be used \(not a JSON document\), "
                     r"moved to \./spool/bad")
        post_alert(svc, "still relaying")
        assert [r.body for r in peer.requests] == [feishu_document("still relaying")]


def test_unwritable_spool_is_one_line_per_alert_and_nothing_else_changes(service, tmp_path):
    (tmp_path / "spool").write_text("a file where the folder should be")
    with RecordingPeer(respond=Answers(FEISHU_OK, failing=True)) as peer:
        svc = service({"fsWebhook": peer.url(HOOK), "retryMinutes": "60", "retryBaseSeconds": "1"})
        post_alert(svc, "one")
        post_alert(svc, "two")
        lines = svc.wait_for(r"spool: cannot keep this alert for retries \(feishu\), it is not retried: mkdir "
                             r"\./spool: .*", count=2)
        time.sleep(3)
        assert len(lines) == 2
        assert [r.body for r in peer.requests] == [feishu_document("one"), feishu_document("two")]
        assert (tmp_path / "spool").read_text() == "a file where the folder should be"


def feishu_texts(body):
    """The alert texts one Feishu message carries."""
    content = json.loads(body)["content"]["post"]["zh_cn"]["content"][0][0]["text"]
    m = re.match(r"\[(\d+) alerts\]\n", content)
    return content[m.end():].split("\n\n") if m else [content]


def test_unwritable_spool_holds_back_robot_texts_in_memory_until_the_allowance(service, tmp_path):
    # A storm beyond the bot's 5 a second: the texts held back cannot be
    # written to the spool, and wait in memory for the bot's next message.
    (tmp_path / "spool").write_text("a file where the folder should be")
    texts = [f"held-{i:02d}" for i in range(15)]
    with RecordingPeer(respond=Answers(FEISHU_OK)) as peer:
        svc = service({"fsWebhook": peer.url(HOOK), "retryMinutes": "60"})
        callers = [threading.Thread(target=post_alert, args=(svc, text)) for text in texts]
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join(90)
        received = lambda: [t for r in list(peer.requests) for t in feishu_texts(r.body)]  # noqa: E731
        assert wait_until(lambda: sorted(received()) == texts, 60), svc.stdout
        svc.wait_for(r"feishu: rate limit reached, the spool cannot be written \(mkdir \./spool: Not a directory\), "
                     r"the alert waits in memory for the robot's next message; a restart loses it")
        assert "not retried" not in svc.stdout
        assert (tmp_path / "spool").read_text() == "a file where the folder should be"


def test_unreachable_server_alert_is_retried_like_any_other(service):
    # Under a clock 60 times faster, the check runs 5 s after start.
    from test_server_watch import faked
    answers = Answers(FEISHU_OK, failures=1)
    with RecordingPeer(respond=answers) as peer:
        svc = service({"serverUrl": f"http://127.0.0.1:{free_port()}", "fsWebhook": peer.url(HOOK),
                       "retryMinutes": "60"}, **faked("+0 x60"))
        assert wait_until(lambda: len(peer.requests) >= 2, 60), svc.stdout
        assert wait_until(lambda: spool_files(svc) == [], 30), svc.stdout
        assert [r.body for r in peer.requests[:2]] == [feishu_document("检测到kestrix-server服务无法访问，请检查")] * 2
        out = messages(svc.stdout)
        assert "feishu: failed for now, kept in the spool for retries" in out
        assert "feishu: attempt 2 from the spool" in out


def test_wecom_token_refused_for_the_rate_is_retried_and_one_token_serves_the_storm(service, test_ca):
    """A token answer of 45009 sends nothing and keeps the alert for a
    retry; the token that comes then serves every later alert."""
    from test_chat_channels import base_url, https_peer
    lock = threading.Lock()
    tokens, sends = [], []

    def respond(request):
        with lock:
            if request.path.startswith("/cgi-bin/gettoken"):
                tokens.append(request.path)
                if len(tokens) == 1:
                    return 200, b'{"errcode":45009,"errmsg":"api freq out of limit"}'
                return 200, b'{"errcode":0,"errmsg":"ok","access_token":"TOKEN-XYZ","expires_in":7200}'
            sends.append((request.path, json.loads(request.body)["text"]["content"]))
            if request.path.endswith("access_token="):
                return 200, b'{"errcode":41001,"errmsg":"access_token missing"}'
            return 200, b'{"errcode":0,"errmsg":"ok"}'

    with https_peer(test_ca, respond=respond) as peer:
        svc = service({"cropID": "CORPID", "secret": "APPSECRET", "appID": "7", "wecomApiUrl": base_url(peer),
                       "retryMinutes": "60", "retryBaseSeconds": "1"}, env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, "one")
        assert sends == [] and len(spool_files(svc)) == 1, svc.stdout
        assert wait_until(lambda: len(sends) == 1 and spool_files(svc) == []), svc.stdout
        for text in ("two", "three", "four"):
            post_alert(svc, text)
        with lock:
            assert [content for _, content in sends] == ["one", "two", "three", "four"]
            assert {path for path, _ in sends} == {"/cgi-bin/message/send?access_token=TOKEN-XYZ"}
            assert len(tokens) == 2
        out = messages(svc.stdout)
        assert "gettoken failed: HTTP 200, code 45009: api freq out of limit" in out
        assert "wecom_app: failed for now, kept in the spool for retries" in out
        assert "APPSECRET" not in svc.stdout and "TOKEN-XYZ" not in svc.stdout


def test_with_retries_off_one_line_counts_the_deliveries_left_in_the_spool(service, tmp_path):
    spool = tmp_path / "spool"
    (spool / "orphaned").mkdir(parents=True)
    names = ["1765000000000-000001-feishu.json", "1765000000000-000002-dingtalk.db.json"]
    for name in names:
        (spool / name).write_text('{"version":1}')
    svc = service({"fsWebhook": "http://127.0.0.1:9/hook"})
    svc.wait_for(r"spool: 2 pending deliveries left in \./spool/ are not sent: retries are off "
                 r"\(retryMinutes is not set\)")
    assert sorted(p.name for p in spool.iterdir()) == sorted(names + ["orphaned"]), "nothing is touched"
