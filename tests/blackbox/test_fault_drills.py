"""Fault drills: the service meets a broken webhook, a broken mail server, a
vanished or full log directory, a crowd of idle or slow callers and
misbehaving alert scripts. Every drill ends the same way: the service still
answers, and the next alert is relayed."""

import contextlib
import errno
import http.client
import http.server
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import free_port, server_ssl_context, wait_until
from peers import RecordingPeer
from test_mail import PASSWORD, USER, MailPeer, listening

HOOK_PATH = "/open-apis/bot/v2/hook/DRILLKEY"
HEAD = r"\[kestrix-msg\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: "


def post_alert(svc, content, timeout=90, **fields):
    """Posts one alert and returns the seconds until its empty 200."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=timeout)
    try:
        conn.request("POST", "/", body=json.dumps({"content": content, **fields}).encode())
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"")
    finally:
        conn.close()
    return time.monotonic() - start


def relayed_to(peer_bodies, marker):
    return wait_until(lambda: any(marker.encode() in body for body in peer_bodies()), 60)


class ScriptedWebhook:
    """An HTTPS webhook on loopback: its n-th connection meets the n-th fault
    of `faults`, every later one an ordinary answer. The faults:
    "reset" (half an answer, then a reset), "garbage" (bytes that are no
    HTTP), "silent" (reads the request and never answers) and "rogue" (a
    certificate that no trusted CA signed)."""

    def __init__(self, test_ca, port, faults=()):
        self.faults = list(faults)
        self.bodies = []
        self.released = threading.Event()
        self._lock = threading.Lock()
        good = server_ssl_context(test_ca["cert"], test_ca["key"])
        rogue = server_ssl_context(test_ca["rogue_cert"], test_ca["rogue_key"])
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            fault = None

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.fault == "reset":
                    self.wfile.write(b'HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n{"code":')
                    time.sleep(0.5)  # the head and the start of the body are read before the reset
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    self.rfile.close()
                    self.connection.close()
                    self.close_connection = True
                elif self.fault == "garbage":
                    self.wfile.write(b"\x16\x03\x01 no HTTP here \x00\xff\r\n\r\n")
                    self.close_connection = True
                elif self.fault == "silent":
                    peer.released.wait(90)
                    self.close_connection = True
                else:
                    peer.bodies.append(body)
                    answer = b'{"code":0,"data":{},"msg":"success"}'
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(answer)))
                    self.end_headers()
                    self.wfile.write(answer)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def finish_request(self, request, client_address):
                with peer._lock:
                    fault = peer.faults.pop(0) if peer.faults else None
                request.settimeout(90)
                request = (rogue if fault == "rogue" else good).wrap_socket(request, server_side=True)
                type("ConnectionHandler", (Handler,), {"fault": fault})(request, client_address, self)

            def handle_error(self, request, client_address):
                pass  # the faults break connections on purpose

        self.server = Server(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


def exchange_lines(svc):
    return re.findall(r"message send (?:error|result): .*", svc.stdout)


@pytest.mark.parametrize("fault", ["refused", "reset", "garbage", "silent", "rogue"])
def test_webhook_fault_is_one_error_line_and_the_next_alert_arrives(service, test_ca, fault):
    port = free_port()
    svc = service({"fsWebhook": f"https://127.0.0.1:{port}{HOOK_PATH}"}, env={"SSL_CERT_FILE": test_ca["ca"]})
    peer = None
    if fault == "refused":
        post_alert(svc, "first")  # nothing listens on the port yet
    else:
        peer = ScriptedWebhook(test_ca, port, [fault]).__enter__()
        took = post_alert(svc, "first")
        if fault == "silent":
            # The answer came from the 10 s limit, long before the peer
            # would have let go of the request.
            assert 9 <= took < 85, took
    try:
        svc.wait_for("message send (error|result): ", timeout=30)
        [line] = exchange_lines(svc)
        assert "://" not in line and "DRILLKEY" not in line, line
        # A reset after the head leaves an answer cut short: what was read
        # is the result. A reset that overtakes the head is an error.
        cut_answer = fault == "reset" and line == 'message send result: {"code":'
        assert cut_answer or line.startswith("message send error: "), line
        if peer is None:
            peer = ScriptedWebhook(test_ca, port).__enter__()
        post_alert(svc, "next")
        assert relayed_to(lambda: peer.bodies, "next")
        svc.wait_for(r"message send result: \{\"code\":0")
    finally:
        if peer is not None:
            peer.__exit__()


class ScriptedSmtp:
    """A mail server on loopback speaking TLS from the first byte, for one
    connection: it greets, and then either goes silent ("silent"), or takes
    the login and the envelope and drops the connection once the DATA
    command ("DATA") or the whole message ("message") has arrived."""

    def __init__(self, test_ca, fault):
        # The silent server holds out longer than both reply limits.
        self.fault = fault
        self.sock = listening("127.0.0.1", 0)
        self.port = self.sock.getsockname()[1]
        self.context = server_ssl_context(test_ca["cert"], test_ca["key"])
        self.released = threading.Event()
        self.dropped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        conn, _ = self.sock.accept()
        conn.settimeout(150)
        with contextlib.suppress(OSError), self.context.wrap_socket(conn, server_side=True) as tls:
            tls.sendall(b"220 drill ESMTP\r\n")
            if self.fault == "silent":
                self.released.wait(150)
                return
            reader = tls.makefile("rb")
            answers = {b"EHLO": b"250-drill\r\n250 AUTH PLAIN\r\n", b"AUTH": b"235 2.7.0 ok\r\n",
                       b"MAIL": b"250 ok\r\n", b"RCPT": b"250 ok\r\n"}
            while line := reader.readline():
                verb = line[:4].upper()
                if verb == b"DATA":
                    if self.fault == "message":
                        tls.sendall(b"354 go ahead\r\n")
                        while (line := reader.readline()) not in (b".\r\n", b""):
                            pass
                    break
                tls.sendall(answers.get(verb, b"250 ok\r\n"))
            self.dropped.set()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.released.set()
        self.thread.join(10)
        self.sock.close()


def lines_after(svc, content):
    """The messages of the lines after the received-alert line of `content`:
    in these drills only the mail channel writes them."""
    received = "发送告警消息: " + content + "-" * 21 + "\n"
    _, _, rest = svc.stdout.partition(received)
    return re.findall(r"^" + HEAD + r"(?!发送告警消息)(.*)$", rest, re.M)


@pytest.mark.parametrize("fault", ["silent", "DATA", "message"])
def test_mail_server_fault_is_logged_and_the_next_alert_is_mailed(service, test_ca, fault):
    with ScriptedSmtp(test_ca, fault) as smtp:
        settings = {"smtpHost": "127.0.0.1", "smtpPort": str(smtp.port), "smtpUsername": USER,
                    "smtpPassword": PASSWORD, "smtpToUser": "ops@example.com"}
        svc = service(settings, env={"SSL_CERT_FILE": test_ca["ca"]})
        took = post_alert(svc, "first", timeout=150)
        if fault == "silent":
            # The 30 s reply limit ends the wait for the EHLO answer, and
            # once more for the HELO the client falls back to.
            assert 29 <= took < 140, took
        else:
            assert smtp.dropped.wait(30)
    assert wait_until(lambda: lines_after(svc, "first"), 30), svc.stdout
    failures = lines_after(svc, "first")
    assert len(failures) == 1 and failures[0].strip(), failures
    assert PASSWORD not in svc.stdout
    # The same port now has a working server.
    sock = listening("127.0.0.1", smtp.port)
    with MailPeer(sock, implicit=server_ssl_context(test_ca["cert"], test_ca["key"]),
                  auth_require_tls=False) as peer:
        post_alert(svc, "next")
        assert wait_until(lambda: len(peer.messages) == 1, 60)
    assert "next" in peer.messages[0].content.decode()


def test_log_directory_removed_while_running(service):
    with RecordingPeer() as peer:
        svc = service({"fsWebhook": peer.url(HOOK_PATH)})
        post_alert(svc, "before")
        shutil.rmtree(svc.workdir / "log")
        post_alert(svc, "after")
        assert relayed_to(lambda: [r.body for r in peer.requests], "after")
        svc.wait_for("发送告警消息: after")
        svc.wait_for(r"message send result: \{\"errcode\":0\}", count=2)


@contextlib.contextmanager
def small_tmpfs(path, size):
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "kestrix-drill", str(path)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)


def fill(directory):
    """Writes a filler file until the file system is full."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        while True:
            try:
                f.write(b"\0" * 1024)
            except OSError as e:
                assert e.errno == errno.ENOSPC
                return filler


