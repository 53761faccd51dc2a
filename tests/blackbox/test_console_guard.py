"""The admin port open to whoever reaches it: a request judged from its head
before any byte of its body, deadlines and a cap on connections, the names
it answers to, and the small rules of its API."""

import json
import socket
import time

import pytest

from conftest import PATIENCE, free_port, wait_until
from test_admin_port import with_admin
from test_console_api import CHANGING, SILENCE, call, silences

TOKEN = {"Authorization": "Bearer s3cret-token"}


def raw(port, data, shut=False):
    """Sends `data` on a connection of its own; what comes back until the
    port closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return got
            if not chunk:
                return got
            got += chunk


def head(method, path, extra=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode() + extra +
            b"Expect: 100-continue\r\nContent-Type: application/json\r\nX-Requested-With: kestrix-console\r\n"
            b"Content-Length: 10485760\r\n\r\n")


@pytest.mark.parametrize("method, path, extra, status", [
    ("POST", "/api/silences", b"", 401),
    ("POST", "/api/silences", b"Authorization: Bearer wrong\r\n", 401),
    ("POST", "/api/nothing", b"Authorization: Bearer s3cret-token\r\n", 404),
    ("PUT", "/api/silences", b"Authorization: Bearer s3cret-token\r\n", 405),
    ("POST", "/api/silences", b"Authorization: Bearer s3cret-token\r\n", 413),
    ("POST", "/-/reload", b"Authorization: bearer s3cret-token\r\n", 413),
])
def test_a_refused_request_is_answered_from_its_head_without_continue_and_closed(service, method, path, extra,
                                                                                 status):
    svc, admin = with_admin(service, {"adminToken": "s3cret-token"})
    # The head announces 10 MiB that never come: the answer cannot wait for them.
    answer = raw(admin, head(method, path, extra))
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer
    assert b"100 Continue" not in answer
    assert b"Connection: close" in answer
    if status == 405:
        assert b"Allow: GET, HEAD, POST" in answer


def test_connections_over_the_cap_are_closed_at_once_and_a_body_cut_short_is_dropped(service):
    svc, admin = with_admin(service)
    held = [socket.create_connection(("127.0.0.1", admin), timeout=PATIENCE) for _ in range(64)]
    try:
        for s in held:
            s.sendall(b"GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n")
            assert s.recv(65536).startswith(b"HTTP/1.1 200")
        assert raw(admin, b"GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n") == b""
    finally:
        for s in held:
            s.close()
    assert wait_until(lambda: raw(admin, b"GET /-/healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    # 200 bytes announced, a whole silence of fewer sent, then the end.
    cut = (b"POST /api/silences HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"X-Requested-With: kestrix-console\r\nContent-Length: 200\r\n\r\n" + SILENCE)
    assert raw(admin, cut, shut=True) == b""
    assert silences(admin) == []


@pytest.mark.slow
def test_a_head_that_never_finishes_is_closed_after_its_deadline(service):
    svc, admin = with_admin(service)
    started = time.monotonic()
    assert raw(admin, b"POST /api/silences HTTP/1.1\r\nHost: x\r\n") == b""
    assert 5 < time.monotonic() - started < PATIENCE


def host_call(admin, method, path, host, origin=None, body=None):
    headers = {"Host": host, **(CHANGING if body is not None else {})}
    if origin:
        headers["Origin"] = origin
    return call(admin, method, path, body, headers)


@pytest.mark.parametrize("method, path, host, origin, status", [
    ("POST", "/api/silences", "attacker.example:{port}", "http://attacker.example:{port}", 421),
    ("GET", "/api/alerts", "attacker.example:{port}", None, 421),
    ("GET", "/", "attacker.example", None, 421),
    ("POST", "/-/reload", "attacker.example:{port}", None, 421),
    ("GET", "/-/healthy", "attacker.example", None, 200),
    ("GET", "/-/ready", "attacker.example", None, 200),
    ("GET", "/metrics", "attacker.example", None, 200),
    ("GET", "/api/silences", "LOCALHOST:{port}", None, 200),
    ("GET", "/api/silences", "[::1]:{port}", None, 200),
    ("GET", "/api/silences", "console.example.org:{port}", None, 200),
    ("POST", "/api/silences", "127.0.0.1:{port}", "http://127.0.0.1:{port}", 201),
    ("POST", "/api/silences", "localhost:{port}", "http://attacker.example:{port}", 403),
    ("POST", "/api/silences", "localhost:{port}", "http://localhost:1", 403),
    ("POST", "/api/silences", "localhost:{port}", "null", 403),
])
def test_the_console_answers_to_its_own_names_and_origin_only(service, method, path, host, origin, status):
    svc, admin = with_admin(service, {"adminHosts": "console.example.org"})
    body = SILENCE if method == "POST" and path == "/api/silences" else (b"{}" if method == "POST" else None)
    answer = host_call(admin, method, path, host.format(port=admin),
                       origin.format(port=admin) if origin else None, body)
    assert answer[0] == status, answer
    if status in (421, 403):
        assert silences(admin) == []


def test_small_rules_of_the_api(service):
    svc, admin = with_admin(service, {"adminToken": "s3cret-token"})
    status, headers, _ = call(admin, "PUT", "/api/silences", b"{}", {**TOKEN, **CHANGING})
    assert status == 405 and headers.get("Allow") == "GET, HEAD, POST"
    assert call(admin, "GET", "/api/silences/abc", None, TOKEN)[1].get("Allow") == "DELETE"
    status, headers, _ = call(admin, "HEAD", "/api/silences", None, TOKEN)
    assert status == 200 and headers["Content-Type"] == "application/json"
    lower = {"Authorization": "bearer s3cret-token", "Content-Type": "Application/JSON; charset=UTF-8",
             "X-Requested-With": "kestrix-console"}
    assert call(admin, "POST", "/api/silences", SILENCE, lower)[0] == 201
    assert call(admin, "GET", "/api/alerts?limit=%31%30", None, TOKEN)[0] == 200
    assert call(admin, "GET", "/api/alerts?limit=1%300000", None, TOKEN)[0] == 400


def test_a_port_the_system_chooses_is_logged_as_the_one_it_chose(service):
    svc = service({"adminPort": "0"})
    port = svc.wait_for(r"admin port listening on 127\.0\.0\.1 port (\d+)")[0]
    assert int(port) > 0
    assert call(int(port), "GET", "/-/healthy")[0] == 200
