"""Soak with every channel on. The service runs against local peers only:
HTTPS peers with a test CA for the WeCom API, the DingTalk robot and the
Feishu bot (`wecomApiUrl`, `ddApiUrl` and `fsWebhook` point at them), an
SMTP server on port 25 of a loopback address with STARTTLS and AUTH PLAIN,
and an alert script that records its first argument. Each peer runs in a
process of its own and writes one line per message it took.

Three soaks in a row; each sends 10,000 alerts over 200 parallel keep-alive
connections. After each, it checks and prints: every alert reached every
peer exactly once (the script ran once per alert), the service's threads
and descriptors went back to their idle counts, and its RSS; at the end,
that no line of the log file or the console was interleaved or cut, and that
RSS after the third soak is within 10 % of RSS after the first. Exits with
status 1 when a check fails. Every wait is bounded."""

import argparse
import asyncio
import collections
import http.client
import http.server
import json
import multiprocessing
import os
import pathlib
import random
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("KESTRIX_BIN", ROOT / "build" / "kestrix-msg"))
USER, PASSWORD = "alert@example.com", "soak-pw"
MARKER = re.compile(rb"soak-\d+-\d+")
HEAD = r"\[kestrix-msg\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: "
CHANNELS = ["wecom_app", "wecom_robot", "dingtalk", "feishu", "mail", "script"]
CHAT_ANSWERS = {
    "/cgi-bin/gettoken": ("token", b'{"errcode":0,"errmsg":"ok","access_token":"SOAKTOKEN","expires_in":7200}'),
    "/cgi-bin/message/send": ("wecom_app", b'{"errcode":0,"errmsg":"ok","invaliduser":""}'),
    "/cgi-bin/webhook/send": ("wecom_robot", b'{"errcode":0,"errmsg":"ok"}'),
    "/robot/send": ("dingtalk", b'{"errcode":0,"errmsg":"ok"}'),
    "/open-apis/bot/v2/hook/SOAKHOOK": ("feishu", b'{"code":0,"data":{},"msg":"success"}'),
}


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(d, smtp_ip):
    """A test CA and one P-256 server certificate for 127.0.0.1, localhost
    and the SMTP server's address."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Kestrix Soak CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    (d / "san.ext").write_text(f"subjectAltName=DNS:localhost,IP:127.0.0.1,IP:{smtp_ip}\n"
                               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr", cwd=d)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san.ext", "-out", "server.pem", cwd=d)


def server_context(d):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(d / "server.pem"), str(d / "server.key"))
    return ctx


class Recorder:
    """Appends "channel marker" lines to a file, one per message taken."""

    def __init__(self, path):
        self.file = open(path, "ab", buffering=0)
        self.lock = threading.Lock()

    def record(self, channel, body):
        found = MARKER.search(body)
        line = channel.encode() + b" " + (found.group(0) if found else b"-") + b"\n"
        with self.lock:
            self.file.write(line)


def run_https_peer(sock, d, out):
    """One HTTPS host: answers every chat API path with its success answer."""
    recorder = Recorder(out)
    context = server_context(d)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            channel, answer = CHAT_ANSWERS.get(self.path.split("?")[0], ("unknown", b"{}"))
            if channel != "token":
                recorder.record(channel, body)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 1024

        def server_bind(self):
            pass  # the socket comes bound from the parent

        def finish_request(self, request, client_address):
            request.settimeout(120)
            Handler(context.wrap_socket(request, server_side=True), client_address, self)

        def handle_error(self, request, client_address):
            pass

    server = Server(sock.getsockname(), Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    server.serve_forever()


def run_smtp_peer(sock, d, out):
    """aiosmtpd with STARTTLS and AUTH PLAIN on the bound port-25 socket."""
    import logging

    from aiosmtpd.smtp import SMTP, AuthResult

    # aiosmtpd logs a warning about its own deprecated login_data at every login.
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    recorder = Recorder(out)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            recorder.record("mail", envelope.original_content or b"")
            return "250 OK queued"

    def authenticate(server, session, envelope, mechanism, auth_data):
        return AuthResult(success=(auth_data.login.decode(), auth_data.password.decode()) == (USER, PASSWORD))

    loop = asyncio.new_event_loop()
    context = server_context(d)
    factory = lambda: SMTP(Handler(), tls_context=context, authenticator=authenticate,  # noqa: E731
                           auth_require_tls=True, enable_SMTPUTF8=True, loop=loop)
    loop.run_until_complete(loop.create_server(factory, sock=sock, backlog=1024))
    loop.run_forever()


def bound(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(1024)
    return s


def port25_socket():
    rng = random.Random()
    for _ in range(50):
        host = f"127.{rng.randint(100, 254)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"
        try:
            return bound(host, 25)
        except OSError:
            continue
    sys.exit("no loopback address free for port 25 (root is needed)")


class Service:
    def __init__(self, workdir, settings, env):
        conf = workdir / "config"
        conf.mkdir(parents=True)
        (conf / "application.properties").write_text("".join(f"{k}={v}\n" for k, v in settings.items()))
        self.console = open(workdir / "console.log", "wb")
        self.workdir = workdir
        self.port = int(settings["msgPort"])
        self.proc = subprocess.Popen([str(BIN)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.console, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.proc.kill()
        sys.exit("the service did not start; see " + str(workdir / "console.log"))

    def figures(self):
        """(threads, descriptors, RSS in KiB) of the service now."""
        status = pathlib.Path(f"/proc/{self.proc.pid}/status").read_text()
        threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
        rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
        return threads, len(os.listdir(f"/proc/{self.proc.pid}/fd")), rss

    def descriptors(self):
        """What the service's descriptors are: "tcp to :PORT" for a
        connected socket, else the kind of file; with their counts."""
        remote = {}
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            for row in pathlib.Path(table).read_text().splitlines()[1:]:
                cols = row.split()
                remote[cols[9]] = (int(cols[1].rsplit(":", 1)[1], 16), int(cols[2].rsplit(":", 1)[1], 16))
        kinds = collections.Counter()
        fd_dir = pathlib.Path(f"/proc/{self.proc.pid}/fd")
        for fd in fd_dir.iterdir():
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            m = re.fullmatch(r"socket:\[(\d+)\]", target)
            if m and m.group(1) in remote:
                local, peer = remote[m.group(1)]
                target = f"tcp :{local} -> :{peer}" if peer else f"tcp listening :{local}"
            elif m:
                target = "socket"
            elif target.startswith("/"):
                target = "file " + target
            kinds[re.sub(r"tcp :\d+ ->", "tcp ->", target)] += 1
        return dict(kinds)

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        self.console.close()


def send_alerts(port, contents, errors, deadline):
    conn = None
    for content in contents:
        for attempt in range(3):
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=max(1, deadline - time.monotonic()))
                conn.request("POST", "/", body=json.dumps({"content": content}).encode())
                resp = conn.getresponse()
                if (resp.status, resp.read()) != (200, b""):
                    errors.append(f"{content}: answer {resp.status}")
                break
            except (OSError, http.client.HTTPException) as e:
                # A request lost on a broken connection is not resent: the
                # exactly-once count would no longer say anything.
                errors.append(f"{content}: {e!r}")
                conn.close()
                conn = None
                break
    if conn is not None:
        conn.close()


def soak(svc, round_no, alerts, connections, limit):
    contents = [f"soak-{round_no}-{i}" for i in range(alerts)]
    errors = []
    peak = [0, 0, 0]
    done = threading.Event()

    def sample():
        while not done.wait(0.2):
            try:
                peak[:] = [max(a, b) for a, b in zip(peak, svc.figures())]
            except (OSError, AttributeError):
                pass

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    deadline = time.monotonic() + limit
    start = time.monotonic()
    workers = [threading.Thread(target=send_alerts, args=(svc.port, contents[k::connections], errors, deadline),
                                daemon=True) for k in range(connections)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(max(1, deadline - time.monotonic()))
    took = time.monotonic() - start
    done.set()
    sampler.join(5)
    if any(w.is_alive() for w in workers):
        errors.append(f"the soak did not finish within {limit} s")
    return contents, took, peak, errors


def count_deliveries(records, contents):
    """For each channel, how many alerts arrived exactly once, and the
    alerts that did not."""
    seen = collections.Counter()
    for path in records:
        for line in path.read_bytes().splitlines():
            channel, marker = line.decode().split(" ", 1)
            seen[(channel, marker)] += 1
    exact, wrong = {}, []
    for channel in CHANNELS:
        ok = sum(1 for c in contents if seen[(channel, c)] == 1)
        exact[channel] = ok
        wrong += [f"{channel} {c} x{seen[(channel, c)]}" for c in contents if seen[(channel, c)] != 1]
    return exact, wrong


# Idle connections the transport's pool may keep open to the webhook hosts
# between alerts (its kMaxIdleConnections).
POOL_IDLE = 4


def settled(svc, idle, chat_ports):
    """(threads, descriptors, RSS, pooled) now, and whether threads and
    descriptors are back to their idle counts; the pool's idle connections
    to the chat peers, up to POOL_IDLE, do not count against them."""
    now = svc.figures()
    pooled = sum(n for kind, n in svc.descriptors().items()
                 if kind.startswith("tcp -> :") and int(kind.rsplit(":", 1)[1]) in chat_ports)
    back = now[0] <= idle[0] and now[1] - min(pooled, POOL_IDLE) <= idle[1]
    return now + (pooled,), back


def settle(svc, idle, chat_ports, limit=60):
    """Waits until threads and descriptors are back to their idle counts."""
    deadline = time.monotonic() + limit
    while True:
        now, back = settled(svc, idle, chat_ports)
        if back or time.monotonic() > deadline:
            return now, back
        time.sleep(0.5)


def check_lines(path, received):
    """Counts the lines of a log output that are not whole lines of their
    own, and the alerts whose received-alert line is not there exactly once."""
    whole = re.compile(HEAD + r"(?!.*\[kestrix-msg\]).*")
    bad = []
    counts = collections.Counter()
    lines = path.read_bytes().decode("utf-8", "replace").splitlines()
    for line in lines:
        if not whole.fullmatch(line):
            bad.append(line[:160])
            continue
        m = re.search(r": 发送告警消息: (soak-\d+-\d+)-{21}$", line)
        if m:
            counts[m.group(1)] += 1
    missing = [c for c in received if counts[c] != 1]
    return len(lines), bad, missing


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--alerts", type=int, default=10000)
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limit", type=int, default=1200, help="seconds one soak may take at most")
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="kestrix-soak-"))
    smtp_sock = port25_socket()
    smtp_ip = smtp_sock.getsockname()[0]
    make_ca(work, smtp_ip)
    peers = {name: bound("127.0.0.1", 0) for name in ("wecom", "dingtalk", "feishu")}
    records = []
    procs = []
    for name, sock in peers.items():
        records.append(work / f"{name}.rec")
        procs.append(multiprocessing.Process(target=run_https_peer, args=(sock, work, records[-1]), daemon=True))
    records.append(work / "mail.rec")
    procs.append(multiprocessing.Process(target=run_smtp_peer, args=(smtp_sock, work, records[-1]), daemon=True))
    for p in procs:
        p.start()
    script = work / "record.sh"
    script.write_text(f"#!/bin/sh\nprintf 'script %s\\n' \"$1\" >> {work}/script.rec\n")
    script.chmod(0o755)
    records.append(work / "script.rec")

    def url(name):
        return f"https://127.0.0.1:{peers[name].getsockname()[1]}"

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    settings = {
        "msgPort": port, "serverCheckTask": "no",
        "cropID": "soakcorp", "secret": "soaksecret", "appID": "1000002", "userID": "ops",
        "qywxAccessToken": "SOAKROBOT", "ddAccessToken": "SOAKDD",
        "wecomApiUrl": url("wecom"), "ddApiUrl": url("dingtalk"),
        "fsWebhook": url("feishu") + "/open-apis/bot/v2/hook/SOAKHOOK",
        "smtpHost": smtp_ip, "smtpPort": "25", "smtpUsername": USER, "smtpPassword": PASSWORD,
        "smtpToUser": "ops@example.com", "warnScript": str(script),
    }
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["SSL_CERT_FILE"] = str(work / "ca.pem")
    svc_dir = work / "service"
    svc_dir.mkdir()
    svc = Service(svc_dir, settings, env)
    failed = []
    try:
        # One alert per connection first, so that lazily made state and the
        # transport's pools of idle connections count as idle.
        _, _, _, errors = soak(svc, 0, args.connections, args.connections, args.limit)
        failed += errors
        time.sleep(2)
        chat_ports = {sock.getsockname()[1] for sock in peers.values()}
        idle = svc.figures()
        idle_fds = svc.descriptors()
        rows = []
        received = []
        for r in range(1, args.rounds + 1):
            for path in records:
                path.write_bytes(b"")
            contents, took, peak, errors = soak(svc, r, args.alerts, args.connections, args.limit)
            failed += errors[:20]
            # The answer comes once every channel has finished, so the peers
            # have everything; their record lines may lag a moment.
            time.sleep(1)
            exact, wrong = count_deliveries(records, contents)
            failed += wrong[:20]
            after, back = settle(svc, idle, chat_ports)
            if not back:
                failed.append(f"soak {r}: threads/descriptors {after[0]}/{after[1]} after, idle {idle[0]}/{idle[1]}; "
                              f"descriptors idle {idle_fds}, now {svc.descriptors()}")
            received += contents
            rows.append((r, len(contents), took, exact, peak, after))
        log_files = sorted((svc_dir / "log").glob("*.log"))
    finally:
        svc.stop()
        for p in procs:
            p.kill()

    checked = []
    for path in log_files + [svc_dir / "console.log"]:
        count, bad, missing = check_lines(path, received)
        checked.append((path.name, count, len(bad), len(missing)))
        failed += [f"{path.name}: not a whole line: {b!r}" for b in bad[:10]]
        failed += [f"{path.name}: received-alert line not there once: {m}" for m in missing[:10]]

    print(f"\nsoak: {args.alerts} alerts x {args.rounds} over {args.connections} keep-alive connections, "
          f"every channel on (WeCom app and robot, DingTalk, Feishu over HTTPS; mail over STARTTLS; script)")
    print(f"idle: {idle[0]} threads, {idle[1]} descriptors, RSS {idle[2] / 1024:.1f} MiB\n")
    head = ["soak", "alerts", "seconds", "alerts/s"] + [f"{c} x1" for c in CHANNELS] + \
           ["threads peak/after", "fds peak/after", "RSS peak/after MiB"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r, n, took, exact, peak, after in rows:
        cells = [str(r), str(n), f"{took:.1f}", f"{n / took:.0f}"] + [str(exact[c]) for c in CHANNELS] + \
                [f"{peak[0]}/{after[0]}", f"{peak[1]}/{after[1]} ({after[3]} pooled)", f"{peak[2] / 1024:.1f}/{after[2] / 1024:.1f}"]
        print("| " + " | ".join(cells) + " |")
    growth = (rows[-1][5][2] - rows[0][5][2]) / rows[0][5][2] * 100
    if growth > 10:
        failed.append(f"RSS grew {growth:.1f} % from the first soak to the last")
    print(f"\nRSS after soak {rows[-1][0]} against after soak 1: {growth:+.1f} % (at most +10 %)")
    for name, count, bad, missing in checked:
        print(f"{name}: {count} lines, {bad} not whole or interleaved, {missing} alerts without exactly one line")
    if failed:
        print("\nFAILED:")
        for f in failed[:60]:
            print("  " + f)
        sys.exit(1)
    print("\nevery check passed")


if __name__ == "__main__":
    main()