def test_full_disk_under_the_log_cuts_no_line(service, tmp_path):
    # While the disk is full, alerts are still answered and relayed and the
    # console has every line; the day's file holds only whole lines, also
    # once space is back.
    long_text = "x" * 1500
    with small_tmpfs(tmp_path / "log", "256k") as logdir, RecordingPeer() as peer:
        svc = service({"fsWebhook": peer.url(HOOK_PATH)})
        filler = fill(logdir)
        for i in range(12):
            post_alert(svc, f"full-{i}-{long_text}")
        assert relayed_to(lambda: [r.body for r in peer.requests], "full-11-")
        svc.wait_for("发送告警消息: full-11-")
        filler.unlink()
        post_alert(svc, "space-back")
        assert wait_until(lambda: "发送告警消息: space-back" in svc.log_text(), 60)
        own_line = re.compile(HEAD + r"(?!.*\[kestrix-msg\]).*")
        whole = re.compile(HEAD + r"(发送告警消息: (full-\d+-x{1500}|space-back)-{21}"
                           r"|message send result: \{\"errcode\":0\})")
        for line in svc.log_text().splitlines():
            assert own_line.fullmatch(line), f"cut line in the day's file: {line[:160]!r}"
            if "发送告警消息" in line or "message send result" in line:
                assert whole.fullmatch(line), f"cut line in the day's file: {line[:160]!r}"


