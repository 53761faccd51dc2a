"""The chat channels seen from outside: an alert posted to the intake
reaches the Feishu webhook byte for byte over verified HTTPS, through the
proxy that the settings or the environment name, and no secret of the
settings ever reaches the log."""

import http.client
import json

import pytest

from conftest import PATIENCE, server_ssl_context
from peers import RecordingPeer

HOOK_PATH = "/open-apis/bot/v2/hook/FSHOOKSECRET?sign=SIGNSECRET"
SECRETS = ["FSHOOKSECRET", "SIGNSECRET", "PROXYPW"]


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
