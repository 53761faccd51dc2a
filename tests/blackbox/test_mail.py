"""The e-mail channel against aiosmtpd on loopback: port 25 with STARTTLS and
AUTH PLAIN, TLS from the first byte on any other port, the envelope, the
exact bytes on the wire and the failure lines."""

import asyncio
import base64
import datetime
import email.parser
import email.utils
import http.client
import json
import os
import pathlib
import random
import re
import socket
import subprocess
import threading
import time

import pytest
from aiosmtpd.smtp import SMTP, AuthResult

from conftest import server_ssl_context

USER = "alert@example.com"
PASSWORD = "pw-Secret1"
AUTH_B64 = base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode()
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
DATE = r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}"
MESSAGE_ID = r"<[0-9a-f]{32}@example\.com>"
# The header lines between Subject and the body in each flow.
PLAIN_STAMP = (f"Date: {DATE}\r\nMessage-ID: {MESSAGE_ID}\r\nMIME-Version: 1\\.0\r\n"
               "Content-Type: text/plain; charset=UTF-8\r\n")
HTML_STAMP = f"Date:{DATE}\r\nMessage-ID:{MESSAGE_ID}\r\nMIME-Version:1\\.0\r\nContent-Type:text/html;charset=UTF-8\r\n"


class MailPeer:
    """aiosmtpd on a socket bound before start, recording every byte the
    client sends (after TLS) and every accepted message."""

    def __init__(self, sock, starttls=None, implicit=None, auth_require_tls=True, refuse=(), quit_reply=None):
        """`quit_reply`: the answer to QUIT instead of 221 ("" closes the
        connection without any)."""
        self.sock = sock
        self.host, self.port = sock.getsockname()[:2]
        self.wire = bytearray()
        self.messages = []
        self.logins = []
        self.refuse = set(refuse)
        self.quit_reply = quit_reply
        self._starttls, self._implicit, self._auth_require_tls = starttls, implicit, auth_require_tls
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)

    # aiosmtpd handler hooks
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope)
        return "250 OK queued"

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        self.logins.append((mechanism, auth_data.login.decode(), auth_data.password.decode()))
        return AuthResult(success=(auth_data.login.decode(), auth_data.password.decode()) == (USER, PASSWORD))

    def _protocol(self):
        peer = self

        class Recording(SMTP):
            def data_received(self, data):
                peer.wire.extend(data)
                super().data_received(data)

            async def smtp_QUIT(self, arg):
                if peer.quit_reply is None:
                    return await super().smtp_QUIT(arg)
                if peer.quit_reply:
                    await self.push(peer.quit_reply)
                self._handler_coroutine.cancel()
                self.transport.close()

            def _getaddr(self, arg):
                # Takes the text between the angle brackets as it is, so that
                # a recipient list joined by ";" reaches the envelope.
                m = re.fullmatch(r"\s*<([^>]*)>(.*)", arg or "")
                return (m.group(1), m.group(2)) if m else super()._getaddr(arg)

        return Recording(self, tls_context=self._starttls, authenticator=self._authenticate,
                         auth_require_tls=self._auth_require_tls, enable_SMTPUTF8=True, loop=self.loop)

    def __enter__(self):
        coro = self.loop.create_server(self._protocol, sock=self.sock, ssl=self._implicit)
        self.server = self.loop.run_until_complete(coro)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)

    @property
    def transcript(self):
        return bytes(self.wire).decode("utf-8", "replace")


def listening(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, port))
        s.listen(8)
        return s
    except OSError:
        s.close()
        raise


def port25_socket():
    """A listener on port 25 of a loopback address of its own, so that
    parallel tests never meet: 127.x.y.z with random x, y, z."""
    if os.geteuid() != 0:
        pytest.skip("binding port 25 needs root")
    rng = random.Random()
    for _ in range(50):
        host = f"127.{rng.randint(100, 254)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"
        try:
            return listening(host, 25)
        except OSError:
            continue
    pytest.fail("no free loopback address for port 25")


