"""The alert intake: answers, paths, keep-alive, the body cap and the
received-alert and "params error:" lines on the console and in the file."""

import http.client
import re
import socket
import struct
import threading

import pytest

from conftest import PATIENCE, wait_until

HYPHENS = "-------"


def request(svc, method="POST", path="/", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=PATIENCE)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def raw_exchange(svc, data, host="127.0.0.1", half_close=False):
    """Sends raw request bytes (then half-closes, if asked) and reads until
    the service closes."""
    with socket.create_connection((host, svc.port), timeout=PATIENCE) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    return received


@pytest.mark.parametrize("method", ["POST", "GET", "PUT", "DELETE", "FOO"])
def test_any_method_and_path_get_an_empty_200(service, method):
    svc = service()
    status, headers, body = request(svc, method, "/any/path?q=1", b'{"content":"m"}')
    assert (status, body) == (200, b"")
    assert headers["Content-Length"] == "0"
    assert "Date" in headers
    svc.wait_for("发送告警消息: m" + HYPHENS * 3 + "\n")


@pytest.mark.parametrize("body, line", [
    (b"{}", "发送告警消息: " + HYPHENS * 3 + "\n"),
    (b"null", "发送告警消息: " + HYPHENS * 3 + "\n"),
    (b'{"content":"x"}', "发送告警消息: x" + HYPHENS * 3 + "\n"),
    (b'{"CONTENT":"c","ToUser":"u","groups":"g","warnLevel":"w","other":[1]}',
     "发送告警消息: c" + HYPHENS + "u" + HYPHENS + "g" + HYPHENS + "w\n"),
    ('{"content":"磁盘告警"}'.encode(), "发送告警消息: 磁盘告警" + HYPHENS * 3 + "\n"),
])
def test_received_alert_line_in_both_outputs(service, body, line):
    svc = service()
    assert request(svc, body=body)[0] == 200
    svc.wait_for(re.escape(line))
    assert line in svc.log_text()


@pytest.mark.parametrize("body", [b"", b'{"content":"c","warnLevel":3}', b"[]", b"\xef\xbb\xbf{}", b"{} x"])
def test_undecodable_body_logs_params_error(service, body):
    svc = service()
    assert request(svc, body=body)[:3:2] == (200, b"")
    svc.wait_for(r"params error: \S")
    assert "发送告警消息" not in svc.stdout
    assert "params error: " in svc.log_text()


def test_keep_alive_serves_requests_one_after_another(service):
    svc = service()
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=PATIENCE)
    for i in range(3):
        conn.request("POST", "/", body=b'{"content":"k%d"}' % i)
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"")
    conn.close()
    svc.wait_for("发送告警消息: k2")


@pytest.mark.parametrize("path, location", [
    ("/a/../b", "/b"), ("//x", "/x"), ("/./y/", "/y/"), ("/a/./b?q=1", "/a/b?q=1"),
])
def test_unclean_paths_are_redirected(service, path, location):
    svc = service()
    status, headers, _ = request(svc, "GET", path)
    assert status == 301
    assert headers["Location"] == location
    # The file holds every line written before the answer.
    assert "发送告警消息" not in svc.log_text() and "params error" not in svc.log_text()


