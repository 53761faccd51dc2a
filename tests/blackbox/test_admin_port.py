"""The admin port: liveness, readiness and metrics on a listener of its own,
on loopback unless told otherwise; the intake port stays as it was. And the
readiness message to a service manager."""

import http.client
import json
import shutil
import socket
import subprocess

import pytest

from conftest import Service, free_port, wait_until
from peers import RecordingPeer


def request(port, method, path, body=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()
    finally:
        conn.close()


def connects(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(5)
        return s.connect_ex((host, port)) == 0


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def with_admin(service, settings=None, **kwargs):
    admin = free_port()
    svc = service({"adminPort": str(admin), **(settings or {})}, **kwargs)
    svc.wait_for("admin port listening on", timeout=60)
    return svc, admin


def metric(text, series):
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split()[-1])
    return None


def test_healthy_ready_and_everything_else_not_found(service):
    svc, admin = with_admin(service)
    assert request(admin, "GET", "/-/healthy")[::2] == (200, b"OK\n")
    assert request(admin, "HEAD", "/-/healthy")[::2] == (200, b"")
    assert request(admin, "GET", "/-/ready")[::2] == (200, b"ready\n")
    assert request(admin, "GET", "/metrics?x=1")[0] == 200
    # "/" is the console's page (test_console_page.py).
    for method, path in [("GET", "/metrics/"), ("GET", "/-/healthy/x"), ("GET", "/-/ready/"),
                         ("POST", "/metrics"), ("PUT", "/-/healthy"), ("GET", "/alert")]:
        assert request(admin, method, path, body=b"{}")[0] == 404, (method, path)
    # No request to the admin port is an alert.
    assert "发送告警消息" not in svc.stdout and "params error" not in svc.stdout


def test_not_ready_while_the_days_log_file_cannot_be_opened(tmp_path):
    (tmp_path / "log").write_text("not a directory")
    admin = free_port()
    svc = Service(tmp_path, {"adminPort": str(admin)})
    try:
        svc.start()
        assert wait_until(lambda: connects("127.0.0.1", admin), 30)
        assert request(admin, "GET", "/-/healthy")[0] == 200
        status, _, body = request(admin, "GET", "/-/ready")
        assert (status, body) == (503, b"not ready: the day's log file is not open\n")
    finally:
        svc.stop()


def test_metrics_count_alerts_refusals_and_deliveries(service):
    with RecordingPeer(body=b'{"code":0}') as hook:
        svc, admin = with_admin(service, {"fsWebhook": hook.url("/hook")})
        for path, body in [("/", {"content": "one"}), ("/metrics", {"content": "two"}), ("/", "[1]")]:
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            # The intake port is unchanged: any path is an alert, answered with an empty 200.
            assert request(svc.port, "POST", path, data) == (200, None, b"")
        assert len(hook.requests) == 2
        status, ctype, body = request(admin, "GET", "/metrics")
    assert status == 200 and ctype.startswith("text/plain; version=0.0.4")
    text = body.decode()
    assert metric(text, "kestrix_alerts_received_total") == 3
    assert metric(text, "kestrix_alerts_params_error_total") == 1
    assert metric(text, 'kestrix_deliveries_total{channel="feishu",outcome="delivered"}') == 2
    assert metric(text, 'kestrix_delivery_duration_seconds_count{channel="feishu"}') == 2
    assert metric(text, "kestrix_pending_deliveries") == 0
    version = subprocess.run([svc.proc.args[-1], "--version"], capture_output=True, text=True).stdout.split()[1]
    assert metric(text, f'kestrix_build_info{{version="{version}"}}') == 1
    if shutil.which("promtool"):
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        assert check.returncode == 0, check.stdout + check.stderr


@pytest.mark.parametrize("address, reached, not_reached", [
    (None, "127.0.0.1", "127.0.0.2"),
    ("::1", "::1", "127.0.0.1"),
])
def test_admin_port_listens_on_its_address_alone(service, address, reached, not_reached):
    if "::1" in (address or "") and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    svc, admin = with_admin(service, {"adminAddress": address} if address else {})
    assert request(admin, "GET", "/-/healthy", host=reached)[0] == 200
    assert not connects(not_reached, admin)
    # The intake still listens on every interface.
    assert connects("127.0.0.2", svc.port)


def test_admin_port_in_use_leaves_the_intake_serving(service):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        svc = service({"adminPort": str(taken)})
        svc.wait_for(rf"admin port not opened: listen tcp 127\.0\.0\.1:{taken}: ", timeout=60)
        assert request(svc.port, "POST", "/", b'{"content":"x"}') == (200, None, b"")
        assert svc.proc.poll() is None


def test_ready_message_reaches_the_service_manager_once_the_port_is_open(service, tmp_path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        path = str(tmp_path / "notify.sock")
        notify.bind(path)
        notify.settimeout(60)
        svc = service(start=False, env={"NOTIFY_SOCKET": path})
        svc.start(wait=False)
        message = notify.recv(4096)
        assert b"READY=1" in message.split(b"\n")
        assert svc.accepting()
