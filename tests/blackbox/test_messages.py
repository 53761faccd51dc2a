"""Rich message formats, colours, templates and the preview, seen from
outside: each chat kind's peer receives its rich document (mentions in the
DingTalk markdown's "at" and text, the Feishu card's header red for a
critical alert), a template renders the message, a broken template stops a
start and a reload, and the preview shows the documents the peers then
receive."""

import http.client
import json
import subprocess
import urllib.parse

import pytest

from conftest import BIN, PATIENCE
from peers import RecordingPeer
from test_admin_port import with_admin
from test_chat_channels import base_url, post_alert
from test_reload import CHANGES, post_reload

HOOK = "/open-apis/bot/v2/hook/FSHOOK"
ALERT = {"content": "Disk full\nhost \"db1\" at 95%", "warnLevel": "critical", "groups": "ops"}


def platform(request):
    """Answers each platform's request as that platform does."""
    path = urllib.parse.urlsplit(request.path).path
    if path == "/cgi-bin/gettoken":
        return 200, b'{"errcode":0,"errmsg":"ok","access_token":"TOKEN","expires_in":7200}'
    if path.startswith(HOOK):
        return 200, b'{"code":0,"data":{},"msg":"success"}'
    return 200, b'{"errcode":0,"errmsg":"ok"}'


def rich_settings(peer, **more):
    return {"ddApiUrl": base_url(peer), "wecomApiUrl": base_url(peer), "serverCheckTask": "no",
            "cropID": "corp", "secret": "appsecret", "appID": "1000002", "userID": "ops",
            "qywxAccessToken": "WXKEY", "ddAccessToken": "DDKEY", "fsWebhook": peer.url(HOOK),
            "ddAtMobiles": "13800000000", "fsAtUserIds": "ou_1",
            "appFormat": "rich", "qywxFormat": "rich", "ddFormat": "rich", "fsFormat": "rich", **more}


def received(peer):
    """The documents the peer received, by kind (the token requests left out)."""
    out = {}
    for req in list(peer.requests):
        path = urllib.parse.urlsplit(req.path).path
        kind = {"/cgi-bin/message/send": "wecom_app", "/cgi-bin/webhook/send": "wecom_robot",
                "/robot/send": "dingtalk"}.get(path, "feishu" if path.startswith(HOOK) else None)
        if kind:
            out[kind] = req.body.decode()
    return out


def preview(workdir, alert):
    done = subprocess.run([str(BIN), "--preview"], cwd=workdir, input=json.dumps(alert).encode(),
                          capture_output=True, timeout=PATIENCE)
    assert done.returncode == 0, done.stderr
    out, label = {}, None
    for line in done.stdout.decode().splitlines():
        if line.startswith("--- "):
            label = line[4:]
        else:
            out[label] = out.get(label, "") + line
    return out


def intake_documents(docs):
    dd = json.loads(docs["dingtalk"])
    assert dd["msgtype"] == "markdown" and dd["markdown"]["title"] == "Disk full"
    assert dd["markdown"]["text"] == '### Disk full\n\nhost "db1" at 95%\n\n@13800000000'
    assert dd["at"] == {"atMobiles": ["13800000000"], "isAtAll": False}

    card = json.loads(docs["feishu"])
    assert card["msg_type"] == "interactive"
    assert card["card"]["header"] == {"title": {"tag": "plain_text", "content": "Disk full"},
                                      "template": "red"}
    assert card["card"]["elements"] == [{"tag": "markdown",
                                         "content": 'host "db1" at 95%\n<at id=ou_1></at>'}]

    robot = json.loads(docs["wecom_robot"])
    assert robot == {"msgtype": "markdown", "markdown": {
        "content": '### Disk full\n<font color="warning">critical</font>\nhost "db1" at 95%'}}

    app = json.loads(docs["wecom_app"])
    assert app["msgtype"] == "markdown" and app["agentid"] == 1000002 and app["touser"] == "ops"
    assert app["markdown"]["content"] == '### Disk full\nhost "db1" at 95%'


def am_alert(instance, status):
    return {"status": status, "labels": {"alertname": "HighCPU", "instance": instance, "severity": "critical"},
            "annotations": {"summary": f"CPU high on {instance}"}, "startsAt": "2026-12-18T02:00:00Z",
            "endsAt": "0001-01-01T00:00:00Z" if status == "firing" else "2026-12-18T02:05:00Z",
            "generatorURL": "http://prom:9090/graph", "fingerprint": f"fp-{instance}"}