def cert_for_ip(test_ca, ip, workdir):
    """A server certificate of the test CA for one IP address."""
    ca = pathlib.Path(test_ca["ca"])
    d = pathlib.Path(workdir)
    (d / "ip.ext").write_text(f"subjectAltName=IP:{ip}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)  # noqa: E731
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={ip}",
        "-keyout", "ip.key", "-out", "ip.csr")
    run("x509", "-req", "-in", "ip.csr", "-CA", str(ca), "-CAkey", str(ca.parent / "ca.key"),
        "-set_serial", str(random.getrandbits(63)), "-days", "1", "-extfile", "ip.ext", "-out", "ip.pem")
    return server_ssl_context(str(d / "ip.pem"), str(d / "ip.key"))


def mail_service(service, test_ca, host, port, env=None, **extra):
    settings = {"smtpHost": host, "smtpPort": str(port), "smtpUsername": USER, "smtpPassword": PASSWORD,
                "smtpToUser": "ops@example.com", **extra}
    return service(settings, env={"SSL_CERT_FILE": test_ca["ca"], **(env or {})})


def post_alert(svc, alert):
    """Posts one alert; the answer comes once every channel is done."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=90)
    try:
        conn.request("POST", "/", body=json.dumps(alert, ensure_ascii=False).encode())
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200
    finally:
        conn.close()


def lines_after_alert(svc):
    """The records of the day's log file after the received-alert record,
    heads removed; a record of several lines stays one text. The file is
    written before the alert's answer, the console only soon after."""
    records = re.split(r"^\[kestrix-msg\]\S+ \S+ \S+:\d+: ", svc.log_text(), flags=re.M)
    start = next(i for i, r in enumerate(records) if r.startswith("发送告警消息:"))
    return [r.removesuffix("\n") for r in records[start + 1:]]


def test_port_25_upgrades_logs_in_and_sends_one_rcpt_per_address(service, test_ca, tmp_path):
    sock = port25_socket()
    host = sock.getsockname()[0]
    with MailPeer(sock, starttls=cert_for_ip(test_ca, host, tmp_path)) as peer:
        svc = mail_service(service, test_ca, host, 25)
        post_alert(svc, {"content": "第一行\n.点开头\n..两点", "toUser": "a@x;b@y"})
    assert lines_after_alert(svc) == []
    assert peer.logins == [("PLAIN", USER, PASSWORD)]
    [msg] = peer.messages
    assert msg.mail_from == USER and msg.rcpt_tos == ["a@x", "b@y"]
    assert msg.mail_options == ["BODY=8BITMIME", "SMTPUTF8"]
    assert re.fullmatch(
        "EHLO localhost\r\nSTARTTLS\r\n"
        f"EHLO localhost\r\nAUTH PLAIN {AUTH_B64}\r\n"
        f"MAIL FROM:<{USER}> BODY=8BITMIME SMTPUTF8\r\nRCPT TO:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"
        f"From:<{USER}>\r\nTo:a@x;b@y\r\nSubject: \\[KESTRIX\\] 监测平台告警\r\n{PLAIN_STAMP}\r\n"
        f"第一行\r\n\\.\\.点开头\r\n\\.\\.\\.两点<p><p><p>{TIME}<p><p><p>KESTRIX敬上\r\n"
        "\\.\r\nQUIT\r\n", peer.transcript), peer.transcript
    assert re.fullmatch(
        f"From:<{USER}>\r\nTo:a@x;b@y\r\nSubject: \\[KESTRIX\\] 监测平台告警\r\n{PLAIN_STAMP}\r\n"
        f"第一行\r\n\\.点开头\r\n\\.\\.两点<p><p><p>{TIME}<p><p><p>KESTRIX敬上\r\n",
        msg.original_content.decode()), "the server reads back the text as sent"