@contextlib.contextmanager
def descriptor_limit(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count), max(hard, count)))
    except (ValueError, OSError):
        pytest.skip(f"cannot raise the descriptor limit to {count}")
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_alerts_flow_past_5000_idle_connections(service):
    idle = []
    with descriptor_limit(12000), RecordingPeer() as peer:
        svc = service({"fsWebhook": peer.url(HOOK_PATH)})
        try:
            for i in range(5000):
                idle.append(socket.create_connection(("127.0.0.1", svc.port), timeout=60))
                if i % 1000 == 999:
                    post_alert(svc, f"among-{i + 1}")
            for i in range(5):
                post_alert(svc, f"flowing-{i}")
            # An idle connection is still served when it speaks at last.
            body = b'{"content":"waking"}'
            idle[0].sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            idle[0].settimeout(60)
            assert idle[0].recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")
        finally:
            for s in idle:
                s.close()
        post_alert(svc, "after-idle")
        bodies = [r.body for r in peer.requests]
        for marker in [f"among-{n}" for n in range(1000, 5001, 1000)] + ["flowing-4", "waking", "after-idle"]:
            assert any(marker.encode() in b for b in bodies), marker


def test_alerts_answered_at_the_descriptor_limit_all_arrive(service):
    # 64 descriptors at most, soft and hard limit alike, and a WeCom
    # application API that answers after 3 s: a storm of 40 alerts holds
    # them all, so that token requests and spool files find none free.
    # Every alert answered 200 reaches the API once it answers at once.
    def api(request):
        if request.path.startswith("/cgi-bin/gettoken"):
            return 200, b'{"errcode":0,"errmsg":"ok","access_token":"TOKEN","expires_in":7200}'
        return 200, b'{"errcode":0,"errmsg":"ok"}'

    answered = []

    def call(content):
        with contextlib.suppress(OSError, AssertionError):
            post_alert(svc, content)
            answered.append(content)

    with RecordingPeer(respond=api, delay=3) as peer:
        svc = service({"cropID": "CORP", "secret": "SECRET", "appID": "7",
                       "wecomApiUrl": f"http://127.0.0.1:{peer.port}", "retryMinutes": "60",
                       "retryBaseSeconds": "1"}, wrapper=["prlimit", "--nofile=64:64"])
        callers = [threading.Thread(target=call, args=(f"storm-{i:02d}",)) for i in range(40)]
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join(120)
        svc.wait_for("Too many open files")
        peer.delay = 0  # the API recovers

        def arrived():
            sent = [r for r in list(peer.requests) if r.path.startswith("/cgi-bin/message/send")]
            return {json.loads(r.body)["text"]["content"] for r in sent}

        assert answered
        assert wait_until(lambda: set(answered) <= arrived(), 120), \
            (sorted(set(answered) - arrived()), svc.stdout)
        assert "not retried" not in svc.stdout


