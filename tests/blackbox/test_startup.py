"""Start-up: banner, settings file, listener failures and the log's place."""

import json
import os
import pathlib
import re
import socket
import time
import urllib.request

import pytest

from conftest import PATIENCE, Service, wait_until

LINE = r"\[kestrix-msg\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.]+\.cpp:\d+: "
BANNER = "kestrix-msg-release v1.5.3 started successfully."


def listening_ports(pid):
    """The TCP ports on which process `pid` listens."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(fd))
        except FileNotFoundError:  # closed meanwhile
            continue
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("tcp", "tcp6"):
        for line in pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def test_banner_reaches_console_and_day_file(service):
    svc = service()
    svc.wait_for(re.escape(BANNER))
    files = svc.log_files()
    assert [f.name for f in files] == [time.strftime("%Y-%m-%d.log")]
    text = svc.log_text()
    assert re.search("^" + LINE + re.escape(BANNER), text, re.M), text
    assert text in svc.stdout
    assert (svc.workdir / "log").stat().st_mode & 0o777 == 0o777


def closed_pipe():
    # A pipe whose read end is closed before the start: every console write
    # fails.
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


def null_device():
    # The console a daemon started with its output discarded has.
    return os.open(os.devnull, os.O_WRONLY)


@pytest.mark.parametrize("console", [closed_pipe, null_device], ids=["no reader", "null device"])
def test_a_console_that_takes_nothing_costs_the_day_file_no_line(service, console):
    fd = console()
    try:
        svc = service(console=fd)
    finally:
        os.close(fd)
    for content in ("first", "second"):
        body = json.dumps({"content": content}).encode()
        request = urllib.request.Request(svc.url("/"), data=body)
        with urllib.request.urlopen(request, timeout=PATIENCE) as answer:
            assert answer.status == 200
    # The received-alert line is written before the answer.
    text = svc.log_text()
    assert re.search("^" + LINE + re.escape(BANNER), text, re.M), text
    for content in ("first", "second"):
        assert re.search("^" + LINE + "发送告警消息: " + content + "-{21}\n", text, re.M), text
    assert svc.proc.poll() is None


def test_missing_settings_file_still_starts(tmp_path):
    svc = Service(tmp_path)
    try:
        svc.start(write_settings=False, wait=False)
        svc.wait_for(re.escape(BANNER))
        assert re.search(LINE + r"open ./config/application.properties: .*\n", svc.stdout)
        # With no port set it listens on one the system picks.
        assert wait_until(lambda: listening_ports(svc.proc.pid)), "the service ended instead of serving"
        assert svc.proc.poll() is None
    finally:
        svc.stop()


def test_blank_inside_port_is_removed(tmp_path):
    port = Service(tmp_path).port
    text = str(port)
    svc = Service(tmp_path, {"msgPort": text[:2] + " " + text[2:]}, port=port)
    try:
        svc.start()
    finally:
        svc.stop()


def test_port_in_use_ends_with_status_1(tmp_path):
    with socket.socket(socket.AF_INET6) as holder:
        holder.bind(("::", 0))
        holder.listen()
        port = holder.getsockname()[1]
        svc = Service(tmp_path, port=port)
        svc.start(wait=False)
        assert svc.wait_exit() == 1
    out = svc.stdout
    assert out.index(BANNER) < out.index("listen tcp :%d:" % port), out


def test_a_cluster_database_libpq_cannot_read_ends_with_status_1_and_no_password(tmp_path):
    svc = Service(tmp_path, {"clusterDatabase": "postgresql://relay:s3cret@[::1/kestrix",
                             "fsWebhook": "http://127.0.0.1:9/hook"})
    svc.start(wait=False)
    assert svc.wait_exit() == 1
    lines = [line for line in svc.stdout.splitlines() if "clusterDatabase" in line]
    assert len(lines) == 1 and "is no connection string libpq reads" in lines[0], svc.stdout
    assert "s3cret" not in svc.stdout + svc.log_text()
    assert not (tmp_path / "spool").exists()


def test_unreadable_settings_file_ends_before_banner(tmp_path):
    (tmp_path / "config" / "application.properties").mkdir(parents=True)
    svc = Service(tmp_path)
    svc.start(write_settings=False, wait=False)
    assert svc.wait_exit() == 1
    assert BANNER not in svc.stdout
    assert re.search(LINE + "read ./config/application.properties: ", svc.stdout)


def test_log_directory_blocked_by_a_file(tmp_path):
    (tmp_path / "log").write_text("not a directory")
    svc = Service(tmp_path)
    try:
        svc.start()
        svc.wait_for(re.escape(BANNER))
        assert wait_until(lambda: len(svc.stderr.splitlines()) >= 2), svc.stderr
        early = svc.stderr.splitlines()
        assert len(early) == 2, svc.stderr
        for line in early:
            assert re.match(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S", line), line
        assert re.search(LINE + re.escape(BANNER), svc.stdout)
        assert not (svc.workdir / "log").is_dir()
    finally:
        svc.stop()


def test_invalid_port_is_reported(tmp_path):
    svc = Service(tmp_path, {"msgPort": "99999"})
    svc.start(wait=False)
    assert svc.wait_exit() == 1
    assert "listen tcp :99999:" in svc.stdout
    assert wait_until(lambda: svc.log_text().count("listen tcp") == 1)


def test_port_in_use_leaves_the_spool_unread(tmp_path):
    # The retries start only once the intake listens: a service that cannot
    # open its port, restarted again and again, never touches the spool.
    (tmp_path / "spool").mkdir()
    damaged = tmp_path / "spool" / "1765000000000-000001-feishu.json"
    damaged.write_bytes(b'{"version":1')
    with socket.socket(socket.AF_INET6) as holder:
        holder.bind(("::", 0))
        holder.listen()
        port = holder.getsockname()[1]
        svc = Service(tmp_path, {"fsWebhook": "http://127.0.0.1:9/hook", "retryMinutes": "60"}, port=port)
        svc.start(wait=False)
        assert svc.wait_exit() == 1
    assert "listen tcp :%d:" % port in svc.stdout
    assert "spool:" not in svc.stdout
    assert damaged.read_bytes() == b'{"version":1'
    assert not (tmp_path / "spool" / "bad").exists()


SERVER_CHECK_WITHOUT_URL = ("serverUrl is missing while the server check runs: every check fails and sends "
                            "the unreachable alert; set serverUrl, or serverCheckTask=no")


@pytest.mark.parametrize("settings, warned", [
    ({"qywxAccessToken": "ROBOTKEY"}, True),
    ({"fsWebhook": "http://127.0.0.1:9/hook", "serverCheckTask": "yes"}, True),
    ({"qywxAccessToken": "ROBOTKEY", "serverUrl": "http://127.0.0.1:9"}, False),
    ({"qywxAccessToken": "ROBOTKEY", "serverCheckTask": "no"}, False),
    ({}, False),
], ids=["robot on", "check asked for", "serverUrl set", "check off", "no channel"])
def test_server_check_without_its_url_is_one_line_at_start(service, settings, warned):
    svc = service(settings)
    # The line comes before the intake listens.
    assert svc.stdout.count(SERVER_CHECK_WITHOUT_URL) == (1 if warned else 0), svc.stdout


def limits_of(pid):
    """The soft and hard limits on open files of process `pid`."""
    for line in pathlib.Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return soft, hard
    raise AssertionError("no open-file limit in /proc/PID/limits")


def test_soft_open_file_limit_is_raised_to_the_hard_one(tmp_path):
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard <= 256:
        pytest.skip("the hard limit leaves nothing to raise")
    svc = Service(tmp_path, wrapper=["sh", "-c", 'ulimit -Sn 256 && exec "$0"'])
    try:
        svc.start()
        soft_now, hard_now = limits_of(svc.proc.pid)
        assert soft_now == hard_now, (soft_now, hard_now)
        lines = re.findall(LINE + r"open files: at most (\S+) \(raised from 256\)\n", svc.stdout)
        assert lines == [hard_now], svc.stdout
    finally:
        svc.stop()