def test_other_port_runs_tls_from_the_first_byte_with_one_rcpt_per_address(service, test_ca):
    sock = listening("127.0.0.1", 0)
    implicit = server_ssl_context(test_ca["cert"], test_ca["key"])
    with MailPeer(sock, implicit=implicit, auth_require_tls=False) as peer:
        # "localhost" may resolve to ::1 first, where nothing listens: the
        # next address is tried.
        svc = mail_service(service, test_ca, "localhost", peer.port,
                           mailTitlePrefix="【生产】 CPU 告警", mailContentSuffix="运维组")
        post_alert(svc, {"content": "负载\n过高", "toUser": "a@x;b@y"})
    assert lines_after_alert(svc) == []
    [msg] = peer.messages
    assert msg.rcpt_tos == ["a@x", "b@y"]
    assert re.fullmatch(
        f"EHLO localhost\r\nAUTH PLAIN {AUTH_B64}\r\n"
        f"MAIL FROM:<{USER}> BODY=8BITMIME SMTPUTF8\r\nRCPT TO:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"
        f"From:<{USER}>\r\nTo:a@x;b@y\r\nSubject:【生产】 CPU 告警\r\n{HTML_STAMP}\r\n"
        f"负载\r\n过高<p><p><p>{TIME}<p><p><p>运维组\r\n\\.\r\nQUIT\r\n", peer.transcript), peer.transcript


@pytest.mark.parametrize("flow", ["port 25", "TLS"])
def test_each_mail_carries_its_date_and_a_message_id_of_its_own(service, test_ca, tmp_path, flow):
    if flow == "port 25":
        sock = port25_socket()
        host, port = sock.getsockname()[0], 25
        peer = MailPeer(sock, starttls=cert_for_ip(test_ca, host, tmp_path))
    else:
        sock = listening("127.0.0.1", 0)
        host, port = "127.0.0.1", sock.getsockname()[1]
        peer = MailPeer(sock, implicit=server_ssl_context(test_ca["cert"], test_ca["key"]), auth_require_tls=False)
    with peer:
        # A zone east of UTC, given as a POSIX rule (offset west of UTC).
        svc = mail_service(service, test_ca, host, port, env={"TZ": "CST-8"})
        before = int(time.time())
        post_alert(svc, {"content": "one"})
        post_alert(svc, {"content": "two"})
        after = time.time()
    assert len(peer.messages) == 2, svc.log_text()
    headers = [email.parser.BytesHeaderParser().parsebytes(m.original_content) for m in peer.messages]
    for h in headers:
        assert (h["MIME-Version"], h.get_all("Date"), len(h.get_all("Message-ID"))) == ("1.0", [h["Date"]], 1)
        sent = email.utils.parsedate_to_datetime(h["Date"])
        assert before <= sent.timestamp() <= after, h["Date"]
        assert sent.utcoffset() == datetime.timedelta(hours=8), h["Date"]
        assert re.fullmatch(MESSAGE_ID, h["Message-ID"]), h["Message-ID"]
    assert headers[0]["Message-ID"] != headers[1]["Message-ID"]
    if flow == "port 25":
        assert headers[0]["Content-Type"] == "text/plain; charset=UTF-8"


@pytest.mark.parametrize("case", ["no STARTTLS, no AUTH", "no STARTTLS, AUTH offered"])
def test_port_25_without_starttls_never_sends_the_credentials(service, test_ca, case):
    sock = port25_socket()
    offered = case.endswith("AUTH offered")
    with MailPeer(sock, auth_require_tls=not offered) as peer:
        svc = mail_service(service, test_ca, sock.getsockname()[0], 25)
        post_alert(svc, {"content": "x"})
    want = "unencrypted connection" if offered else "smtp: server doesn't support AUTH"
    assert lines_after_alert(svc) == [f"failed to send email: {want}"]
    assert peer.transcript == ("EHLO localhost\r\nQUIT\r\n" if offered else "EHLO localhost\r\n")
    assert PASSWORD not in svc.log_text() and AUTH_B64 not in svc.log_text()
    assert peer.messages == []