def test_header_at_one_byte_a_second_holds_up_nobody(service):
    request = b'POST / HTTP/1.1\r\nContent-Length:18\r\n\r\n'
    body = b'{"content":"slow"}'
    with RecordingPeer() as peer:
        svc = service({"fsWebhook": peer.url(HOOK_PATH)})
        answer = []

        def trickle():
            with socket.create_connection(("127.0.0.1", svc.port), timeout=120) as s:
                for i in range(len(request)):
                    s.sendall(request[i:i + 1])
                    time.sleep(1)
                s.sendall(body)
                answer.append(s.recv(4096))

        slow = threading.Thread(target=trickle, daemon=True)
        slow.start()
        sent = 0
        while slow.is_alive() and sent < 60:
            post_alert(svc, f"meanwhile-{sent}")
            sent += 1
            time.sleep(2)
        slow.join(120)
        assert answer and answer[0].startswith(b"HTTP/1.1 200 OK\r\n")
        assert sent >= 5  # alerts went through while the header trickled in
        post_alert(svc, "next")
        bodies = lambda: [r.body for r in peer.requests]  # noqa: E731
        for marker in ["slow", f"meanwhile-{sent - 1}", "next"]:
            assert relayed_to(bodies, marker), marker


def write_script(path, body):
    path.write_text("#!/bin/bash\n" + body + "\n")
    path.chmod(0o755)
    return path


def zombies_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                stat = open(f"/proc/{entry}/stat").read()
                fields = stat.rsplit(")", 1)[1].split()
                if fields[0] == "Z" and int(fields[1]) == pid:
                    found.append(int(entry))
    return found


def test_script_whose_grandchild_holds_the_output(service, tmp_path):
    # The run ends when the last holder of its output lets go: the answer
    # waits for the grandchild, whose lines are logged with the child's, and
    # no child is left unreaped.
    script = write_script(tmp_path / "fork.sh", """
if [ "$1" = first ]; then ( sleep 5; echo "grandchild done" ) & fi
echo "child $1"
""")
    svc = service({"warnScript": str(script)})
    took = post_alert(svc, "first")
    assert took >= 4.5, took
    svc.wait_for(r"shell run result: child first\ngrandchild done\n")
    svc.wait_for("shell run success")
    assert wait_until(lambda: zombies_of(svc.proc.pid) == [], 30), zombies_of(svc.proc.pid)
    post_alert(svc, "next")
    svc.wait_for(r"shell run result: child next\n")
    svc.wait_for("shell run success", count=2)