def am_notification(*alerts):
    """A notification as Alertmanager posts it to a webhook receiver."""
    return {"receiver": "relay", "status": "firing" if any(a["status"] == "firing" for a in alerts) else "resolved",
            "alerts": list(alerts), "groupLabels": {"alertname": "HighCPU"},
            "commonLabels": {"alertname": "HighCPU", "severity": "critical"}, "commonAnnotations": {},
            "externalURL": "http://am:9093", "version": "4", "groupKey": '{}:{alertname="HighCPU"}',
            "truncatedAlerts": 0}


def firing_documents(docs):
    dd = json.loads(docs["dingtalk"])
    assert dd["markdown"]["title"] == "[FIRING:1] HighCPU" and "CPU high on db1" in dd["markdown"]["text"]
    assert "Resolved at 2026-12-18" in dd["markdown"]["text"] and dd["markdown"]["text"].endswith("\n\n@13800000000")
    assert dd["at"] == {"atMobiles": ["13800000000"], "isAtAll": False}
    card = json.loads(docs["feishu"])["card"]
    assert card["header"]["template"] == "red" and "<at id=ou_1></at>" in card["elements"][0]["content"]
    assert json.loads(docs["wecom_robot"])["markdown"]["content"].startswith(
        '### [FIRING:1] HighCPU\n<font color="warning">critical</font>\n')


def resolved_documents(docs):
    dd = json.loads(docs["dingtalk"])
    assert dd["markdown"]["title"] == "[RESOLVED:1] HighCPU" and "@13800000000" not in dd["markdown"]["text"]
    assert dd["at"] == {"isAtAll": False}, dd
    card = json.loads(docs["feishu"])["card"]
    assert card["header"]["template"] == "green" and "<at" not in card["elements"][0]["content"]
    assert '<font color="info">' in json.loads(docs["wecom_robot"])["markdown"]["content"]


# A document, the path it is posted to, and what the documents it makes hold.
DOCUMENTS = {
    "intake alert": (ALERT, "/", intake_documents),
    "alertmanager firing": (am_notification(am_alert("db1", "firing"), am_alert("db2", "resolved")),
                            "/alertmanager", firing_documents),
    "alertmanager resolved": (am_notification(am_alert("db2", "resolved")), "/alertmanager", resolved_documents),
}


def post_document(svc, path, doc):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=PATIENCE)
    try:
        headers = {"Content-Type": "application/json", "User-Agent": "Alertmanager/0.25.0"}
        conn.request("POST", path, body=json.dumps(doc, ensure_ascii=False).encode(), headers=headers)
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"")
    finally:
        conn.close()


@pytest.mark.parametrize("case", list(DOCUMENTS))
def test_each_kind_receives_its_rich_document_and_preview_shows_it(service, case):
    doc, path, check = DOCUMENTS[case]
    with RecordingPeer(respond=platform) as peer:
        svc, admin = with_admin(service, rich_settings(peer))
        shown = preview(svc.workdir, doc)
        post_document(svc, path, doc)
        docs = received(peer)
        assert set(docs) == {"wecom_app", "wecom_robot", "dingtalk", "feishu"}, docs
        # The preview shows what each peer then receives, byte for byte.
        assert shown == docs
        check(docs)

        # The console answers the same documents.
        conn = http.client.HTTPConnection("127.0.0.1", admin, timeout=PATIENCE)
        try:
            conn.request("POST", "/api/preview", body=json.dumps(doc).encode(), headers=CHANGES)
            resp = conn.getresponse()
            status, answer = resp.status, json.loads(resp.read())
        finally:
            conn.close()
        assert status == 200, answer
        assert {d["channel"]: d["document"] for d in answer["deliveries"]} == \
            {kind: json.loads(doc) for kind, doc in docs.items()}
        assert all(d["destination"] == "" for d in answer["deliveries"])
        assert len(peer.requests) == 5, "the previews sent nothing"