def test_tls_flow_failures_are_logged_alone(service, test_ca):
    # A certificate no trusted CA signed: the handshake fails.
    sock = listening("127.0.0.1", 0)
    rogue = server_ssl_context(test_ca["rogue_cert"], test_ca["rogue_key"])
    with MailPeer(sock, implicit=rogue, auth_require_tls=False) as peer:
        svc = mail_service(service, test_ca, "127.0.0.1", peer.port)
        post_alert(svc, {"content": "x"})
    [line] = lines_after_alert(svc)
    assert line.startswith("smtp: TLS handshake with 127.0.0.1: certificate verify failed: "), line
    assert peer.wire == b""


def test_tls_flow_refused_recipient_is_logged_twice(service, test_ca):
    sock = listening("127.0.0.1", 0)
    implicit = server_ssl_context(test_ca["cert"], test_ca["key"])
    with MailPeer(sock, implicit=implicit, auth_require_tls=False, refuse={"b@y"}) as peer:
        svc = mail_service(service, test_ca, "127.0.0.1", peer.port)
        post_alert(svc, {"content": "x", "toUser": "a@x;b@y;c@z"})
    assert lines_after_alert(svc) == ["550 5.1.1 no such user"] * 2
    assert "RCPT TO:<c@z>" not in peer.transcript and "DATA" not in peer.transcript
    assert peer.messages == []


def test_port_with_leading_zero_means_tls(service, test_ca):
    # "025" is not "25": the client starts TLS, a plain server cannot answer.
    sock = port25_socket()
    with MailPeer(sock) as peer:
        svc = mail_service(service, test_ca, sock.getsockname()[0], "025")
        post_alert(svc, {"content": "x"})
    [line] = lines_after_alert(svc)
    assert line.startswith("smtp: TLS handshake with "), line
    assert "failed to send email" not in line
    assert peer.messages == []


def test_alert_script_sees_the_proxy_variables_set_by_the_mail_channel(service):
    # The mail fails at once (nothing listens); the variables are set all the
    # same, and the script of the same alert, which runs after the mail
    # channel, inherits them.
    proxy = "http://127.0.0.1:3128"
    closed = listening("127.0.0.1", 0)
    port = closed.getsockname()[1]
    closed.close()
    svc = service({"smtpHost": "127.0.0.1", "smtpPort": str(port), "smtpUsername": USER,
                   "smtpPassword": PASSWORD, "httpProxyUrl": proxy, "warnScript": "env > seen.env; true"})
    post_alert(svc, {"content": "x"})
    svc.wait_for("shell run success")
    seen = (svc.workdir / "seen.env").read_text().splitlines()
    assert f"HTTP_PROXY={proxy}" in seen and f"HTTPS_PROXY={proxy}" in seen


@pytest.mark.parametrize("quit_reply", ["", "421 4.3.2 service shutting down"], ids=["closed", "4xx"])
@pytest.mark.parametrize("flow", ["port 25", "TLS"])
def test_mail_the_server_took_is_delivered_once_whatever_quit_meets(service, test_ca, tmp_path, flow, quit_reply):
    if flow == "port 25":
        sock = port25_socket()
        host, port = sock.getsockname()[0], 25
        peer = MailPeer(sock, starttls=cert_for_ip(test_ca, host, tmp_path), quit_reply=quit_reply)
    else:
        sock = listening("127.0.0.1", 0)
        host, port = "127.0.0.1", sock.getsockname()[1]
        peer = MailPeer(sock, implicit=server_ssl_context(test_ca["cert"], test_ca["key"]), auth_require_tls=False,
                        quit_reply=quit_reply)
    with peer:
        svc = mail_service(service, test_ca, host, port, retryMinutes="1", retryBaseSeconds="1")
        post_alert(svc, {"content": "disk full"})
        # Kept for a retry, it would be in the spool before the answer.
        spool = svc.workdir / "spool"
        assert not spool.exists() or list(spool.glob("*.json")) == []
        time.sleep(3)  # a retry, were there one, comes after 1 s
        assert len(peer.messages) == 1, svc.log_text()
    [line] = lines_after_alert(svc)
    assert "QUIT" in line or "421 4.3.2 service shutting down" in line, line
    assert line.startswith("failed to send email: ") == (flow == "port 25"), line
    assert "kept in the spool" not in svc.log_text() and "attempt 2" not in svc.log_text()