@pytest.mark.slow
def test_script_ignoring_sigterm_is_killed_at_the_limit(service, tmp_path):
    script = write_script(tmp_path / "stubborn.sh", f"""
if [ "$1" = first ]; then echo $$ > {tmp_path}/pid; trap '' TERM; exec sleep 300; fi
echo "ran $1"
""")
    svc = service({"warnScript": str(script)})
    took = post_alert(svc, "first", timeout=200)
    assert 119 <= took < 180, took
    svc.wait_for("shell run out time")
    pid = int((tmp_path / "pid").read_text())
    assert wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 30), "the stubborn script lives on"
    svc.wait_for("execute command failure|shell run err:", timeout=30)
    post_alert(svc, "next")
    svc.wait_for(r"shell run result: ran next\n")
    svc.wait_for("shell run success")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_out_of_descriptors_the_intake_pauses_with_one_line_and_resumes(service):
    # A hard limit of 64 descriptors: the service cannot raise it, and a
    # crowd of idle callers uses it up.
    with RecordingPeer() as peer:
        svc = service({"fsWebhook": peer.url(HOOK_PATH)}, wrapper=["sh", "-c", 'ulimit -n 64 && exec "$0"'])
        held = descriptors(svc.proc.pid)
        idle = []
        try:
            for _ in range(80):
                idle.append(socket.create_connection(("127.0.0.1", svc.port), timeout=60))
            svc.wait_for(r"http: accept error: Too many open files")
            # Meanwhile accepting is tried again and again; the pauses grow
            # to a second, so a line per try would show here.
            time.sleep(4)
            assert svc.stdout.count("http: accept error") == 1, svc.stdout
        finally:
            for s in idle:
                s.close()
        # The callers have gone: the connections still queued are taken and
        # every descriptor comes back.
        svc.wait_for(r"http: accepting again")
        assert wait_until(lambda: descriptors(svc.proc.pid) <= held), (held, descriptors(svc.proc.pid))
        assert svc.stdout.count("http: accept error") == 1, svc.stdout
        assert "epoll" not in svc.stdout, svc.stdout
        post_alert(svc, "after the crowd")
        assert relayed_to(lambda: [r.body for r in peer.requests], "after the crowd")


# The service is stopped while alerts are on their way: by the service
# manager's SIGTERM (a stop, a restart, a package upgrade) or by SIGINT.

DINGTALK_OK = b'{"errcode":0,"errmsg":"ok"}'
FEISHU_OK = b'{"code":0,"data":{},"msg":"success"}'
STOPPED = HEAD + r"stopped on (.*)\n"


def held_until(release, body):
    """A peer's answer that comes once `release` is set."""
    def respond(request):
        release.wait(90)
        return 200, body
    return respond


def post_in_background(svc, content):
    """Posts one alert from a thread; the dict gets the answer, or the error
    the caller met."""
    got = {}

    def run():
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=90)
        try:
            conn.request("POST", "/", body=json.dumps({"content": content}).encode())
            resp = conn.getresponse()
            got["answer"] = (resp.status, resp.read())
            got["connection"] = resp.getheader("Connection")
        except (OSError, http.client.HTTPException) as e:
            got["error"] = e
        finally:
            conn.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, got


def robots(dingtalk, feishu, **more):
    return {"ddAccessToken": "DDTOKEN", "ddApiUrl": dingtalk.url("").rstrip("/"),
            "fsWebhook": feishu.url(HOOK_PATH), **more}


def spooled(workdir):
    spool = workdir / "spool"
    return sorted(p.name for p in spool.iterdir() if p.is_file()) if spool.exists() else []


def test_idle_service_stops_at_once_with_status_0(service):
    svc = service()
    signalled = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.wait_exit() == 0
    # Nothing in flight: no bound is waited for.
    assert time.monotonic() - signalled < 15
    assert re.findall(STOPPED, svc.stdout) == ["SIGTERM: fan-outs finished 0, cut short 0, unfinished 0"]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_lets_the_alert_in_flight_reach_every_channel(service, tmp_path, sig):
    release = threading.Event()
    with RecordingPeer(respond=held_until(release, DINGTALK_OK)) as dingtalk, \
            RecordingPeer(body=FEISHU_OK) as feishu:
        svc = service(robots(dingtalk, feishu, retryMinutes="60"))
        thread, got = post_in_background(svc, "in flight")
        assert wait_until(lambda: dingtalk.requests)
        svc.proc.send_signal(sig)
        # No new caller is taken while the alert goes on.
        assert wait_until(lambda: not svc.accepting())
        assert svc.proc.poll() is None
        release.set()
        thread.join(90)
        assert got.get("answer") == (200, b""), got
        assert [b"in flight" in r.body for r in feishu.requests] == [True]
        assert svc.wait_exit() == 0
    assert re.findall(STOPPED, svc.stdout) == [f"{sig.name}: fan-outs finished 1, cut short 0, unfinished 0"]
    assert spooled(tmp_path) == []


