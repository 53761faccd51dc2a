"""The chat channels seen from outside: an alert posted to the intake
reaches the Feishu webhook byte for byte over verified HTTPS, through the
proxy that the settings or the environment name; signed robots verify the
signature; and no secret of the settings ever reaches the log."""

import base64
import hashlib
import hmac
import http.client
import json
import re
import time
import urllib.parse

import pytest

from conftest import PATIENCE, server_ssl_context
from peers import RecordingPeer

HOOK_PATH = "/open-apis/bot/v2/hook/FSHOOKSECRET?sign=SIGNSECRET"
DD_SECRET = "SECddSigningKey0123"
FS_SECRET = "fsSigningKey4567"
SECRETS = ["FSHOOKSECRET", "SIGNSECRET", "PROXYPW", DD_SECRET, FS_SECRET]


def post_alert(svc, alert):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=PATIENCE)
    try:
        conn.request("POST", "/", body=json.dumps(alert, ensure_ascii=False).encode())
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"")
    finally:
        conn.close()


def feishu_document(title, text):
    return ('{"msg_type":"post","content":{"post":{"zh_cn":{"title":"' + title +
            '","content":[[{"tag":"text","text":"' + text + '"}]]}}}}').encode()


def https_peer(test_ca, **kwargs):
    return RecordingPeer(ssl_context=server_ssl_context(test_ca["cert"], test_ca["key"]), **kwargs)


def base_url(peer):
    return f"{peer.scheme}://127.0.0.1:{peer.port}"


def hmac_base64(key, message):
    return base64.b64encode(hmac.new(key.encode(), message.encode(), hashlib.sha256).digest()).decode()


def within_an_hour(timestamp, unit):
    return timestamp.isdigit() and abs(int(timestamp) - time.time() * unit) < 3600 * unit


def dingtalk_robot(secret):
    """Answers as a DingTalk robot that checks the signature of the query:
    the time in milliseconds within an hour, the HMAC keyed with the secret
    over the time, a line feed and the secret."""
    def respond(request):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query)
        timestamp, sign = query.get("timestamp", [""])[0], query.get("sign", [""])[0]
        if within_an_hour(timestamp, 1000) and sign == hmac_base64(secret, f"{timestamp}\n{secret}"):
            return 200, b'{"errcode":0,"errmsg":"ok"}'
        return 200, b'{"errcode":310000,"errmsg":"sign not match"}'
    return respond


def feishu_bot(secret):
    """Answers as a Feishu bot that checks "timestamp" (seconds, within an
    hour) and "sign" (the HMAC keyed with the time, a line feed and the
    secret, over nothing) in the document."""
    def respond(request):
        doc = json.loads(request.body)
        timestamp, sign = doc.get("timestamp", ""), doc.get("sign", "")
        if within_an_hour(timestamp, 1) and sign == hmac_base64(f"{timestamp}\n{secret}", ""):
            return 200, b'{"code":0,"data":{},"msg":"success"}'
        return 200, b'{"code":19021,"msg":"sign match fail or timestamp is not within one hour from current time"}'
    return respond


def assert_no_secret(svc):
    for text in (svc.stdout, svc.log_text()):
        for secret in SECRETS:
            assert secret not in text


@pytest.mark.parametrize("content, inserted", [
    ("abc", "abc"),
    ('磁盘 "/data" 使用率 95%\n请处理', '磁盘 \\"/data\\" 使用率 95%\\n请处理'),
])
def test_alert_reaches_the_https_webhook_byte_for_byte(service, test_ca, content, inserted):
    with RecordingPeer(ssl_context=server_ssl_context(test_ca["cert"], test_ca["key"])) as peer:
        svc = service({"fsWebhook": peer.url(HOOK_PATH)}, env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, {"content": content})
        assert len(peer.requests) == 1
        req = peer.requests[0]
        assert (req.method, req.path) == ("POST", HOOK_PATH)
        assert req.headers["Content-Type"] == "application/json"
        assert req.body == feishu_document("KESTRIX监测告警", inserted)
        if content == "abc":
            assert len(req.body) == 122
        svc.wait_for(r'message send result: \{"errcode":0\}')
        assert 'message send result: {"errcode":0}' in svc.log_text()
        assert_no_secret(svc)


def test_untrusted_webhook_is_one_error_line_without_the_url(service, test_ca):
    with RecordingPeer(ssl_context=server_ssl_context(test_ca["rogue_cert"], test_ca["rogue_key"])) as peer:
        svc = service({"fsWebhook": peer.url(HOOK_PATH)}, env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, {"content": "abc"})
        lines = svc.wait_for(r"message send error: .*")
        assert len(lines) == 1 and "://" not in lines[0]
        assert "message send result" not in svc.stdout
        assert peer.requests == []
        assert_no_secret(svc)


