"""The rules every request of the console's API meets before its endpoint
sees it: the token, the header pair a change needs, the body limit, and a
clear answer for an unknown path or method. And the page's own headers."""

import http.client
import json

import pytest

from conftest import PATIENCE
from test_admin_port import with_admin

CHANGING = {"Content-Type": "application/json", "X-Requested-With": "kestrix-console"}
SILENCE = json.dumps({"groups": "db", "minutes": 5, "comment": "x"}).encode()


def call(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        raw = resp.read()
        is_json = (resp.getheader("Content-Type") or "").startswith("application/json")
        return resp.status, dict(resp.getheaders()), json.loads(raw) if raw and is_json else raw
    finally:
        conn.close()


def silences(admin, headers=None):
    return call(admin, "GET", "/api/silences", headers=headers)[2]["silences"]


@pytest.mark.parametrize("headers, status", [
    ({}, 403),
    ({"Content-Type": "application/json"}, 403),
    ({"X-Requested-With": "kestrix-console"}, 403),
    ({"Content-Type": "text/plain", "X-Requested-With": "kestrix-console"}, 403),
    ({"Content-Type": "application/json", "X-Requested-With": "other"}, 403),
    ({"Content-Type": "application/json; charset=utf-8", "X-Requested-With": "kestrix-console"}, 201),
])
def test_a_change_needs_the_json_type_and_the_console_header(service, headers, status):
    svc, admin = with_admin(service)
    answer = call(admin, "POST", "/api/silences", SILENCE, headers)
    assert answer[0] == status, answer
    assert len(silences(admin)) == (1 if status == 201 else 0), "a refused request changes nothing"
    if status == 403:
        assert "X-Requested-With" in answer[2]["error"]


def test_with_a_token_every_api_request_needs_it_and_probes_stay_open(service):
    svc, admin = with_admin(service, {"adminToken": "s3cret-token"})
    right = {"Authorization": "Bearer s3cret-token"}
    for wrong in ({}, {"Authorization": "Bearer s3cret-tokeN"}, {"Authorization": "Bearer s3cret-token2"},
                  {"Authorization": "Basic s3cret-token"}, {"Authorization": "s3cret-token"}):
        for method, path, body, extra in [("GET", "/api/silences", None, {}), ("GET", "/api/status", None, {}),
                                          ("POST", "/api/silences", SILENCE, CHANGING),
                                          ("POST", "/-/reload", b"{}", CHANGING)]:
            status, headers, answer = call(admin, method, path, body, {**wrong, **extra})
            assert status == 401, (wrong, path, answer)
            assert headers.get("WWW-Authenticate") == "Bearer"
    assert silences(admin, right) == []
    assert call(admin, "POST", "/api/silences", SILENCE, {**right, **CHANGING})[0] == 201
    for path in ("/-/healthy", "/-/ready", "/metrics", "/"):
        assert call(admin, "GET", path)[0] == 200, path
    assert "s3cret-token" not in svc.log_text()


@pytest.mark.parametrize("method, path, body, status, says", [
    ("POST", "/api/silences", b"[1]", 400, "one JSON object"),
    ("POST", "/api/silences", b"{not json", 400, "one JSON object"),
    ("POST", "/api/silences", json.dumps({"groups": "db", "minutes": 5, "extra": 1}).encode(), 400, "extra"),
    ("POST", "/api/silences", json.dumps({"groups": 7, "minutes": 5}).encode(), 400, "groups"),
    ("POST", "/api/silences", b"{\"comment\":\"" + b"x" * (64 * 1024) + b"\"}", 413, "64 KiB"),
    ("GET", "/api/nothing", None, 404, "not found"),
    ("PUT", "/api/silences", b"{}", 405, "not allowed"),
    ("GET", "/api/silences/abc", None, 405, "not allowed"),
])
def test_bad_requests_get_a_clear_answer_and_change_nothing(service, method, path, body, status, says):
    svc, admin = with_admin(service)
    answer = call(admin, method, path, body, CHANGING if body is not None else {})
    assert answer[0] == status, answer
    assert answer[1]["Content-Type"] == "application/json"
    assert says in answer[2]["error"]
    assert silences(admin) == []


def test_the_page_is_kept_to_its_own_files_and_out_of_frames(service):
    svc, admin = with_admin(service)
    for path, kind in [("/", "text/html"), ("/console.js", "text/javascript"), ("/console.css", "text/css"),
                       ("/favicon.ico", "image/svg+xml")]:
        conn = http.client.HTTPConnection("127.0.0.1", admin, timeout=PATIENCE)
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        assert resp.status == 200 and body, path
        assert resp.getheader("Content-Type").startswith(kind), path
        assert resp.getheader("Content-Security-Policy") == "default-src 'self'"
        assert resp.getheader("X-Frame-Options") == "DENY"
        assert resp.getheader("X-Content-Type-Options") == "nosniff"
    conn = http.client.HTTPConnection("127.0.0.1", admin, timeout=PATIENCE)
    conn.request("GET", "/")
    page = conn.getresponse().read().decode()
    conn.close()
    assert "innerHTML" not in page and "<script>" not in page, "no inline script: the policy forbids it"