# The caller learns of an alert that the stop left neither delivered nor
# kept: 503, and the connection closes.
SEND_AGAIN = (503, b"the service is stopping, send the alert again\n")


@pytest.mark.parametrize("retries", [True, False], ids=["retries on", "retries off"])
def test_a_second_signal_calls_no_further_channel(service, tmp_path, retries):
    release = threading.Event()
    marker = tmp_path / "script-ran"
    script = write_script(tmp_path / "page.sh", f"touch {marker}")
    with RecordingPeer(respond=held_until(release, DINGTALK_OK)) as dingtalk, \
            RecordingPeer(body=FEISHU_OK) as feishu:
        settings = robots(dingtalk, feishu, warnScript=str(script), **({"retryMinutes": "60"} if retries else {}))
        svc = service(settings)
        thread, got = post_in_background(svc, "cut short")
        assert wait_until(lambda: dingtalk.requests)
        svc.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: not svc.accepting())
        svc.proc.send_signal(signal.SIGINT)
        svc.wait_for(r"a second stop signal \(SIGINT\): the fan-outs in flight call no further channel")
        release.set()
        thread.join(90)
        assert got.get("answer") == ((200, b"") if retries else SEND_AGAIN), got
        assert got.get("connection") == "close", got
        assert svc.wait_exit() == 0
        assert feishu.requests == []
        assert re.findall(STOPPED, svc.stdout) == ["SIGTERM: fan-outs finished 0, cut short 1, unfinished 0"]
        if not retries:
            svc.wait_for("stopping: not called for this alert: feishu, alert_script\n")
            svc.wait_for("stopping: this alert is neither delivered nor kept everywhere, answered 503")
            assert not marker.exists()
            assert spooled(tmp_path) == []
            return
        # The script cannot be kept for later: it still runs.
        svc.wait_for("stopping: not called for this alert: feishu\n")
        assert marker.exists()
        # Kept for the next start, which sends it.
        svc.wait_for("feishu: not called as the service stops, kept in the spool for its next start")
        [kept] = spooled(tmp_path)
        assert kept.endswith("-feishu.json")
        service(settings)
        assert wait_until(lambda: feishu.requests and spooled(tmp_path) == [])
        assert [b"cut short" in r.body for r in feishu.requests] == [True]


def test_a_fan_out_still_running_20_s_after_the_signal_calls_no_further_channel(service, test_ca, tmp_path):
    marker = tmp_path / "script-ran"
    script = write_script(tmp_path / "page.sh", f"touch {marker}")
    with ScriptedSmtp(test_ca, "silent") as smtp:
        # The mail server greets only once released: the mail channel is
        # held longer than the stop lets it run, and the script comes after.
        settings = {"smtpHost": "127.0.0.1", "smtpPort": str(smtp.port), "smtpUsername": USER,
                    "smtpPassword": PASSWORD, "smtpToUser": "ops@example.com", "warnScript": str(script)}
        svc = service(settings, env={"SSL_CERT_FILE": test_ca["ca"]})
        thread, got = post_in_background(svc, "held by mail")
        svc.wait_for("发送告警消息: held by mail")
        signalled = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        svc.wait_for("stopping: 20 s have passed, the fan-outs in flight call no further channel")
        assert time.monotonic() - signalled > 19
        smtp.released.set()
        thread.join(90)
        assert got.get("answer") == SEND_AGAIN, got
        assert svc.wait_exit() == 0
    assert re.findall(STOPPED, svc.stdout) == ["SIGTERM: fan-outs finished 0, cut short 1, unfinished 0"]
    assert "stopping: not called for this alert: alert_script\n" in svc.stdout
    assert not marker.exists()


def ask(conn, body):
    """One request on the open connection `conn`: (status, Connection header)."""
    conn.request("POST", "/", body=body)
    resp = conn.getresponse()
    resp.read()
    return resp.status, resp.getheader("Connection")