def test_a_named_destination_takes_its_own_format_and_template(service):
    with RecordingPeer(respond=platform) as peer:
        settings = {"ddApiUrl": base_url(peer), "serverCheckTask": "no", "ddAccessToken": "DDKEY",
                    "ddAccessToken.db": "DDKEY-db", "ddFormat.db": "rich", "groups.db": "db",
                    "ddAtAll": "no", "ddAtAll.db": "no", "messageTemplate.db": "db.mustache"}
        svc = service(settings, start=False)
        (svc.workdir / "db.mustache").write_text("[{{level}}] {{{content}}}\nteam: {{groups}}\n")
        svc.start()
        post_alert(svc, {"content": "slow queries", "warnLevel": "warning", "groups": "db"})
        by_token = {urllib.parse.parse_qs(urllib.parse.urlsplit(r.path).query)["access_token"][0]:
                    json.loads(r.body) for r in peer.requests}
        assert by_token["DDKEY"] == {"msgtype": "text", "at": {"isAtAll": False},
                                     "text": {"content": "slow queries"}}
        assert by_token["DDKEY-db"]["markdown"] == {"title": "[warning] slow queries",
                                                    "text": "### [warning] slow queries\n\nteam: db"}


def test_a_broken_template_stops_the_start_and_a_reload_keeps_the_old_one(service):
    with RecordingPeer(respond=platform) as peer:
        settings = {"ddApiUrl": base_url(peer), "serverCheckTask": "no", "ddAccessToken": "DDKEY",
                    "ddAtAll": "no", "messageTemplate": "t.mustache"}
        svc = service(settings, start=False)
        template = svc.workdir / "t.mustache"
        template.write_text("old: {{{content}}}\n{{#x}}")
        svc.start(wait=False)
        assert svc.wait_exit() == 1
        lines = [line for line in svc.stdout.splitlines() if "t.mustache" in line]
        assert len(lines) == 1 and 'line 2, column 1: Unclosed section "x"' in lines[0], svc.stdout

        template.write_text("old: {{{content}}}\n")
        svc, admin = with_admin(service, settings)
        template.write_text("new: {{content}\n")
        status, body = post_reload(admin)
        assert status == 400 and any("t.mustache: line 1, column 6: Unclosed tag" in p
                                     for p in body["problems"]), body
        post_alert(svc, {"content": "disk"})
        assert json.loads(peer.requests[-1].body)["text"]["content"] == "old: disk"


def test_check_config_reports_formats_colours_templates_and_the_robot_note(tmp_path):
    from test_check_config import check
    (tmp_path / "ok.mustache").write_text("{{content}}\n")
    (tmp_path / "bad.mustache").write_text("{{#a}}\n")
    rc, out = check(tmp_path, {"qywxAccessToken": "WX", "qywxFormat": "rich", "qywxMentionedMobiles": "138",
                               "ddAccessToken": "DD", "ddFormat": "fancy", "levelColours": "critical:pink",
                               "messageTemplate": "ok.mustache", "messageTemplate.db": "bad.mustache"})[:2]
    assert rc == 1
    assert 'problem: ddFormat "fancy" is not a format: text or rich' in out
    assert 'problem: levelColours: "pink" for critical is not a colour the Feishu card knows' in out
    assert 'problem: message template bad.mustache: line 1, column 1: Unclosed section "a"' in out
    assert out.count("markdown cannot mention mobile numbers") == 1


def test_rich_mail_adds_an_escaped_html_part_beside_the_text(service, test_ca):
    import email
    from test_mail import MailPeer, listening, mail_service
    from conftest import server_ssl_context
    sock = listening("127.0.0.1", 0)
    implicit = server_ssl_context(test_ca["cert"], test_ca["key"])
    with MailPeer(sock, implicit=implicit, auth_require_tls=False) as peer:
        svc = mail_service(service, test_ca, "127.0.0.1", peer.port, mailFormat="rich")
        post_alert(svc, {"content": "Disk full\nhost <db1> & \"data\"", "warnLevel": "critical"})
    [msg] = peer.messages
    assert "\r\nSubject: [KESTRIX] 监测平台告警\r\n".encode() in msg.original_content
    parsed = email.message_from_bytes(msg.original_content)
    assert parsed.get_content_type() == "multipart/alternative"
    text, html = parsed.get_payload()
    assert text.get_content_type() == "text/plain"
    assert text.get_payload(decode=True).decode().replace("\r\n", "\n").startswith('Disk full\nhost <db1> & "data"\n\n')
    assert html.get_content_type() == "text/html"
    body = html.get_payload(decode=True).decode()
    assert '<h3 style="color:red">Disk full</h3>' in body
    assert "host &lt;db1&gt; &amp; &quot;data&quot;" in body and "<db1>" not in body