def test_proxy_setting_carries_the_request_and_its_password_stays_out(service):
    # A plain-HTTP webhook through a forward proxy: the recording peer plays
    # the proxy and sees the absolute target and the proxy credentials.
    with RecordingPeer() as proxy:
        settings = {"fsWebhook": "http://feishu.invalid" + HOOK_PATH,
                    "httpProxyUrl": f"http://ops:PROXYPW@127.0.0.1:{proxy.port}"}
        svc = service(settings, env={"NO_PROXY": "*", "HTTP_PROXY": "", "http_proxy": ""})
        post_alert(svc, {"content": "abc"})
        assert [r.path for r in proxy.requests] == ["http://feishu.invalid" + HOOK_PATH]
        assert proxy.requests[0].headers["Proxy-Authorization"].startswith("Basic ")
        assert proxy.requests[0].body == feishu_document("KESTRIX监测告警", "abc")
        svc.wait_for("message send result:")
        assert_no_secret(svc)


def test_unparsable_proxy_setting_is_logged_alone_and_delivery_is_direct(service):
    with RecordingPeer() as peer:
        bad = "127.0.0.1:3128"
        svc = service({"fsWebhook": peer.url(HOOK_PATH), "httpProxyUrl": bad, "fsTitle": "Ops"})
        post_alert(svc, {"content": "abc"})
        assert [r.body for r in peer.requests] == [feishu_document("Ops", "abc")]
        svc.wait_for("message send result:")
        assert bad not in svc.stdout
        assert "invalid proxy URL" in svc.log_text()


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy"])
def test_environment_proxy_serves_clients_without_a_proxy_setting(service, variable):
    with RecordingPeer() as proxy:
        svc = service({"fsWebhook": "http://feishu.invalid" + HOOK_PATH},
                      env={"HTTP_PROXY": "", "http_proxy": "", "NO_PROXY": "", "no_proxy": "",
                           variable: f"http://127.0.0.1:{proxy.port}"})
        post_alert(svc, {"content": "one"})
        post_alert(svc, {"content": "two"})
        assert [r.path for r in proxy.requests] == ["http://feishu.invalid" + HOOK_PATH] * 2
        assert_no_secret(svc)


@pytest.mark.parametrize("robot_secret, answer", [
    (DD_SECRET, '{"errcode":0,"errmsg":"ok"}'),
    ("SECanotherRobotsKey", '{"errcode":310000,"errmsg":"sign not match"}'),
])
def test_dingtalk_request_is_signed_with_the_secret(service, test_ca, robot_secret, answer):
    with https_peer(test_ca, respond=dingtalk_robot(robot_secret)) as peer:
        svc = service({"ddAccessToken": "DDTOKEN", "ddSecret": DD_SECRET, "ddApiUrl": base_url(peer)},
                      env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, {"content": "abc"})
        post_alert(svc, {"content": "abc"})
        assert [r.path.split("&timestamp=")[0] for r in peer.requests] == ["/robot/send?access_token=DDTOKEN"] * 2
        assert [r.body for r in peer.requests] == [
            b'{"msgtype":"text","at":{"isAtAll":true},"text":{"content":"abc"}}'] * 2
        svc.wait_for("message send result: " + re.escape(answer), count=2)
        assert_no_secret(svc)


@pytest.mark.parametrize("bot_secret, answer", [
    (FS_SECRET, '{"code":0,"data":{},"msg":"success"}'),
    ("anotherBotsKey", '{"code":19021,'),
])
def test_feishu_document_opens_with_the_signature(service, test_ca, bot_secret, answer):
    with https_peer(test_ca, respond=feishu_bot(bot_secret)) as peer:
        svc = service({"fsWebhook": peer.url(HOOK_PATH), "fsSecret": FS_SECRET},
                      env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, {"content": "abc"})
        [req] = peer.requests
        assert req.path == HOOK_PATH
        assert re.fullmatch(rb'\{"timestamp":"\d+","sign":"[A-Za-z0-9+/]{43}=",(.*)', req.body).group(1) == \
            feishu_document("KESTRIX监测告警", "abc")[1:]
        svc.wait_for("message send result: " + re.escape(answer))
        assert_no_secret(svc)


def test_without_secrets_the_robots_get_the_unsigned_request(service, test_ca):
    with https_peer(test_ca) as peer:
        svc = service({"ddAccessToken": "DDTOKEN", "ddApiUrl": base_url(peer), "fsWebhook": peer.url(HOOK_PATH)},
                      env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, {"content": "abc"})
        assert [(r.path, r.body) for r in peer.requests] == [
            ("/robot/send?access_token=DDTOKEN", b'{"msgtype":"text","at":{"isAtAll":true},"text":{"content":"abc"}}'),
            (HOOK_PATH, feishu_document("KESTRIX监测告警", "abc")),
        ]