def test_requests_on_connections_opened_before_the_stop_close_them_and_after_the_cut_get_503(service, tmp_path):
    release = threading.Event()
    with RecordingPeer(respond=held_until(release, DINGTALK_OK)) as dingtalk, \
            RecordingPeer(body=FEISHU_OK) as feishu:
        svc = service(robots(dingtalk, feishu, retryMinutes="60"))
        early, late = (http.client.HTTPConnection("127.0.0.1", svc.port, timeout=90) for _ in range(2))
        try:
            for conn in (early, late):
                assert ask(conn, b"not json") == (200, None)
            thread, got = post_in_background(svc, "holds the stop")
            assert wait_until(lambda: dingtalk.requests)
            svc.proc.send_signal(signal.SIGTERM)
            assert wait_until(lambda: not svc.accepting())
            # Served while the fan-outs go on, and the connection closes.
            assert ask(early, b"not json") == (200, "close")
            svc.proc.send_signal(signal.SIGINT)
            svc.wait_for(r"a second stop signal \(SIGINT\)")
            # After the cut no channel would be called: the caller is told.
            assert ask(late, json.dumps({"content": "after the cut"}).encode()) == (503, "close")
            svc.wait_for("stopping: a request that came after the fan-outs were cut short is answered 503")
        finally:
            early.close()
            late.close()
        release.set()
        thread.join(90)
        assert got.get("answer") == (200, b""), got
        assert svc.wait_exit() == 0
    assert not any(b"after the cut" in r.body for r in dingtalk.requests + feishu.requests)


def test_a_stop_waits_for_the_retry_under_way_and_removes_its_file(service, tmp_path):
    # The bot fails the first attempt and takes the retry slowly; the stop
    # comes while the retry is under way.
    release = threading.Event()
    answers = []

    def respond(request):
        answers.append(request)
        if len(answers) == 1:
            return 500, b"busy"
        release.wait(90)
        return 200, FEISHU_OK

    with RecordingPeer(respond=respond) as feishu:
        settings = {"fsWebhook": feishu.url(HOOK_PATH), "retryMinutes": "60", "retryBaseSeconds": "1"}
        svc = service(settings)
        post_alert(svc, "sent once")
        assert wait_until(lambda: len(answers) == 2)
        svc.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: not svc.accepting())
        assert svc.proc.poll() is None, svc.stdout
        release.set()
        assert svc.wait_exit() == 0
    assert spooled(tmp_path) == []
    assert len(feishu.requests) == 2


@pytest.mark.parametrize("space_back", [True, False], ids=["space back", "disk still full"])
def test_deliveries_kept_in_memory_are_written_at_the_stop_or_named(service, tmp_path, space_back):
    # The spool's file system is full: a failed delivery is kept in memory.
    # One more fails while the service stops.
    release = threading.Event()

    def respond(request):
        if b"during the stop" in request.body:
            release.wait(90)
        return 500, b"busy"

    with small_tmpfs(tmp_path / "spool", "256k") as spool, RecordingPeer(respond=respond) as feishu:
        svc = service({"fsWebhook": feishu.url(HOOK_PATH), "retryMinutes": "60", "retryBaseSeconds": "600"})
        filler = fill(spool)
        post_alert(svc, "before the stop")
        svc.wait_for("feishu: failed for now, the spool cannot be written .*, kept in memory for retries")
        thread, got = post_in_background(svc, "during the stop")
        assert wait_until(lambda: len(feishu.requests) == 2)
        svc.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: not svc.accepting())
        if space_back:
            filler.unlink()
        release.set()
        thread.join(90)
        assert svc.wait_exit() == 0
        kept = sorted(p.name for p in spool.iterdir() if p.name.endswith("-feishu.json"))
    if space_back:
        # On disk at once, and the one held in memory is written at the stop.
        assert got.get("answer") == (200, b""), got
        svc.wait_for("spool: at the stop, 1 deliveries kept in memory are written to the spool for the next start")
        assert len(kept) == 2
    else:
        # Kept nowhere that outlives the process: the caller is told.
        assert got.get("answer") == SEND_AGAIN, got
        svc.wait_for(r"spool: at the stop, 2 deliveries kept in memory cannot be written to the spool and are "
                     r"lost \(feishu\): .*No space left on device")
        assert kept == []
    assert got.get("connection") == "close", got