@pytest.mark.parametrize("target, location, href", [
    (b'//x"><script>alert(1)</script>', "/x%22%3E%3Cscript%3Ealert(1)%3C/script%3E",
     "/x%22%3E%3Cscript%3Ealert(1)%3C/script%3E"),
    (b"//\xe4\xb8\xad/a%2Fb%zz%4", "/%E4%B8%AD/a%2Fb%25zz%254", "/%E4%B8%AD/a%2Fb%25zz%254"),
    (b"//a\\b^c`d{|}", "/a%5Cb%5Ec%60d%7B%7C%7D", "/a%5Cb%5Ec%60d%7B%7C%7D"),
    (b"//x?a=1&b='<'", "/x?a=1&b='%3C'", "/x?a=1&amp;b=&#39;%3C&#39;"),
    (b"/a/./b-c_d~e/(f)!*;,=:@+$?q=1", "/a/b-c_d~e/(f)!*;,=:@+$?q=1", "/a/b-c_d~e/(f)!*;,=:@+$?q=1"),
])
def test_redirect_carries_the_target_escaped(service, target, location, href):
    # The Location header carries only URI bytes; the HTML body carries the
    # location as text, never as markup.
    svc = service()
    data = raw_exchange(svc, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, body = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 301")
    assert b"\r\nLocation: " + location.encode() + b"\r\n" in head
    assert body == b'<a href="' + href.encode() + b'">Moved Permanently</a>.\n'


def test_head_redirect_is_a_head_alone(service):
    # The next answer on the connection must start right after the head.
    svc = service()
    data = raw_exchange(svc, b"HEAD //x HTTP/1.1\r\nHost: x\r\n\r\n"
                             b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 301") and b"\r\nLocation: /x" in head
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.parametrize("target, status", [(b"foo", b"400"), (b"*", b"200")])
def test_target_without_a_path_never_reaches_the_handler(service, target, status):
    # Whether the body is whole or cut short by the caller's half-close.
    svc = service()
    head = b"POST " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    whole = raw_exchange(svc, head + b'Content-Length: 15\r\n\r\n{"content":"w"}')
    assert whole.startswith(b"HTTP/1.1 " + status + b" ")
    cut = raw_exchange(svc, head + b'Content-Length: 100\r\n\r\n{"content":"c"}', half_close=True)
    assert cut == b"" or cut.startswith(b"HTTP/1.1 " + status + b" ")
    # Both connections are closed, so their log lines would be written by now.
    assert request(svc, body=b'{"content":"after"}')[0] == 200
    svc.wait_for("发送告警消息: after")
    assert "发送告警消息: w" not in svc.stdout and "发送告警消息: c" not in svc.stdout
    assert "params error" not in svc.stdout


@pytest.mark.parametrize("coding", [b"gzip", b"chunked, gzip", b"identity"])
def test_transfer_coding_other_than_chunked_is_refused(service, coding):
    # A smuggled request in the "body" must never be read as a second one.
    svc = service()
    smuggled = b'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\n\r\n{"content":"smuggled"}'
    data = raw_exchange(svc, b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + b"\r\n\r\n" +
                        smuggled)
    assert data.startswith(b"HTTP/1.1 400 ") and data.count(b"HTTP/1.1") == 1
    assert request(svc, body=b'{"content":"after"}')[0] == 200
    svc.wait_for("发送告警消息: after")
    assert "smuggled" not in svc.stdout


def test_caller_gone_before_the_answer_is_no_log_line(service, tmp_path):
    # The script runs until the test lets it end (or a minute has passed).
    script = tmp_path / "hold.sh"
    script.write_text('touch started\n'
                      'for i in $(seq 1200); do [ -e go ] && break; sleep 0.05; done\n')
    svc = service({"warnScript": f"sh {script}", "serverCheckTask": "no"})
    before = svc.thread_ids()
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=PATIENCE)
    s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}")
    assert wait_until(lambda: (svc.workdir / "started").exists())
    # Closing with linger 0 resets the connection while the script runs.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    (svc.workdir / "go").touch()
    svc.wait_for("shell run success")
    # Every thread started since, the connection's among them, has ended.
    assert wait_until(lambda: svc.thread_ids() <= before)
    assert "http_server.cpp" not in svc.stdout


def test_body_over_10_mib_is_not_decoded(service):
    svc = service()
    body = b'{"content":"' + b"a" * (10 * 1024 * 1024) + b'"}'
    status, headers, data = request(svc, body=body)
    assert (status, data) == (200, b"")
    assert headers.get("Connection") == "close"
    svc.wait_for("params error: request body larger than")
    assert "发送告警消息" not in svc.stdout
    # a body just under the cap is still an alert
    svc2_body = b'{"content":"' + b"b" * (10 * 1024 * 1024 - 20) + b'"}'
    assert request(svc, body=svc2_body)[0] == 200
    svc.wait_for("发送告警消息: bbbb")


def test_ipv6_and_raw_requests(service):
    svc = service()
    data = raw_exchange(svc, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
                             b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", host="::1")
    assert data.count(b"HTTP/1.1 200 OK") == 2
    svc.wait_for("params error")


def test_connections_are_served_at_the_same_time(service, tmp_path):
    # Each script run waits (bounded) until both runs have started: it only
    # succeeds when the two alerts are relayed at the same time.
    script = tmp_path / "meet.sh"
    script.write_text('touch "started.$1"\n'
                      'for i in $(seq 1200); do [ -e started.a ] && [ -e started.b ] && exit 0; sleep 0.05; done\n'
                      'exit 1\n')
    svc = service({"warnScript": f"sh {script}"})
    results = []
    threads = [threading.Thread(target=lambda c=c: results.append(request(svc, body=b'{"content":"%s"}' % c)))
               for c in (b"a", b"b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(PATIENCE)
    assert [r[0] for r in results] == [200, 200]
    svc.wait_for("shell run success", count=2)
    assert "execute command failure" not in svc.stdout