def wecom_api(request):
    """Answers as the WeCom API: a token, then success."""
    if request.path.startswith("/cgi-bin/gettoken"):
        return 200, b'{"errcode":0,"errmsg":"ok","access_token":"TOKEN-XYZ","expires_in":7200}'
    return 200, b'{"errcode":0,"errmsg":"ok"}'


def every_chat_channel(peer):
    return {"cropID": "CORPID", "secret": "APPSECRET", "appID": "7", "qywxAccessToken": "ROBOTKEY",
            "ddAccessToken": "DDTOKEN", "wecomApiUrl": base_url(peer), "ddApiUrl": base_url(peer),
            "fsWebhook": peer.url(HOOK_PATH)}


def test_long_alert_is_cut_to_fit_each_chat_channel(service, test_ca):
    text = "服务器宕机告警，" * 1250
    assert len(text.encode()) == 30000
    marker = "\n…(truncated, 30000 bytes in all)"
    with https_peer(test_ca, respond=wecom_api) as peer:
        svc = service(every_chat_channel(peer), env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, {"content": text, "toUser": "ops"})
    sent = {r.path.split("?")[0]: r.body for r in peer.requests}
    # channel, path, where the text stands, the limit, whether it bounds the whole document
    cases = [
        ("wecom_app", "/cgi-bin/message/send", lambda d: d["text"]["content"], 2048, False),
        ("wecom_robot", "/cgi-bin/webhook/send", lambda d: d["markdown"]["content"], 4096, False),
        ("dingtalk", "/robot/send", lambda d: d["text"]["content"], 20000, True),
        ("feishu", HOOK_PATH.split("?")[0], lambda d: d["content"]["post"]["zh_cn"]["content"][0][0]["text"], 20000, True),
    ]
    for channel, path, text_of, limit, whole_document in cases:
        body = sent[path]
        got = text_of(json.loads(body.decode("utf-8")))
        assert got.endswith(marker), channel
        kept = got[:-len(marker)]
        assert text.startswith(kept), channel
        # In the document the marker's line break takes two bytes, "\n".
        size = len(body) if whole_document else len(got.encode()) + 1
        assert limit - 3 < size <= limit, (channel, size)
        svc.wait_for(f"{channel}: alert text cut to the platform's size limit, {len(kept.encode())} of 30000 bytes kept")


def test_alert_that_fits_is_not_cut(service, test_ca):
    text = "服务器宕机告警，" * 85  # 2040 bytes: within the smallest limit
    with https_peer(test_ca, respond=wecom_api) as peer:
        svc = service(every_chat_channel(peer), env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, {"content": text})
    assert len(peer.requests) == 5
    for request in peer.requests[1:]:
        assert text.encode() in request.body
    svc.wait_for("message send result:", count=4)
    assert "alert text cut" not in svc.stdout


@pytest.mark.parametrize("rejection", [
    '{"errcode":42001,"errmsg":"access_token expired"}',
    '{"errcode":40014,"errmsg":"invalid access_token"}',
])
def test_wecom_app_renews_a_rejected_token_and_sends_once_more(service, test_ca, rejection):
    tokens, sends = [], []

    def respond(request):
        if request.path.startswith("/cgi-bin/gettoken"):
            tokens.append(f"TOKEN{len(tokens) + 1}")
            return 200, json.dumps({"errcode": 0, "access_token": tokens[-1]}).encode()
        sends.append(request.path)
        return 200, (rejection if len(sends) == 1 else '{"errcode":0,"errmsg":"ok"}').encode()

    with https_peer(test_ca, respond=respond) as peer:
        svc = service({"cropID": "CORPID", "secret": "APPSECRET", "appID": "7", "wecomApiUrl": base_url(peer)},
                      env={"SSL_CERT_FILE": test_ca["ca"]})
        post_alert(svc, {"content": "abc", "toUser": "ops"})
        assert [r.path.split("?")[0] for r in peer.requests] == ["/cgi-bin/gettoken", "/cgi-bin/message/send"] * 2
        assert sends == ["/cgi-bin/message/send?access_token=TOKEN1", "/cgi-bin/message/send?access_token=TOKEN2"]
        assert peer.requests[1].body == peer.requests[3].body
        svc.wait_for(r'message send result: \{"errcode":0,"errmsg":"ok"\}')
        assert svc.stdout.count("message send result:") == 2
        assert "APPSECRET" not in svc.stdout and "TOKEN1" not in svc.stdout
